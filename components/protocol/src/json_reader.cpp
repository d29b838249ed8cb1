/*
 * Turns parsed JSON values into typed results and fills records from JSON objects, leaving the
 * checks and wording to jsonio. The single-value readers are the base: the optional and list
 * readers call them, and the field builders wrap them in closures that store into a record's
 * members. read_fields() hands those closures to jsonio, which calls them while it goes through
 * the object. Errors come back as results, so the first failure ends a read.
 */
#include "json_reader.hpp"

#include <nlohmann/json.hpp>

#include "jsonio/value.hpp"

namespace protocol::json_read {

// Peers read these texts (the signaling service hands an envelope's fault back to its sender), so a
// found number or string reads as its JSON text.
base::Error invalid_type(const json& value, std::string_view expected) {
  return jsonio::value_invalid_type(value, expected, jsonio::Found::AsJson);
}

base::Error invalid_value(const json& value, std::string_view expected) {
  return jsonio::value_invalid_value(value, expected, jsonio::Found::AsJson);
}

namespace {

// One of jsonio's value readers as a Result, with the found value shown as its JSON text.
template <class T, class Read>
base::Result<T> read_as_json(const json& value, Read read) {
  T out{};
  // An error leaves the function here, so the default value of `out` is not handed back as if it
  // had been read.
  ORV_TRY(read(value, out, jsonio::Found::AsJson));
  return out;
}

}  // namespace

// The type chosen here sets the upper bound: 70000 is an invalid value for read_u16 but fine for
// read_u32.
base::Result<std::uint16_t> read_u16(const json& value) {
  return read_as_json<std::uint16_t>(value, jsonio::value_u16);
}

base::Result<std::uint32_t> read_u32(const json& value) {
  return read_as_json<std::uint32_t>(value, jsonio::value_u32);
}

base::Result<std::uint64_t> read_u64(const json& value) {
  return read_as_json<std::uint64_t>(value, jsonio::value_u64);
}

base::Result<std::string> read_string(const json& value) {
  return read_as_json<std::string>(value, jsonio::value_text);
}

base::Result<bool> read_bool(const json& value) {
  return read_as_json<bool>(value, jsonio::value_bool);
}


base::Result<std::optional<std::string>> read_optional_string(const json& value) {
  // null is a success with an empty optional. Any other value must still be a proper string, so a
  // number is an error and does not count as absent.
  if (value.is_null()) return std::optional<std::string>();
  ORV_ASSIGN_OR_RETURN(auto text, read_string(value));
  return std::optional<std::string>(std::move(text));
}

base::Result<std::optional<std::uint16_t>> read_optional_u16(const json& value) {
  if (value.is_null()) return std::optional<std::uint16_t>();
  ORV_ASSIGN_OR_RETURN(auto v, read_u16(value));
  return std::optional<std::uint16_t>(v);
}

base::Result<std::vector<std::string>> read_string_list(const json& value) {
  // A null is refused here too, since the list has no optional form.
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    // The first bad element ends the read and the elements gathered so far are dropped: ["a", 1]
    // fails at the 1 and returns no partial list.
    ORV_ASSIGN_OR_RETURN(auto text, read_string(element));
    out.push_back(std::move(text));
  }
  return out;
}

base::Result<std::size_t> read_unit_variant(const json& value, std::span<const std::string_view> names) {
  // Returns the position of the name, or an error that lists the accepted names. Both spellings of
  // a variant, string and object, go through it.
  auto find = [&](const std::string& name) -> base::Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return jsonio::unknown_variant(name, names);
  };
  if (value.is_string()) return find(value.get<std::string>());
  if (value.is_object()) {
    // An empty object fails here as well, so begin() below does refer to a member.
    if (value.size() != 1) return invalid_value(value, "map with a single key");
    auto member = value.begin();
    // The key is judged before its content, so an unknown name is reported even when the content
    // is wrong too.
    ORV_ASSIGN_OR_RETURN(auto index, find(member.key()));
    const json& content = member.value();
    // With kRejectReason as the names, {"busy": null} and {"busy": {}} both give 0, while {"busy":
    // []} and {"busy": 1} are invalid types.
    if (!content.is_null() && !(content.is_object() && content.empty())) {
      return invalid_type(content, "unit variant");
    }
    return index;
  }
  return invalid_type(value, "string or map");
}

namespace {

// A required or optional field whose value one reader function turns into `out`.
template <class T, class Read>
Field stored_field(std::string_view name, bool required, T& out, Read read) {
  // The closure holds `out` by reference and the reader by value, so a Field is bound to one
  // particular record. The name is kept as a view and must stay alive as long as the Field does.
  return {name, required, [&out, read](const json& v) -> base::Status {
            ORV_ASSIGN_OR_RETURN(out, read(v));
            return {};
          }};
}

}  // namespace

// The type of `out` and the reader must agree, as the reader's result is assigned straight to it.
Field string_field(std::string_view name, std::string& out) { return stored_field(name, true, out, read_string); }
Field bool_field(std::string_view name, bool& out) { return stored_field(name, true, out, read_bool); }
Field u16_field(std::string_view name, std::uint16_t& out) { return stored_field(name, true, out, read_u16); }
Field u32_field(std::string_view name, std::uint32_t& out) { return stored_field(name, true, out, read_u32); }
Field u64_field(std::string_view name, std::uint64_t& out) { return stored_field(name, true, out, read_u64); }
// Pairs required = false with a reader that takes null, so a missing key and an explicit null both
// leave the member without a value.
Field optional_string_field(std::string_view name, std::optional<std::string>& out) {
  return stored_field(name, false, out, read_optional_string);
}
Field optional_u16_field(std::string_view name, std::optional<std::uint16_t>& out) {
  return stored_field(name, false, out, read_optional_u16);
}

base::Status read_fields(const json& object, std::span<const Field> fields) {
  std::vector<jsonio::ValueField> members;
  members.reserve(fields.size());
  for (const Field& f : fields) {
    // Translates each Field into jsonio's own description in the same order, which decides which
    // missing field is reported first.
    members.push_back({f.name, f.required ? jsonio::ValueField::Kind::Required : jsonio::ValueField::Kind::Optional,
                       f.read, {}});
  }
  return jsonio::read_value_members(object, members);
}

base::Result<json> parse_text(std::string_view text) {
  return jsonio::parse_value(text, {.service_faults = true});
}

// The jsonio:: qualifier is needed: an unqualified call would find this function again and recurse
// without end.
std::string compact_text(const json& value) { return jsonio::compact_text(value); }

}  // namespace protocol::json_read
