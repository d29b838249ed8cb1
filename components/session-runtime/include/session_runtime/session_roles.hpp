// The machine roles, timer kinds and timing settings shared by both session machines and the node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace node {

// MachineRole says which of the node's two machines produced an action or owns a timer.
enum class MachineRole : std::uint8_t { Host = 0, Controller = 1 };

// to_string(): "host" or "controller" (the machine names used in reports).
std::string_view to_string(MachineRole role);

// role_word(): the word that ids made by the machine carry: "host" or "ctrl".
std::string_view role_word(MachineRole role);

// TimerKind: the timeouts a machine can arm. The node feeds the matching event when one is due.
// LinkLost is the node's own: armed for the connected machine while the transport reports its link
// interrupted; when it is due the session ends as lost.
enum class TimerKind : std::uint8_t {
  HostConsent = 0,        // host: the user's consent decision
  HostConnect = 1,        // host: from accept until the data channels are open
  ControllerRequest = 2,  // controller: accept or reject after connect_request
  ControllerConnect = 3,  // controller: from accept until the data channels are open
  LinkLost = 4,           // node: an interrupted direct link that has not come back
};

std::string_view to_string(TimerKind kind);

// SessionTimings is copied into both machines and the node. Every figure is whole milliseconds except
// seen_id_capacity, the number of inbound message ids each machine remembers (0 is taken as 1).
struct SessionTimings {
  // The controller waits for the host's answer as long as the host's user has to give one, plus the
  // time the answer takes through the service: a user who accepts late in the prompt's window still
  // gets the session, and a host that did not answer in time says so (reject "timeout") before the
  // controller gives up by itself.
  std::uint64_t request_timeout_ms = 35000;
  std::uint64_t consent_timeout_ms = 30000;
  std::uint64_t connect_timeout_ms = 10000;
  std::uint64_t heartbeat_interval_ms = 15000;
  std::size_t seen_id_capacity = 256;
  // How long a connected session rides out a direct link that has gone silent before it ends as lost,
  // counted from the last thing heard from the other machine where the transport says when that was
  // (else from the transport's report, which comes some 2 to 3.5 s into a silence). A Wi-Fi hiccup of
  // a few seconds is ridden out and the picture resumes by itself; a peer that died or lost its
  // network ends the session 20 s after it went quiet.
  std::uint64_t link_lost_timeout_ms = 20000;

  bool operator==(const SessionTimings&) const = default;
};

}  // namespace node
