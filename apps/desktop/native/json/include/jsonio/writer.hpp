// JsonWriter: writes JSON text member by member, keys in the order the caller gives them.
//
// Records are written this way so that their keys keep their declaration order. Two layouts:
// compact (no white space at all) for replies, events and the compact documents, and pretty (one key
// or element per line, two spaces per level, ": " after keys, no line break after the last brace) for
// the stored documents. Strings are written as UTF-8 with the escapes \" \\ \b \f \n \r \t and \u00xx
// (lower-case) for the other control characters; bytes that are not UTF-8 are written as U+FFFD.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jsonio {

class JsonWriter {
 public:
  enum class Style { Compact, Pretty };
  explicit JsonWriter(Style style = Style::Compact) : style_(style) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // key() names the next value inside an object.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view value);
  JsonWriter& optional_string(const std::optional<std::string>& value);  // null when absent
  JsonWriter& u64(std::uint64_t value);
  JsonWriter& i64(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // number() writes a finite double in its shortest round-trip form ("1.0" for whole values); NaN and
  // infinities are written as null.
  JsonWriter& number(double value);
  // raw() inserts an already written compact JSON value as it is.
  JsonWriter& raw(std::string_view json_text);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  Style style_;
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// escape_string_into() appends `value` as a JSON string literal (quotes included).
void escape_string_into(std::string& out, std::string_view value);

}  // namespace jsonio
