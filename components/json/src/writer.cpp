/*
 * Builds JSON text piece by piece in `out_`, placing commas, line breaks and indents itself.
 * `first_` is a stack with one flag per open container, true until something is written in it, and
 * `after_key_` marks a key still waiting for its value. Values and keys go through `before_value`,
 * which reads and updates both. Callers must close containers in the order they nest and follow
 * each key with exactly one value.
 */
#include "jsonio/writer.hpp"

#include <charconv>
#include <cmath>

#include "jsonio/utf8.hpp"

namespace jsonio {

void escape_string_into(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string clean;
  // `text` may come to view `clean`, which is therefore declared outside the `if` and lives until
  // the loop ends.
  std::string_view text = value;
  if (!utf8::valid(value)) {
    clean = utf8::sanitize(value);
    text = clean;
  }
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void JsonWriter::newline_indent() {
  out_.push_back('\n');
  // The closing functions pop `first_` before calling this, so a closing bracket lines up with the
  // line that opened it.
  out_.append(first_.size() * 2, ' ');
}

// A value after a key takes no comma, because `key` has already placed one. In [1,2] the flag is
// true at 1, which clears it, so 2 gets the comma. At the top level nothing is added.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  if (style_ == Style::Pretty) newline_indent();
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // Needs an open container. A flag still true means no members, so even the pretty style gives
  // `{}` on one line.
  const bool empty = first_.back();
  first_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  const bool empty = first_.back();
  first_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  escape_string_into(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  before_value();
  escape_string_into(out_, value);
  return *this;
}

// An absent value is written as null, not skipped, so a key before it stays complete.
JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& value) {
  return value ? string(*value) : null();
}

JsonWriter& JsonWriter::u64(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? u64(*value) : null();
}

JsonWriter& JsonWriter::i64(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

void JsonWriter::shortest(const char* begin, const char* end) {
  const std::string_view text(begin, static_cast<std::size_t>(end - begin));
  out_ += text;
  // Searches only the new digits, as `out_` may hold earlier points. With `Wholes::Point`, 5
  // becomes `5.0`, while `1e+21` stays.
  if (wholes_ == Wholes::Point && text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}

JsonWriter& JsonWriter::number(double value) {
  // JSON has no infinities or NaN. This returns before `before_value`, which `null` calls itself;
  // running it twice would add a second comma.
  if (!std::isfinite(value)) return null();
  before_value();
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  shortest(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::number_f32(float value) {
  if (!std::isfinite(value)) return null();
  before_value();
  char buf[64];
  // Formats as a float: 0.1f gives `0.1`, where widening to double first would give
  // `0.10000000149011612`.
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  shortest(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::optional_f32(const std::optional<float>& value) {
  return value ? number_f32(*value) : null();
}

// Copies the text unchecked and without new indentation, so it must be exactly one complete JSON
// value.
JsonWriter& JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

}  // namespace jsonio
