// Reading the JSON text of a service's HTTP answer, for the signaling and account clients.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace node {

// read_json_reply() parses the whole text of an answer. Text nested deeper than base::kMaxJsonDepth
// is refused before it is parsed ("json: nested deeper than 128 levels at offset N"); text that is not
// JSON fails with the parser's message. Any thread.
base::Result<nlohmann::json> read_json_reply(std::string_view text);

}  // namespace node
