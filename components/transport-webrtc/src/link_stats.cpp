/*
 * Flattens a statistics report into plain lists and then reduces those lists to the figures of one
 * session. link_report() sorts the entries by their type, and reduce_link_report() picks a
 * candidate pair, takes the last stream entries and computes loss and bitrates. The caller keeps
 * the BitrateSample between calls, since a bitrate needs the counters and time of the call before.
 * Figures whose source entries are absent are left as the caller passed them.
 */
#include "link_stats.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "transport_rules.hpp"

namespace transport {
namespace {

// link_report() copies states and types unchanged, so these values must agree with the numbering
// used in the report.
constexpr std::uint8_t kPairFailed = 4;
constexpr std::uint8_t kPairSucceeded = 5;
constexpr std::uint8_t kRelay = 4;

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Without an address the text is just a space and the type name; the port is left out too.
std::string describe(const LinkReport::Candidate& c) {
  std::string where = c.address ? *c.address + ":" + std::to_string(c.port) : std::string();
  return where + " " + candidate_type_name(c.type);
}

// Compares only the end of the candidate's id, so that id may carry a prefix the pair's reference
// lacks. The last match wins, and no match gives an empty text.
std::string match_candidate(const std::vector<LinkReport::Candidate>& candidates, const std::string& id) {
  std::string description;
  for (const auto& c : candidates) {
    if (ends_with(c.id, id)) description = describe(c);
  }
  return description;
}

// A counter that went backwards gives 0 instead of a huge unsigned difference. `elapsed_s` must be
// above zero. For example, 125000 more bytes in 2 s are 500 kbps.
std::optional<double> bitrate_kbps(std::uint64_t now_bytes, std::uint64_t before, double elapsed_s) {
  const double delta = now_bytes > before ? static_cast<double>(now_bytes - before) : 0.0;
  return delta * 8.0 / 1000.0 / elapsed_s;
}

// Joins several lambdas into one visitor. A lambda naming the exact type is preferred over the
// generic one, which swallows the entry types not needed here.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

LinkReport link_report(const peerlink::StatsReport& report) {
  LinkReport out;
  for (const auto& id : report.ids()) {
    const auto* entry = report.find(id);
    if (entry == nullptr) continue;
    std::visit(Overloaded{
                   [&](const peerlink::CandidatePairStats& p) {
                     out.pairs.push_back({p.local_candidate_id, p.remote_candidate_id, p.state, p.nominated,
                                          p.current_round_trip_time});
                   },
                   [&](const peerlink::LocalCandidateStats& c) {
                     out.local_candidates.push_back({id, c.address, c.port, c.candidate_type});
                   },
                   [&](const peerlink::RemoteCandidateStats& c) {
                     out.remote_candidates.push_back({id, c.address, c.port, c.candidate_type});
                   },
                   [&](const peerlink::OutboundRtpStats& o) { out.outbound.push_back({o.bytes_sent}); },
                   [&](const peerlink::InboundRtpStats& i) {
                     out.inbound.push_back({i.bytes_received, i.packets_received, i.packets_lost, i.packets_duplicated});
                   },
                   [&](const peerlink::RemoteInboundRtpStats& r) {
                     out.remote_inbound.push_back({r.round_trip_time, r.fraction_lost});
                   },
                   [](const auto&) {},
               },
               entry->data);
  }
  return out;
}

void reduce_link_report(const LinkReport& report, base::Instant now, BitrateSample& sample, node::TransportStats& stats) {
  const LinkReport::CandidatePair* pair = nullptr;
  for (const auto& p : report.pairs) {
    // The first pair in report order that fits is taken, so a nominated pair still being checked
    // can win over a succeeded one listed later.
    if (p.state == kPairSucceeded || (p.nominated && p.state != kPairFailed)) {
      pair = &p;
      break;
    }
  }
  if (pair != nullptr) {
    stats.rtt_ms = pair->current_rtt_s * 1000.0;
    stats.local_candidate = match_candidate(report.local_candidates, pair->local_candidate_id);
    stats.remote_candidate = match_candidate(report.remote_candidates, pair->remote_candidate_id);
    const auto is_relay = [](const LinkReport::Candidate& c) { return c.type == kRelay; };
    stats.relay_in_use = std::any_of(report.local_candidates.begin(), report.local_candidates.end(), is_relay) ||
                         std::any_of(report.remote_candidates.begin(), report.remote_candidates.end(), is_relay);
  }
  // With several entries the last one counts; they are not summed.
  if (!report.outbound.empty()) stats.bytes_sent = report.outbound.back().bytes_sent;
  if (!report.inbound.empty()) {
    const auto& in = report.inbound.back();
    stats.bytes_received = in.bytes_received;
    stats.packets_received = in.packets_received;
    stats.packets_lost = in.packets_lost;
    stats.packets_duplicated = in.packets_duplicated;
    // The lost count is signed and can be negative when duplicates arrive, so it is raised to 0
    // for the percentage while `packets_lost` keeps the raw value. With 95 received and 5 lost the
    // result is 5 percent.
    const double lost = static_cast<double>(std::max<std::int64_t>(in.packets_lost, 0));
    const double total = static_cast<double>(in.packets_received) + lost;
    stats.loss_percent = total > 0 ? lost * 100.0 / total : 0.0;
  }
  if (!report.remote_inbound.empty()) {
    const auto& remote = report.remote_inbound.back();
    // NaN needs its own test because clamp would pass it through. A fraction of 0.25 becomes 25
    // percent.
    const double fraction = std::isnan(remote.fraction_lost) ? 0.0 : std::clamp(remote.fraction_lost, 0.0, 1.0);
    stats.remote_loss_percent = fraction * 100.0;
    // A round-trip time of zero is treated as not measured, and the figure stays untouched.
    if (remote.rtt_s > 0) stats.remote_rtt_ms = remote.rtt_s * 1000.0;
  }

  if (sample.at) {
    // The floor of one millisecond keeps the division valid when two calls share a timestamp.
    const double elapsed = std::max(std::chrono::duration<double>(now - *sample.at).count(), 0.001);
    if (stats.bytes_sent) stats.send_bitrate_kbps = bitrate_kbps(*stats.bytes_sent, sample.bytes_sent, elapsed);
    if (stats.bytes_received) {
      stats.recv_bitrate_kbps = bitrate_kbps(*stats.bytes_received, sample.bytes_received, elapsed);
    }
  }
  // Replaced only after the bitrates are computed, since they need the previous values. The first
  // call therefore yields no bitrates and only fills the sample.
  sample.at = now;
  sample.bytes_sent = stats.bytes_sent.value_or(0);
  sample.bytes_received = stats.bytes_received.value_or(0);
}

}  // namespace transport
