// run(): the desktop application's life in its window (GTK 3 + WebKitGTK), from the command line to
// the end of the process. No toolkit header here.
//
// In order: the --mcp scan (and, with it, standard output kept for the MCP protocol while every other
// write goes to standard error); the toolkit; the window "shell" (1180x800, at least 760x540, title
// "Orvello") with its web view on the app's own origin orvello://localhost/ serving the embedded files;
// set-up (a failure ends the process with status 1 and its text on stderr); the command worker; the
// event loop. When the window is destroyed the engine is shut down, then the other threads are
// stopped and joined.
#pragma once

#include <functional>

#include "shell/command_worker.hpp"
#include "shell/startup.hpp"

namespace shell {

// The application's own origin and first page.
inline constexpr std::string_view kAppOrigin = "orvello://localhost/";
inline constexpr std::string_view kStartPage = "orvello://localhost/index.html";
// The policy every page of the app's origin carries: scripts, styles, images and requests only
// from that origin.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

struct AppComposition {
  // Builds the services' parts (called once, after the toolkit is up, before set-up).
  std::function<SetupParts()> parts;
  // Test builds only: commands tried before the dispatcher.
  ExtraCommands extra_commands;
  // Test builds only: honour "--automation", which lets WebKitWebDriver drive the window.
  bool allow_automation = false;
};

// run() returns only when the toolkit cannot start (status 1). Otherwise the process ends from inside,
// without tearing the toolkit down: with status 1 when set-up fails, and with 0 once the window has
// gone and the threads the application started have been stopped and joined (one that has not ended
// within its bound is reported on stderr and left to the process's end with what it uses).
int run(int argc, char** argv, AppComposition composition);

}  // namespace shell
