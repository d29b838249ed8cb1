// CommandWorker: runs the page's invocations one at a time, in arrival order, on its own thread
// "commands", so that a command waiting on the network or on key derivation never freezes the window.
//
// submit() takes the bridge message as the page sent it, the text {"cmd": name, "args": {...}}; the
// worker parses it (duplicate keys keep their last value), dispatches it and hands the reply to
// `done` on the worker thread: the compact JSON text, or the error text ("Command {name} not found"
// for an unknown name). Payloads and their parse errors are never logged: they may hold a password.
// Any thread may submit; the destructor finishes the command in progress, drops the ones still
// waiting (their `done` is never called) and joins the thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "app_core/app_handle.hpp"
#include "base/bounded_channel.hpp"
#include "base/result.hpp"

namespace shell {

// How many invocations may wait behind the one in progress.
inline constexpr std::size_t kCommandBacklog = 256;

// Commands a test build adds in front of the dispatcher; nothing to decline a name.
using ExtraCommands = std::function<std::optional<base::Result<std::string>>(
    const app_core::AppHandle& app, std::string_view name, const nlohmann::json& args)>;

class CommandWorker {
 public:
  using Done = std::function<void(base::Result<std::string>)>;

  explicit CommandWorker(app_core::AppHandle app, std::size_t backlog = kCommandBacklog, ExtraCommands extra = {});
  ~CommandWorker();
  CommandWorker(const CommandWorker&) = delete;
  CommandWorker& operator=(const CommandWorker&) = delete;

  // submit() queues one message; false (and `done` not called) when `backlog` messages are waiting.
  bool submit(std::string message, Done done);

 private:
  struct Job {
    std::string message;
    Done done;
  };
  void run();

  app_core::AppHandle app_;
  ExtraCommands extra_;
  base::BoundedChannel<Job> jobs_;
  std::jthread thread_;
};

// run_message() parses one bridge message and dispatches it: what the worker does for each job. Names
// of the window shell's own operations ("shell:...") are refused: the page may only listen to events,
// which needs no round trip.
base::Result<std::string> run_message(const app_core::AppHandle& app, std::string_view message,
                                      const ExtraCommands& extra = {});

}  // namespace shell
