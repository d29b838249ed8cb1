/*
 * Runs the page's commands one at a time on a thread of its own. submit() queues a raw message
 * with its callback, run() takes it off the queue, run_message() parses it and finds its handler,
 * and the callback then receives the reply on that same thread, so a slow command or callback
 * delays those behind it.
 */
#include "shell/command_worker.hpp"

#include <nlohmann/json.hpp>

#include "base/thread.hpp"
#include "jsonio/value.hpp"
#include "shell/dispatcher.hpp"

using app_core::AppHandle;

namespace shell {

base::Result<std::string> run_message(const AppHandle& app, std::string_view message, const ExtraCommands& extra) {
  auto parsed = jsonio::parse_value(message);
  if (!parsed) return base::invalid_input("invalid bridge message: " + parsed.error().message);
  const nlohmann::json& value = *parsed;
  if (!value.is_object() || !value.contains("cmd") || !value["cmd"].is_string()) {
    return base::invalid_input("invalid bridge message: no command name");
  }
  const std::string& name = value["cmd"].get_ref<const std::string&>();
  // Refused before the extra commands are tried, so those cannot take such a name either.
  if (name.starts_with("shell:")) return base::invalid_input("shell operation " + name + " not allowed");
  // Static because `args` below may refer to it; a message without "args" counts as having an
  // empty object.
  static const nlohmann::json kNoArgs = nlohmann::json::object();
  const auto found = value.find("args");
  const nlohmann::json& args = found == value.end() ? kNoArgs : *found;
  if (extra) {
    if (auto reply = extra(app, name, args)) return std::move(*reply);
  }
  auto reply = invoke_handler(app, name, args);
  if (!reply) return base::not_found(command_not_found_text(name));
  return std::move(*reply);
}

CommandWorker::CommandWorker(AppHandle app, std::size_t backlog, ExtraCommands extra)
    : app_(std::move(app)), extra_(std::move(extra)), jobs_(backlog) {
  // Started in the body, once the queue and the other members run() uses have been built.
  thread_ = base::spawn_named("commands", [this] { run(); });
}

CommandWorker::~CommandWorker() {
  // Waiting jobs are handed back and dropped; the one in progress ends on its own.
  jobs_.close_receiver();
  jobs_.close_sender();
  if (thread_.joinable()) thread_.join();
}

bool CommandWorker::submit(std::string message, Done done) {
  // Does not wait for room: on false the job was not queued and its callback will not run.
  return jobs_.try_send(Job{std::move(message), std::move(done)}) == base::SendOutcome::Sent;
}

void CommandWorker::run() {
  while (true) {
    auto job = jobs_.recv_until(base::monotonic_now() + std::chrono::hours(1));
    if (!job) {
      // An empty result means either a timeout or a closed queue; only the latter ends the thread.
      if (jobs_.closed()) return;
      continue;  // an idle hour
    }
    job->done(run_message(app_, job->message, extra_));
  }
}

}  // namespace shell
