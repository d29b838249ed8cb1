// EngineLauncher: how the application builds a signaling client and starts an engine. The
// application uses the real ones; tests stand a fake engine behind the handle.
#pragma once

#include <memory>
#include <string>

#include "engine_handle/engine_config.hpp"
#include "engine_handle/engine_handle.hpp"
#include "session_runtime/signaling_client.hpp"

namespace app_core {

class EngineLauncher {
 public:
  virtual ~EngineLauncher() = default;
  // signaling() builds and starts the client for the base URL (as stored), device id and token.
  virtual std::unique_ptr<node::SignalingClient> signaling(std::string base_url, std::string device_id,
                                                           std::string device_token) = 0;
  // start() starts the engine with `config`; its thread "engine" runs until Shutdown.
  virtual engine::EngineHandle start(engine::EngineConfig config) = 0;
};

}  // namespace app_core
