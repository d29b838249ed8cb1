/*
 * Builds JSON text by appending straight to a string the caller owns, so nested values need no
 * temporary documents. Object::key() writes the separator and the name and returns that same
 * string, to which the value is then appended.
 */
#include "json_text.hpp"

#include <charconv>
#include <cmath>

namespace engine::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

namespace {
template <class F>
void append_shortest(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The longest shortest-form double takes 24 characters, so to_chars cannot run out of room here.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}
}  // namespace

void append_double(std::string& out, double value) { append_shortest(out, value); }
void append_float(std::string& out, float value) { append_shortest(out, value); }

// Each call must be followed by exactly one value, or the next comma lands wrongly.
std::string& Object::key(std::string_view name) {
  if (!first_) out_ += ',';
  first_ = false;
  out_ += '"';
  out_ += name;
  out_ += "\":";
  return out_;
}

void Object::opt_text(std::string_view name, const std::optional<std::string>& value) {
  auto& out = key(name);
  if (value) append_string(out, *value); else out += "null";
}

void Object::opt_u64(std::string_view name, const std::optional<std::uint64_t>& value) {
  auto& out = key(name);
  if (value) out += std::to_string(*value); else out += "null";
}

void Object::opt_float(std::string_view name, const std::optional<float>& value) {
  auto& out = key(name);
  if (value) append_float(out, *value); else out += "null";
}

}  // namespace engine::json
