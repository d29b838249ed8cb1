/*
 * Runs the depth check first, then turns any exception the library raises while parsing into an
 * invalid_input result.
 */
#include "json_reply.hpp"

#include "base/json_depth.hpp"

namespace node {

base::Result<nlohmann::json> read_json_reply(std::string_view text) {
  ORV_TRY(base::check_json_depth(text));
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return base::invalid_input(e.what());
  }
}

}  // namespace node
