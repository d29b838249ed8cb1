// InputRouting: input in both directions. On the host: the input pump (injecting through the
// platform's input back end, or recording when injection is off or unavailable), the monitor its
// coordinates refer to, releasing what is held when a session ends, and the notice when the machine
// blocks injected input. On the controller: the viewer's and the assistant's input, numbered per
// channel and sent to the host. Used only on thread "engine".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_context.hpp"
#include "engine_handle/engine_command.hpp"
#include "engine_handle/engine_status.hpp"
#include "input_pump.hpp"
#include "viewer.hpp"

namespace engine {

// agent_input_events(): the numbered events of an AgentInput command (at most the last 512 actions;
// text cut into pieces of at most 1024 UTF-16 units that never split a surrogate pair).
std::vector<ChannelInput> agent_input_events(const std::vector<AgentInputAction>& actions, std::uint64_t& fast,
                                             std::uint64_t& reliable);

class InputRouting {
 public:
  explicit InputRouting(EngineContext& ctx) : ctx_(ctx) {}

  // ---- host side ----
  // ensure_pump(): the pump once, injecting on the primary monitor when injection is on and works.
  void ensure_pump();
  // set_monitor(): injected coordinates refer to the monitor `monitor_id` from now on (an id that no
  // monitor has changes nothing).
  void set_monitor(const std::string& monitor_id);
  // follow_monitor(): set_monitor() when `monitor_id` is not the monitor last asked for.
  void follow_monitor(const std::string& monitor_id);
  // refresh_display_metrics(): the display layout changed (the monitor is looked up again), or a key
  // frame was asked for (the desktop's metrics are read again).
  void refresh_display_metrics(bool layout_changed);
  void release_held();
  // reset_sequences(): a new controller numbers its input from 1.
  void reset_sequences();
  // handle_diagnostics(): once a second: the pump's figures into the diagnostics, and a notice (at
  // most every 5 s) while a connected host's injection keeps failing.
  void handle_diagnostics(base::Instant now);
  InputStat stats() const { return input_stats(pump_); }

  // ---- controller side ----
  void handle_agent_input(const std::vector<AgentInputAction>& actions);
  void forward_viewer_input(ViewerShared& viewer);
  // add_counters(): the input figures of the status.
  void add_counters(EngineCounters& counters) const;

 private:
  void install_recording_pump();
  // map_onto(): the injector onto the monitor of that id; false when no monitor has it.
  bool map_onto(const std::string& monitor_id);
  void send_all(std::vector<ChannelInput> events, const char* what);

  EngineContext& ctx_;
  SharedInputPump pump_;
  SharedSendSink send_sink_;
  std::optional<std::string> mapped_monitor_;  // the monitor the injector was last asked to map onto
  std::uint64_t fast_seq_ = 0;
  std::uint64_t reliable_seq_ = 0;
  std::uint64_t all_keys_up_sent_ = 0;
  std::uint64_t last_inject_errors_ = 0;
  std::optional<base::Instant> last_uipi_notice_;
};

}  // namespace engine
