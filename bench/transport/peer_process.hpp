// A host transport in a process of its own, for set-up timings in which each side pays what a
// session between two machines pays: its own SCTP and SRTP libraries started, nothing shared with the
// other side's process. The bench runs itself again as the child ("host-peer <in fd> <out fd>") and
// signals with it over a pipe pair: length-prefixed frames of a one-letter kind and a text.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace transport_bench {

// run_host_peer() is the child's whole life: a host transport that answers the offer read from
// `in_fd`, trades candidates and reports ChannelsReady on `out_fd`; it ends when told or when the
// pipe closes. Returns the process's exit status.
int run_host_peer(int in_fd, int out_fd);

struct ProcessSetUp {
  double answer_to_open_ms = 0;     // the controller holds the answer -> both sides' channels open
  double answer_to_connected_ms = 0;  // ... -> the controller's transport Connected (ICE and DTLS)
};

// set_up_with_host_process() starts a host peer process, connects a controller transport in this
// process to it over loopback and times the set-up; none when it did not open within 10 s.
std::optional<ProcessSetUp> set_up_with_host_process(const char* self_exe);

}  // namespace transport_bench
