/*
 * Hands an answer's text to the jsonio parser with service_faults switched on.
 */
#include "http_client/json_reply.hpp"

#include <nlohmann/json.hpp>

#include "jsonio/value.hpp"

namespace node {

base::Result<nlohmann::json> read_json_reply(std::string_view text) {
  return jsonio::parse_value(text, {.service_faults = true});
}

}  // namespace node
