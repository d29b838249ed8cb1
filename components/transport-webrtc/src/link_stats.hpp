// The reduction of the peer connection's statistics report to the link figures a session reports: the
// selected pair's round-trip time and candidates, bitrates from byte-counter deltas between two calls,
// inbound loss and repeats, and the peer's view from its receiver reports.
#pragma once

#include "base/clock.hpp"
#include "peerlink/stats.hpp"
#include "session_runtime/transport_records.hpp"
#include "peer_handle.hpp"
#include "transport_shared.hpp"

namespace transport {

// link_report() takes from a statistics report what the link figures are made of.
LinkReport link_report(const peerlink::StatsReport& report);

// reduce_link_report() fills the report-derived figures of `stats`; `sample` holds the previous
// call's counters and is replaced by this call's (bitrates need a previous sample).
void reduce_link_report(const LinkReport& report, base::Instant now, BitrateSample& sample, node::TransportStats& stats);

}  // namespace transport
