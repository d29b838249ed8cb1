// JsonWriter: the one JSON text writer; member by member, keys in the order the caller gives them.
//
// Records are written this way so that their keys keep their declaration order. Two layouts:
// compact (no white space at all) for replies, events, frames, records and the compact documents, and
// pretty (one key or element per line, two spaces per level, ": " after keys, no line break after the
// last brace) for the stored documents.
//
// Strings are written as UTF-8 with the escapes \" \\ \b \f \n \r \t and \u00xx (lower-case) for the
// other control characters. Bytes that are not UTF-8 are written as U+FFFD, one for each invalid
// sequence: every text written here is valid JSON whatever bytes a caller hands in.
//
// Numbers: integers in full; a double or a 32-bit float in the shortest text that reads back as the
// same value, an exponent where that is shorter ("1e+05", "1e+100"); NaN and infinities as null. A
// whole value keeps a ".0" ("5.0") unless the writer was made with Wholes::Bare ("5"), the form of the
// engine's status and diagnostics snapshots.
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
  enum class Wholes { Point, Bare };
  explicit JsonWriter(Style style = Style::Compact, Wholes wholes = Wholes::Point)
      : style_(style), wholes_(wholes) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // key() names the next value inside an object.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view value);
  JsonWriter& optional_string(const std::optional<std::string>& value);  // null when absent
  JsonWriter& u64(std::uint64_t value);
  JsonWriter& optional_u64(const std::optional<std::uint64_t>& value);  // null when absent
  JsonWriter& i64(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // number() writes a double, number_f32() a 32-bit float in its own shortest form ("0.1", where the
  // same value as a double is 0.10000000149011612).
  JsonWriter& number(double value);
  JsonWriter& number_f32(float value);
  JsonWriter& optional_f32(const std::optional<float>& value);  // null when absent
  // raw() inserts an already written compact JSON value as it is.
  JsonWriter& raw(std::string_view json_text);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  void shortest(const char* begin, const char* end);

  Style style_;
  Wholes wholes_;
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// escape_string_into() appends `value` as a JSON string literal (quotes included), by the rules above.
void escape_string_into(std::string& out, std::string_view value);

}  // namespace jsonio
