#include "json_reader.hpp"

#include <limits>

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

base::Result<std::uint64_t> read_unsigned(const json& value, std::uint64_t max, std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > max) return invalid_value(value, expected);
    return v;
  }
  if (value.is_number_integer()) {
    // Non-negative integers parse as unsigned, so a signed one here is negative.
    if (value.get<std::int64_t>() < 0) return invalid_value(value, expected);
    auto v = static_cast<std::uint64_t>(value.get<std::int64_t>());
    if (v > max) return invalid_value(value, expected);
    return v;
  }
  return invalid_type(value, expected);
}

base::Result<std::uint16_t> read_u16(const json& value) {
  ORV_ASSIGN_OR_RETURN(auto v, read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16"));
  return static_cast<std::uint16_t>(v);
}

base::Result<std::uint32_t> read_u32(const json& value) {
  ORV_ASSIGN_OR_RETURN(auto v, read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
  return static_cast<std::uint32_t>(v);
}

base::Result<std::uint64_t> read_u64(const json& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

base::Result<std::string> read_string(const json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

base::Result<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

base::Result<std::optional<std::string>> read_optional_string(const json& value) {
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
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    ORV_ASSIGN_OR_RETURN(auto text, read_string(element));
    out.push_back(std::move(text));
  }
  return out;
}

base::Result<std::size_t> read_unit_variant(const json& value, std::span<const std::string_view> names) {
  auto find = [&](const std::string& name) -> base::Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return jsonio::unknown_variant(name, names);
  };
  if (value.is_string()) return find(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1) return invalid_value(value, "map with a single key");
    auto member = value.begin();
    ORV_ASSIGN_OR_RETURN(auto index, find(member.key()));
    const json& content = member.value();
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
  return {name, required, [&out, read](const json& v) -> base::Status {
            ORV_ASSIGN_OR_RETURN(out, read(v));
            return {};
          }};
}

}  // namespace

Field string_field(std::string_view name, std::string& out) { return stored_field(name, true, out, read_string); }
Field bool_field(std::string_view name, bool& out) { return stored_field(name, true, out, read_bool); }
Field u16_field(std::string_view name, std::uint16_t& out) { return stored_field(name, true, out, read_u16); }
Field u32_field(std::string_view name, std::uint32_t& out) { return stored_field(name, true, out, read_u32); }
Field u64_field(std::string_view name, std::uint64_t& out) { return stored_field(name, true, out, read_u64); }
Field optional_string_field(std::string_view name, std::optional<std::string>& out) {
  return stored_field(name, false, out, read_optional_string);
}
Field optional_u16_field(std::string_view name, std::optional<std::uint16_t>& out) {
  return stored_field(name, false, out, read_optional_u16);
}

base::Status read_fields(const json& object, std::span<const Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (auto it = object.begin(); it != object.end(); ++it) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != it.key()) continue;
      ORV_TRY(fields[i].read(it.value()));
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return jsonio::missing_field(fields[i].name);
  }
  return {};
}

base::Result<json> parse_text(std::string_view text) {
  return jsonio::parse_value(text, {.service_faults = true});
}

std::string compact_text(const json& value) { return jsonio::compact_text(value); }

}  // namespace protocol::json_read
