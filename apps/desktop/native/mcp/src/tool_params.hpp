// The MCP tools' parameters and their readers. read_*_params() takes the object form (keys in
// ascending byte order, unknown keys skipped, the first value that does not fit ends the reading, then
// the first missing required field in field order) or the array form (every element present, an
// optional one may be null); any other value is refused ("invalid type: ..., expected struct
// ConnectParams"). read_*_params_array() takes the array form only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace mcp {

struct ConnectParams {
  std::string device_code;
};
struct ClickParams {
  double x = 0;
  double y = 0;
  std::optional<std::string> button;
};
struct TypeTextParams {
  std::string text;
};
struct KeyParams {
  std::string name;
};
struct ScrollParams {
  std::int32_t delta_v = 0;
};
struct WaitParams {
  std::optional<std::uint64_t> timeout_ms;
};
base::Result<ConnectParams> read_connect_params(const nlohmann::json& value);
base::Result<ClickParams> read_click_params(const nlohmann::json& value);
base::Result<TypeTextParams> read_type_text_params(const nlohmann::json& value);
base::Result<KeyParams> read_key_params(const nlohmann::json& value);
base::Result<ScrollParams> read_scroll_params(const nlohmann::json& value);
base::Result<WaitParams> read_wait_params(const nlohmann::json& value);
base::Result<ConnectParams> read_connect_params_array(const nlohmann::json& array);
base::Result<ClickParams> read_click_params_array(const nlohmann::json& array);
base::Result<TypeTextParams> read_type_text_params_array(const nlohmann::json& array);
base::Result<KeyParams> read_key_params_array(const nlohmann::json& array);
base::Result<ScrollParams> read_scroll_params_array(const nlohmann::json& array);
base::Result<WaitParams> read_wait_params_array(const nlohmann::json& array);

}  // namespace mcp
