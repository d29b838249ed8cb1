/*
 * Converts Capabilities to a JSON value and back. Reading goes top down: capabilities_from_json()
 * sends its two lists through read_list(), which calls encoder_from_json() or monitor_from_json()
 * for each element, and an error at any depth ends the whole read. Field tables bind JSON names to
 * members of a local struct, which is returned only once read_fields() has succeeded, so a caller
 * never gets a half-filled value. Member names are spelled separately for writing and reading and
 * must change together.
 */
#include "protocol/capabilities_json.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "enum_names.hpp"
#include "json_reader.hpp"

namespace protocol {
namespace {

using json_read::Field;
using json_read::json;

// Replaces the contents of `out`; an empty array gives an empty list. If an element fails, the
// earlier ones stay in `out`, which does no harm here because the callers then drop the struct
// that holds it.
template <class T, class ReadOne>
base::Status read_list(const json& value, std::vector<T>& out, ReadOne read_one) {
  if (!value.is_array()) return json_read::invalid_type(value, "a sequence");
  out.clear();
  out.reserve(value.size());  // the parsed array already holds every element
  for (const auto& element : value) {
    ORV_ASSIGN_OR_RETURN(auto item, read_one(element));
    out.push_back(std::move(item));
  }
  return {};
}

// `kind` and `codec` are read as an index into their name tables and cast to the enum, so each
// table must follow its enum's order.
base::Result<EncoderCapabilities> encoder_from_json(const json& value) {
  if (!value.is_object()) return json_read::invalid_type(value, "struct EncoderCapabilities");
  EncoderCapabilities e;
  const Field fields[] = {
      {"kind", true,
       [&](const json& v) -> base::Status {
         ORV_ASSIGN_OR_RETURN(auto index, json_read::read_unit_variant(v, names::kEncoderKind));
         e.kind = static_cast<EncoderKind>(index);
         return {};
       }},
      {"codec", true,
       [&](const json& v) -> base::Status {
         ORV_ASSIGN_OR_RETURN(auto index, json_read::read_unit_variant(v, names::kVideoCodec));
         e.codec = static_cast<VideoCodec>(index);
         return {};
       }},
      json_read::u32_field("max_width_px", e.max_width_px),
      json_read::u32_field("max_height_px", e.max_height_px),
      json_read::u32_field("max_fps", e.max_fps),
  };
  // The lambdas in `fields` write into `e` during this call, so `e` is complete only after it
  // succeeds.
  ORV_TRY(json_read::read_fields(value, fields));
  return e;
}

// Looks at one monitor alone. Nothing here or in read_list() compares entries, so a list with no
// primary monitor, or several, is accepted.
base::Result<MonitorInfo> monitor_from_json(const json& value) {
  if (!value.is_object()) return json_read::invalid_type(value, "struct MonitorInfo");
  MonitorInfo m;
  const Field fields[] = {
      json_read::string_field("monitor_id", m.monitor_id),
      json_read::u32_field("width_px", m.width_px),
      json_read::u32_field("height_px", m.height_px),
      json_read::bool_field("is_primary", m.is_primary),
  };
  ORV_TRY(json_read::read_fields(value, fields));
  return m;
}

}  // namespace

nlohmann::json capabilities_to_json(const Capabilities& capabilities) {
  // Starts as an array so that an empty list is written as []; a default json value would be null,
  // which read_list() refuses.
  json encoders = json::array();
  for (const auto& e : capabilities.encoders) {
    // nlohmann::json makes an object from a braced list only if every entry is a pair led by a
    // string; one entry of another shape would turn it into an array.
    encoders.push_back(json{{"kind", to_string(e.kind)},
                            {"codec", to_string(e.codec)},
                            {"max_width_px", e.max_width_px},
                            {"max_height_px", e.max_height_px},
                            {"max_fps", e.max_fps}});
  }
  json monitors = json::array();
  for (const auto& m : capabilities.monitors) {
    monitors.push_back(json{{"monitor_id", m.monitor_id},
                            {"width_px", m.width_px},
                            {"height_px", m.height_px},
                            {"is_primary", m.is_primary}});
  }
  return json{{"encoders", std::move(encoders)},
              {"monitors", std::move(monitors)},
              {"max_bitrate_kbps", capabilities.max_bitrate_kbps},
              {"features", capabilities.features.bits}};
}

// `features` goes straight into the raw bits, and no bit is compared here with the known features.
base::Result<Capabilities> capabilities_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return json_read::invalid_type(value, "struct Capabilities");
  Capabilities c;
  const Field fields[] = {
      {"encoders", true, [&](const json& v) { return read_list(v, c.encoders, encoder_from_json); }},
      {"monitors", true, [&](const json& v) { return read_list(v, c.monitors, monitor_from_json); }},
      json_read::u32_field("max_bitrate_kbps", c.max_bitrate_kbps),
      json_read::u32_field("features", c.features.bits),
  };
  ORV_TRY(json_read::read_fields(value, fields));
  return c;
}

}  // namespace protocol
