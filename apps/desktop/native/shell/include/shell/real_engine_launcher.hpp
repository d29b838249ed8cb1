// real_engine_launcher(): the launcher of the application's real engine, which the window's part of
// the shell (app_window) links; the desktop core knows only the EngineLauncher interface.
#pragma once

#include <memory>

#include "app_core/engine_launcher.hpp"

namespace shell {

// real_engine_launcher(): RemoteSignaling and start_engine.
std::unique_ptr<app_core::EngineLauncher> real_engine_launcher();

}  // namespace shell
