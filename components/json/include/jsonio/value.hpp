// JSON values (nlohmann::json) for what arrives as a whole message: bridge invocations, service
// answers, tool parameters. Parsing, the descriptions used in error texts, records read from a value,
// and writing a value with its object keys in ascending byte order.
//
// Records read from a value have no positions in their errors. Object keys are walked in ascending
// byte order (a parsed object holds each key once; a key given twice in the text keeps its last value),
// keys that name no field are skipped unexamined, the first value that does not fit ends the reading,
// and then the first missing required field in declaration order is reported. The array form reads
// element i as field i: too few elements is "invalid length L, expected struct {name} with {n}
// elements", too many "invalid length L, expected fewer elements in array".
//
// Only forward declarations of nlohmann::json here; include <nlohmann/json.hpp> where values are built.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace jsonio {

class JsonWriter;

// How parse_value() reads a text.
struct ParseOptions {
  // Services and their clients: nesting past kMaxDepth is looked for on the whole text before anything
  // is read and refused in base::check_json_depth()'s words ("json: nested deeper than 128 levels at
  // offset N"); any other fault reads "invalid JSON: " and the reader's text. Peers read these words.
  bool service_faults = false;
  // A key given twice in the top-level object is refused ("duplicate field `op`", with its position);
  // a key repeated deeper keeps its last value.
  bool refuse_repeated_top_keys = false;
};

// parse_value() reads a whole text as one value by the strict rules of text_reader.hpp (same error
// texts, with positions); duplicate keys keep their last value; unsigned integers, negative integers
// and floating-point numbers stay apart.
base::Result<nlohmann::json> parse_value(std::string_view text, const ParseOptions& options = {});

// nested_too_deep() is true for the error of a text refused for its nesting, in either wording.
bool nested_too_deep(const base::Error& error);

// How a found number or string is shown. Plain: a float in plain decimals ("1e21" as
// "1000000000000000000000.0"), a string with backslash escapes ("\u{1b}"), as the page's and the
// stored documents' errors show them. AsJson: both as their compact JSON text ("1e+21", "100000.0",
// "\u001b"), the form of the signaling and account messages' errors, which peers read.
enum class Found { Plain, AsJson };

// describe_value() is the found text: "null", "boolean `true`", "integer `5`", "floating point `5.0`",
// "string \"x\"", "sequence", "map".
std::string describe_value(const nlohmann::json& value, Found form = Found::Plain);

base::Error value_invalid_type(const nlohmann::json& value, std::string_view what, Found form = Found::Plain);
base::Error value_invalid_value(const nlohmann::json& value, std::string_view what, Found form = Found::Plain);
// "missing field `{name}`".
base::Error missing_field(std::string_view name);
// "unknown variant `{got}`, expected `a`", "... expected `a` or `b`", "... expected one of `a`, `b`,
// `c`", or "..., there are no variants".
base::Error unknown_variant(std::string_view got, std::span<const std::string_view> names);

// One field of a record read from a value.
struct ValueField {
  enum class Kind {
    Required,  // must be given; null is no value
    Optional,  // absent or null: not given (the array form still needs the element)
    Defaulted  // absent key or missing trailing element: fill_default(); null is read (and refused)
  };
  std::string_view name;
  Kind kind = Kind::Required;
  std::function<base::Status(const nlohmann::json&)> read;
  std::function<void()> fill_default;  // Defaulted only
};

// read_value_record() reads a record from an object or an array; any other value is an invalid type
// expected "struct {name}".
base::Status read_value_record(const nlohmann::json& value, std::string_view name,
                               std::span<const ValueField> fields);
// read_value_members() is read_value_record() for a value known to be an object.
base::Status read_value_members(const nlohmann::json& object, std::span<const ValueField> fields);

// Kinds: "a string", "a boolean", "u16", "u32", "u64", "i32", "f64" (any number; integers are
// converted). An unsigned kind takes integers from 0 to its largest value; other integers are invalid
// values, anything else (fractions and exponents included) an invalid type. `form` is how the errors
// show what was found.
base::Status value_text(const nlohmann::json& value, std::string& out, Found form = Found::Plain);
base::Status value_bool(const nlohmann::json& value, bool& out, Found form = Found::Plain);
base::Status value_u16(const nlohmann::json& value, std::uint16_t& out, Found form = Found::Plain);
base::Status value_u32(const nlohmann::json& value, std::uint32_t& out, Found form = Found::Plain);
base::Status value_u64(const nlohmann::json& value, std::uint64_t& out, Found form = Found::Plain);
base::Status value_i32(const nlohmann::json& value, std::int32_t& out);
base::Status value_f64(const nlohmann::json& value, double& out);

// write_value() writes a value with its object keys in ascending byte order; compact_text() is the
// compact text of a value.
void write_value(JsonWriter& writer, const nlohmann::json& value);
std::string compact_text(const nlohmann::json& value);

}  // namespace jsonio
