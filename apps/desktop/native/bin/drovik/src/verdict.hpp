// Verdict: the outcome record of one console run, filled by the event tally and the role scripts and
// written into the status file at the end of the run. Plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drovik {

struct Verdict {
  // Set by the event tally.
  bool online_reached = false;     // a StateChanged to "Online" (either machine)
  bool consent_prompted = false;   // a ConsentPrompt
  bool connected_reached = false;  // a StateChanged to "Connected" (either machine)
  std::uint64_t established = 0;   // SessionEstablished events
  std::vector<std::string> ended_causes;  // the cause of each SessionEnded, in arrival order
  std::uint64_t diag_events = 0;          // Diagnostics events
  std::vector<std::string> state_log;     // "<machine>-><state>" per StateChanged
  // Set by the scripts.
  std::string final_note;  // one line that sums up the outcome
  bool resize_ok = false;
  bool closed_viewer = false;
  std::optional<std::string> connect_fail_code;
  bool connect_fail_hint_ok = false;
  std::optional<double> connect_fail_secs;
  bool no_session_bailed = false;
  bool agent_shot_ok = false;
  std::uint64_t agent_shot_bytes = 0;
  std::string agent_shot_dims;  // "<w>x<h>@<frame w>x<frame h>"
  std::uint64_t agent_shot_ms = 0;
  std::uint64_t agent_shot2_ms = 0;
  bool agent_input_sent = false;
  // The controller's picture (PictureWatch): the largest age seen, the longest time it stayed too old
  // or stalled, and the longest stall (0: it never stalled); none when no picture was shown.
  std::optional<std::uint64_t> picture_age_max_ms;
  std::optional<double> stale_picture_secs;
  std::optional<std::uint64_t> picture_stalled_max_ms;
};

}  // namespace drovik
