/*
 * Turns JSON text into nlohmann trees, reads typed values and records out of such trees, and
 * writes trees back as text. `parse_value` drives a `TextReader` through the mutually recursive
 * `build` functions, then checks that nothing follows the value. The record readers take a table
 * of `ValueField` entries and hand each matching member to that entry's callback. The scalar
 * readers share one wording for errors, built on `describe_value`, and leave their output
 * untouched when they fail. `write_value` walks a tree in the other direction, into a
 * `JsonWriter`.
 */
#include "jsonio/value.hpp"

#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_depth.hpp"
#include "jsonio/text_reader.hpp"
#include "jsonio/writer.hpp"

namespace jsonio {
namespace {

using nlohmann::json;

// Declared ahead because objects and arrays build their members through it, while it builds
// objects and arrays through them.
base::Result<json> build(TextReader& reader, bool unique_keys = false);

// unique_keys: a key given twice in this object is refused (the top level, when asked for).
base::Result<json> build_object(TextReader& reader, bool unique_keys) {
  ORV_TRY(reader.begin_object());
  json object = json::object();
  while (true) {
    ORV_ASSIGN_OR_RETURN(auto key, reader.next_key());
    if (!key) break;
    // Tested before the colon and the value are read, so the reader has gone no further than the
    // repeated key when the error is made.
    if (unique_keys && object.contains(*key)) return reader.error_here("duplicate field `" + *key + "`");
    ORV_TRY(reader.take_colon());
    // `unique_keys` is not passed on, so nested objects may repeat keys even when the top level
    // may not: {"a":{"b":1,"b":2}} is accepted with `b` as 2.
    ORV_ASSIGN_OR_RETURN(json member, build(reader));
    object[*key] = std::move(member);  // a repeated key keeps its last value
  }
  ORV_TRY(reader.end_object());
  return object;
}

base::Result<json> build_array(TextReader& reader) {
  ORV_TRY(reader.begin_array());
  json array = json::array();
  while (true) {
    ORV_ASSIGN_OR_RETURN(const bool more, reader.next_element());
    if (!more) break;
    ORV_ASSIGN_OR_RETURN(json element, build(reader));
    array.push_back(std::move(element));
  }
  ORV_TRY(reader.end_array());
  return array;
}

// Keeps the reader's number kind in the tree, so that 1 and 1.0 stay distinct and `value_integer`
// can refuse the second.
json number_value(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return json(n.u);
    case Number::Kind::Signed: return json(n.i);
    case Number::Kind::Float: return json(n.f);
  }
  return json();
}

// Chooses by the next token without consuming it. `unique_keys` matters only when that token opens
// an object; for a top-level array it has no effect on the objects inside.
base::Result<json> build(TextReader& reader, bool unique_keys) {
  switch (reader.peek()) {
    case TextReader::Next::Object: return build_object(reader, unique_keys);
    case TextReader::Next::Array: return build_array(reader);
    case TextReader::Next::String: {
      ORV_ASSIGN_OR_RETURN(std::string s, reader.read_string());
      return json(std::move(s));
    }
    case TextReader::Next::Number: {
      ORV_ASSIGN_OR_RETURN(const Number n, reader.read_number());
      return number_value(n);
    }
    case TextReader::Next::True:
    case TextReader::Next::False:
    case TextReader::Next::Null: {
      // The literal is told from its description, so this depends on the exact wording of
      // `describe_next`: a change to the text for `true` would make every boolean read as false.
      ORV_ASSIGN_OR_RETURN(const std::string found, reader.describe_next());
      if (found == "null") return json(nullptr);
      return json(found == "boolean `true`");
    }
    case TextReader::Next::End: return reader.error_at_next("EOF while parsing a value");
    case TextReader::Next::Other: break;
  }
  return reader.error_at_next("expected value");
}

bool is_integer(const json& v) { return v.is_number_integer(); }  // signed or unsigned

}  // namespace

base::Result<json> parse_value(std::string_view text, const ParseOptions& options) {
  // Runs before any parsing, and its error is returned without the "invalid JSON: " prefix that
  // reader errors get below.
  if (options.service_faults) ORV_TRY(base::check_json_depth(text));
  TextReader reader(text);
  auto value = build(reader, options.refuse_repeated_top_keys);
  // `finish` runs only after a successful build, so the first error wins and text after the value
  // is still refused.
  base::Status end = value.ok() ? reader.finish() : base::Status(value.error());
  if (end.ok()) return value;
  if (options.service_faults) return base::invalid_input("invalid JSON: " + end.error().message);
  return std::move(end).error();
}

// Recognizes the error by how its message begins, so these prefixes must change together with the
// messages themselves. A message with other words put in front does not match.
bool nested_too_deep(const base::Error& error) {
  const std::string_view text = error.message;
  return text.starts_with("json: nested deeper than ") || text.starts_with("recursion limit exceeded at ");
}

std::string describe_value(const json& value, Found form) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + (form == Found::AsJson ? value.dump() : format_float(value.get<double>())) + "`";
    case json::value_t::string:
      if (form == Found::AsJson) return "string " + compact_text(value);
      return describe_string(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary:
    case json::value_t::discarded: break;
  }
  return "unknown";
}

// For a value of the wrong kind, such as null where a string is wanted; `value_invalid_value`
// covers the right kind outside its range, such as 65536 for a u16.
base::Error value_invalid_type(const json& value, std::string_view what, Found form) {
  return base::invalid_input("invalid type: " + describe_value(value, form) + ", expected " + std::string(what));
}

base::Error value_invalid_value(const json& value, std::string_view what, Found form) {
  return base::invalid_input("invalid value: " + describe_value(value, form) + ", expected " + std::string(what));
}

base::Error missing_field(std::string_view name) {
  return base::invalid_input("missing field `" + std::string(name) + "`");
}

// Names appear in the order given. Three of them read: expected one of `a`, `b`, `c`.
base::Error unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  std::string text = "unknown variant `" + std::string(got) + "`, ";
  if (names.empty()) {
    text += "there are no variants";
  } else if (names.size() == 1) {
    text += "expected `" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    text += "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    text += "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) text += ", ";
      text += "`" + std::string(names[i]) + "`";
    }
  }
  return base::invalid_input(std::move(text));
}

// Present members are read first and absent fields handled afterwards, so a bad value is reported
// ahead of a missing field. Keys that match no field are ignored. Fields read before an error keep
// what their callbacks wrote.
base::Status read_value_members(const json& object, std::span<const ValueField> fields) {
  std::vector<bool> given(fields.size(), false);
  // nlohmann's objects iterate in ascending key order.
  for (const auto& [key, member] : object.items()) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].name != key) continue;
      // A null for an optional field counts as absent and its callback is not run. For the other
      // kinds null goes to `read`, which decides.
      if (fields[k].kind == ValueField::Kind::Optional && member.is_null()) break;
      ORV_TRY(fields[k].read(member));
      given[k] = true;
      break;
    }
  }
  // Missing fields are found in table order, so the first required one in `fields` is the one
  // named.
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (given[k]) continue;
    switch (fields[k].kind) {
      case ValueField::Kind::Required:
        return missing_field(fields[k].name);
      case ValueField::Kind::Optional: break;
      case ValueField::Kind::Defaulted: fields[k].fill_default(); break;
    }
  }
  return {};
}

// Accepts a record as an object by name or as an array by position, where element `k` belongs to
// `fields[k]`; reordering the table therefore changes the array form.
base::Status read_value_record(const json& value, std::string_view name, std::span<const ValueField> fields) {
  if (value.is_object()) return read_value_members(value, fields);
  if (value.is_array()) {
    const std::size_t length = value.size();
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (k >= length) {
        // Only defaulted fields may be cut off the end of an array. An optional one needs an
        // explicit null here, although an object may leave it out.
        if (fields[k].kind == ValueField::Kind::Defaulted) {
          fields[k].fill_default();
          continue;
        }
        return base::invalid_input("invalid length " + std::to_string(length) + ", expected " +
                                   record_len_what(name, fields.size()));
      }
      const json& element = value[k];
      if (fields[k].kind == ValueField::Kind::Optional && element.is_null()) continue;
      ORV_TRY(fields[k].read(element));
    }
    // Checked after the fields are read, so a bad element is reported before surplus ones.
    if (length > fields.size()) {
      return base::invalid_input("invalid length " + std::to_string(length) + ", expected fewer elements in array");
    }
    return {};
  }
  return value_invalid_type(value, record_what(name));
}

base::Status value_text(const json& value, std::string& out, Found form) {
  if (!value.is_string()) return value_invalid_type(value, "a string", form);
  out = value.get<std::string>();
  return {};
}

base::Status value_bool(const json& value, bool& out, Found form) {
  if (!value.is_boolean()) return value_invalid_type(value, "a boolean", form);
  out = value.get<bool>();
  return {};
}

namespace {

// An integer of `value` within [min, max]; other integers are invalid values, everything else
// (floating point included) an invalid type.
base::Status value_integer(const json& value, std::int64_t min, std::uint64_t max, std::string_view what,
                           std::int64_t& signed_out, std::uint64_t& unsigned_out, bool& negative,
                           Found form = Found::Plain) {
  // nlohmann stores integers as signed or unsigned, and this test accepts both; 1.0 is a float and
  // fails as an invalid type.
  if (!is_integer(value)) return value_invalid_type(value, what, form);
  // `signed_out` is not set on this path, so callers must consult `negative` before using it.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > max) return value_invalid_value(value, what, form);
    unsigned_out = u;
    negative = false;
    return {};
  }
  const auto i = value.get<std::int64_t>();
  // The `i >= 0` guard keeps a negative number from being cast to a huge unsigned one and compared
  // with `max`. For an i32, -2147483649 fails on `min`, and 2147483648 fails on `max`.
  if (i < min || (i >= 0 && static_cast<std::uint64_t>(i) > max)) return value_invalid_value(value, what, form);
  signed_out = i;
  unsigned_out = i >= 0 ? static_cast<std::uint64_t>(i) : 0;
  negative = i < 0;
  return {};
}

// An integer of `value` from 0 to `max`.
base::Status value_unsigned(const json& value, std::uint64_t max, std::string_view what, std::uint64_t& out,
                            Found form) {
  std::int64_t s = 0;
  bool negative = false;
  // A `min` of 0 makes -1 an invalid value rather than an invalid type. Success implies a number
  // that is not negative, so `s` and `negative` can be dropped.
  return value_integer(value, 0, max, what, s, out, negative, form);
}

}  // namespace

base::Status value_u16(const json& value, std::uint16_t& out, Found form) {
  std::uint64_t u = 0;
  // Read into a wider variable first, so `out` changes only after the range check and the cast
  // loses nothing.
  ORV_TRY(value_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16", u, form));
  out = static_cast<std::uint16_t>(u);
  return {};
}

base::Status value_u32(const json& value, std::uint32_t& out, Found form) {
  std::uint64_t u = 0;
  ORV_TRY(value_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32", u, form));
  out = static_cast<std::uint32_t>(u);
  return {};
}

base::Status value_u64(const json& value, std::uint64_t& out, Found form) {
  // The limit is the full range of the type, so among integers only negative ones are refused.
  return value_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64", out, form);
}

base::Status value_i32(const json& value, std::int32_t& out) {
  std::int64_t s = 0;
  std::uint64_t u = 0;
  bool negative = false;
  ORV_TRY(value_integer(value, std::numeric_limits<std::int32_t>::min(),
                        static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()), "i32", s, u, negative));
  // For -5, `s` is -5 and `u` is 0; for an unsigned 7, `u` is 7 and `s` is still 0. `negative`
  // tells which one holds the number.
  out = negative ? static_cast<std::int32_t>(s) : static_cast<std::int32_t>(u);
  return {};
}

base::Status value_f64(const json& value, double& out) {
  // Integers are accepted too; beyond 2^53 they may round, as 9007199254740993 becomes
  // 9007199254740992.
  if (!value.is_number()) return value_invalid_type(value, "f64");
  out = value.get<double>();
  return {};
}

// Recurses once per nesting level, and object members come out in key order rather than in the
// order of the source text.
void write_value(JsonWriter& writer, const json& value) {
  switch (value.type()) {
    case json::value_t::null: writer.null(); return;
    case json::value_t::boolean: writer.boolean(value.get<bool>()); return;
    case json::value_t::number_unsigned: writer.u64(value.get<std::uint64_t>()); return;
    case json::value_t::number_integer: writer.i64(value.get<std::int64_t>()); return;
    case json::value_t::number_float: writer.number(value.get<double>()); return;
    case json::value_t::string: writer.string(value.get_ref<const std::string&>()); return;
    case json::value_t::array:
      writer.begin_array();
      for (const auto& element : value) write_value(writer, element);
      writer.end_array();
      return;
    case json::value_t::object:
      writer.begin_object();
      for (const auto& [key, member] : value.items()) {
        writer.key(key);
        write_value(writer, member);
      }
      writer.end_object();
      return;
    case json::value_t::binary:
    case json::value_t::discarded: break;
  }
  // Kinds without a JSON form still write something, so a key already written gets its value.
  writer.null();
}

std::string compact_text(const json& value) {
  JsonWriter writer;
  write_value(writer, value);
  return writer.take();
}

}  // namespace jsonio
