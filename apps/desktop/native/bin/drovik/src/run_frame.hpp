// The run frame: what main() hands to a role script. The engine as the scripts see it, the clock they
// measure and pause with, the Verdict they fill, the one deadline of the run and where their progress
// lines go; plus the event tally and the refusal of a command that a script must get through.
//
// Every waiting loop of a script has one shape: check the deadline, drain the events, check the
// loop's condition, pause 20 ms. The scripts run on the process's main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "engine_handle/engine_command.hpp"
#include "engine_handle/engine_event.hpp"
#include "engine_handle/engine_status.hpp"
#include "engine_handle/screenshot_slot.hpp"
#include "verdict.hpp"

namespace drovik {

using namespace std::chrono_literals;

// The clock of a run: the steady clock and a thread sleep in the program, a virtual one in tests.
class RunClock {
 public:
  virtual ~RunClock() = default;
  virtual base::Instant now() = 0;
  virtual void sleep(base::Duration duration) = 0;
};

// The engine operations the scripts use.
class ScriptEngine {
 public:
  virtual ~ScriptEngine() = default;
  // send() queues a command; errors are the engine's ("engine command queue full", "engine stopped").
  virtual base::Status send(engine::EngineCommand command) = 0;
  virtual engine::EngineStatus status() = 0;
  virtual std::optional<engine::Screenshot> wait_screenshot(base::Duration timeout) = 0;
  // next_event() is the oldest waiting event, without waiting; nothing when none is waiting or the
  // engine has closed its event channel.
  virtual std::optional<engine::EngineEvent> next_event() = 0;
};

enum class Outcome { Pass, Fail };

// A command that a script must get through was refused: the run ends at once, without a verdict.
struct Refusal {
  std::string label;  // the step: "host start", "accept", "connect", ...
  std::string error;  // the engine's text
};

using ScriptResult = base::Result<Outcome, Refusal>;

// Exit statuses of the program.
inline constexpr int kExitPass = 0;
inline constexpr int kExitFail = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRefused = 3;

// drain_events() takes every waiting event and tallies it into the verdict; it returns the
// SessionEnded events of this drain, oldest first, and adds its Error events to `errors` when given.
std::vector<engine::EngineEvent::SessionEnded> drain_events(ScriptEngine& engine, Verdict& verdict,
                                                            std::vector<engine::EngineEvent::Error>* errors = nullptr);

// run_time_limit(): how long a run may take from the script's start. A run with the default 12 s
// stream has 150 s, which is also the least; a longer stream adds its extra seconds, so that both
// peers' deadlines cover the session their --stream-secs asks for (the host's too: it waits for the
// session's end). Lengths beyond a century are taken as a century.
base::Duration run_time_limit(std::uint64_t stream_secs);

struct RunFrame {
  ScriptEngine& engine;
  RunClock& clock;
  Verdict& verdict;
  base::Instant deadline;
  std::ostream& log;

  // The engine's last error, for the final notes of runs that get nowhere; once the service has been
  // reported out of reach, that report.
  std::optional<engine::EngineEvent::Error> last_error;

  bool past_deadline() { return clock.now() >= deadline; }
  // drain(): drain_events(); each engine error goes to the log as "[drovik] engine error <code>:
  // <message>" and is kept as last_error, except that an error with engine::kServiceUnreachableCode is kept
  // over later errors of other codes.
  std::vector<engine::EngineEvent::SessionEnded> drain();
  // with_last_error(): the note, followed by " (last engine error: <message>)" when there was one.
  std::string with_last_error(std::string note) const;
  void pause() { clock.sleep(20ms); }
  // One write for the whole line: the engine's threads log to the same standard error, and a line
  // written in pieces could have theirs in its middle.
  void line(const std::string& text) {
    const std::string whole = text + '\n';
    log.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    log.flush();
  }
  engine::EngineStatus status() { return engine.status(); }
  // fail_on_end(): a session ended in a way the script did not ask for. The final note is `note`, then
  // ": cause=<cause> (<message>)"; the same text goes to the log after `tag`.
  Outcome fail_on_end(const char* tag, const std::string& note, const engine::EngineEvent::SessionEnded& end);
  // require() sends a command the script cannot do without; the refusal, labelled, when it fails.
  std::optional<Refusal> require(engine::EngineCommand command, const char* label);
};

}  // namespace drovik
