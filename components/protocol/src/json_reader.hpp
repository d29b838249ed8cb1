// Reading records from parsed JSON values, with jsonio's error wording:
// "invalid type: string \"1\", expected u16", "invalid value: integer `-1`, expected u16",
// "missing field `type`", "unknown variant `Offer`, expected one of `register`, ...".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace protocol::json_read {

using nlohmann::json;

// Type and value errors, with the value found read as its JSON text ("invalid type: floating point
// `1e+100`, expected u64"); missing fields and unknown variants are jsonio's.
base::Error invalid_type(const json& value, std::string_view expected);
base::Error invalid_value(const json& value, std::string_view expected);

// jsonio's value readers (value.hpp), with the found value shown as its JSON text: an unsigned type
// takes integers from 0 to its largest value; negative or larger integers are invalid values,
// anything else (fractions and exponents included) an invalid type.
base::Result<std::uint16_t> read_u16(const json& value);
base::Result<std::uint32_t> read_u32(const json& value);
base::Result<std::uint64_t> read_u64(const json& value);
base::Result<std::string> read_string(const json& value);
base::Result<bool> read_bool(const json& value);
// null reads as absent.
base::Result<std::optional<std::string>> read_optional_string(const json& value);
base::Result<std::optional<std::uint16_t>> read_optional_u16(const json& value);
base::Result<std::vector<std::string>> read_string_list(const json& value);

// A unit enumeration value: its name as a string, or an object whose single key is the name and whose
// value is null or an empty object. Returns the index of the name in `names`.
base::Result<std::size_t> read_unit_variant(const json& value, std::span<const std::string_view> names);

// One declared field of a record: its key, whether it must be present, and how to read its value.
struct Field {
  std::string_view name;
  bool required;
  std::function<base::Status(const json&)> read;
};

// Fields that store a value of one kind into `out` (which must outlive the read); the optional ones
// are not required and read null as absent.
Field string_field(std::string_view name, std::string& out);
Field bool_field(std::string_view name, bool& out);
Field u16_field(std::string_view name, std::uint16_t& out);
Field u32_field(std::string_view name, std::uint32_t& out);
Field u64_field(std::string_view name, std::uint64_t& out);
Field optional_string_field(std::string_view name, std::optional<std::string>& out);
Field optional_u16_field(std::string_view name, std::optional<std::uint16_t>& out);

// Reads `fields` from an object's members by jsonio's read_value_members(): in the members' order
// (undeclared keys are skipped, null for an optional field is no value, the first failing value ends
// the read), then reports the first required field that was not present, in declaration order.
// `object` must be a JSON object.
base::Status read_fields(const json& object, std::span<const Field> fields);

// read_fields_as<Record, Holder>() reads a Record by read_fields() over the fields that
// `fields_of(record)` lists (an array of Field bound to the record's members) and returns it held
// as Holder, such as the variant of a message's bodies.
template <class Record, class Holder, class FieldsOf>
base::Result<Holder> read_fields_as(const json& object, FieldsOf fields_of) {
  Record record;
  const auto fields = fields_of(record);
  ORV_TRY(read_fields(object, fields));
  return Holder(std::move(record));
}

// Parses a whole JSON text (white space around the value allowed) by jsonio's strict reader.
// Repeated keys keep their last value. Text nested deeper than base::kMaxJsonDepth is refused before it
// is read ("json: nested deeper than 128 levels at offset N"); other faults read "invalid JSON: ...".
base::Result<json> parse_text(std::string_view text);

// The compact text of a value by the one JSON writer (jsonio): keys in ascending order, no white space,
// invalid UTF-8 in strings replaced, never thrown.
std::string compact_text(const json& value);

}  // namespace protocol::json_read
