/*
 * Provides the launcher that talks to a remote signaling service and starts the engine itself; the
 * class is local, so callers hold it only as an EngineLauncher.
 */
#include "shell/real_engine_launcher.hpp"

#include "signaling_client/remote_signaling.hpp"

using app_core::EngineLauncher;

namespace shell {
namespace {

class RealEngineLauncher final : public EngineLauncher {
 public:
  std::unique_ptr<node::SignalingClient> signaling(std::string base_url, std::string device_id,
                                                   std::string device_token) override {
    // The strings were taken by value and are moved on into the configuration, which saves copying
    // them again.
    return node::RemoteSignaling::start(
        node::RemoteSignaling::new_config(std::move(base_url), std::move(device_id), std::move(device_token)));
  }
  engine::EngineHandle start(engine::EngineConfig config) override { return engine::start_engine(std::move(config)); }
};

}  // namespace

std::unique_ptr<EngineLauncher> real_engine_launcher() { return std::make_unique<RealEngineLauncher>(); }

}  // namespace shell
