// Reading the JSON text of a service's HTTP answer, for the signaling and account clients.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace node {

// read_json_reply() parses the whole text of an answer by jsonio's strict reader. Text nested deeper
// than base::kMaxJsonDepth is refused before it is read ("json: nested deeper than 128 levels at
// offset N"); text that is not JSON fails as "invalid JSON: " and the reader's text. Any thread.
base::Result<nlohmann::json> read_json_reply(std::string_view text);

}  // namespace node
