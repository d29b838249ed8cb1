// A strict, streaming JSON reader over the bytes of a whole document, for the application's stored
// files and anything else read record by record from text.
//
// The reader walks the text once, in text order, so a record reader sees keys in the order they were
// written, can refuse a key given twice, and reports the first fault in the text with the place where
// reading stopped: every error text ends in " at line L column C" (line from 1; column = bytes read on
// that line, so 0 before the first byte of a line). The JSON is strict (RFC 8259): no comments, no
// trailing commas, no byte-order mark, strings must be UTF-8; nesting deeper than 128 levels is refused
// ("recursion limit exceeded"). Integers (no fraction, no exponent) and floating-point numbers are kept
// apart, as are signed and unsigned integers.
//
// Error wording, besides the syntax texts ("EOF while parsing a value", "trailing characters",
// "trailing comma", "expected `:`", "key must be a string", "invalid escape", ...):
//   "missing field `{key}`", "duplicate field `{key}`", "invalid type: {found}, expected {what}",
//   "invalid value: {found}, expected {what}", "invalid length {count}, expected {what}".
// found is "null", "boolean `true`", "integer `5`", "floating point `5.0`", "string \"x\"",
// "sequence" or "map".
//
// Not thread-safe; one reader per document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_depth.hpp"
#include "base/result.hpp"

namespace jsonio {

// The most levels of arrays and objects inside one another that any reader accepts: the bound every
// reader of outside JSON keeps. This reader counts them as it goes and stops at the first one past
// it, before building anything deeper.
inline constexpr std::size_t kMaxDepth = base::kMaxJsonDepth;

// A JSON number as read: exactly one of the three forms.
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned: integers from 0 to 2^64-1
  std::int64_t i = 0;   // Signed: negative integers down to -2^63 ("-0" reads as Signed 0)
  double f = 0;         // Float: any number with a fraction or exponent, or an integer out of range
};

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // What the next value is, after white space; End at the end of the text.
  enum class Next { Object, Array, String, Number, True, False, Null, End, Other };
  Next peek();

  // Objects. begin_object() takes "{". next_key() returns the next key (and takes the ":" after it
  // only when asked to by take_colon()), or nothing at the closing "}", which it leaves in place;
  // end_object() then takes the "}".
  base::Status begin_object();
  base::Result<std::optional<std::string>> next_key();
  base::Status take_colon();
  base::Status end_object();

  // Arrays. next_element() is true when an element follows (the reader stands before it) and false
  // at the closing "]", which end_array() takes. end_array() right after a record's last field
  // refuses further elements ("trailing characters", or "trailing comma" for "[1,]").
  base::Status begin_array();
  base::Result<bool> next_element();
  base::Status end_array();

  // Scalars; each expects the matching peek().
  base::Result<std::string> read_string();
  base::Result<Number> read_number();
  base::Status skip_value();  // any well-formed value, depth limit included

  // finish() allows only white space after the document's value ("trailing characters").
  base::Status finish();

  // describe_next() reads the next value far enough to describe it for an invalid-type error
  // (scalars are consumed, "[" and "{" are not) and returns the found text; syntax faults met on the
  // way come back as errors.
  base::Result<std::string> describe_next();

  // Errors carrying the position: at the last byte read, or at the next byte.
  base::Error error_here(std::string_view text) const;
  base::Error error_at_next(std::string_view text) const;

  // White space is skipped and the reader stands before the next non-space byte.
  void skip_space();

 private:
  struct Position {
    std::size_t line;
    std::size_t column;
  };
  Position position_of(std::size_t index) const;
  base::Status enter();  // depth check before a "[" or "{" is taken
  base::Status read_ident(std::string_view rest);
  base::Status read_string_into(std::string& out);
  base::Status read_escape(std::string& out);
  base::Status read_unicode_escape(std::string& out);
  base::Status read_hex4(std::uint32_t& out);
  // The parts of a number's text (RFC 8259); scan_fraction() and scan_exponent() are false when the
  // part is absent.
  base::Status scan_integer_part();
  base::Result<bool> scan_fraction();
  base::Result<bool> scan_exponent();
  void skip_digits();
  base::Status skip_array();
  base::Status skip_object();

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t depth_ = 0;
  bool first_in_container_ = false;
};

// Descriptions of values and of what was expected, shared with the value readers.
std::string describe_string(std::string_view s);  // string "..." with quote, backslash, controls escaped
std::string describe_number(const Number& n);     // integer `5` / floating point `5.0`
// format_float() writes a double the way the found texts show it: plain decimal digits, never an
// exponent, with ".0" when the value is whole ("5.0", "0.25", "1e21" as "1000000000000000000000.0").
std::string format_float(double value);
// record_what() is "struct {name}"; record_len_what() "struct {name} with {n} elements" ("element"
// when n is 1).
std::string record_what(std::string_view name);
std::string record_len_what(std::string_view name, std::size_t fields);
// debug_quoted() is the text in double quotes with quote, backslash and control characters escaped by
// a backslash (\", \\, \n, \r, \t, \0, \u{1b}), as error texts quote a given name.
std::string debug_quoted(std::string_view s);

// ---- Records read from text -------------------------------------------------------------------

// One field of a record: its key and how its value is read into the record. A field with
// fill_default is optional (absent keys and missing array elements take the default); without, it
// is required.
struct TextField {
  std::string_view name;
  std::function<base::Status(TextReader&)> read;
  std::function<void()> fill_default;
};

// read_record() reads one record: an object by key in text order (unknown keys are skipped with their
// well-formed values, a repeated field is refused, the first missing required field in declaration
// order is reported after the closing brace), or an array by position (a short array is an invalid
// length naming "struct {name} with {n} elements", a long one "trailing characters"). Any other
// value is an invalid type, expected "struct {name}".
base::Status read_record(TextReader& reader, std::string_view name, std::span<const TextField> fields);

// read_document() reads a whole text as one value with `read` and then allows only white space.
base::Status read_document(std::string_view text, const std::function<base::Status(TextReader&)>& read);

// Field kinds. Each reads the value at the reader into `out`.
base::Status read_text(TextReader& reader, std::string& out);                // "a string"
base::Status read_bool(TextReader& reader, bool& out);                       // "a boolean"
base::Status read_u16(TextReader& reader, std::uint16_t& out);               // "u16"
base::Status read_u32(TextReader& reader, std::uint32_t& out);               // "u32"
base::Status read_u64(TextReader& reader, std::uint64_t& out);               // "u64"
// read_sequence() reads an array, calling `element` for each element in order ("a sequence").
base::Status read_sequence(TextReader& reader, const std::function<base::Status(TextReader&)>& element);

}  // namespace jsonio
