#include "rtc/congestion/feedback_adapter.hpp"

namespace rtc::congestion {
namespace {

// Packets kept while waiting for feedback: about 10 s at 1000 packets per second, which bounds
// memory when the peer never answers.
constexpr std::size_t kHistory = 10000;

}  // namespace

std::int64_t FeedbackAdapter::on_sent(std::uint16_t sequence, std::size_t size, base::Instant send_time) {
  const std::int64_t unwrapped = unwrapper_.unwrap(sequence);
  auto [it, added] = sent_.try_emplace(unwrapped, Sent{size, send_time});
  if (added) {
    ++in_flight_;
  } else {
    // A resend under the packet's own number: its arrival, if reported, is this copy's.
    it->second.size = size;
    it->second.send_time = send_time;
    it->second.resent = true;
  }
  while (sent_.size() > kHistory) {
    if (sent_.begin()->second.report == Report::None) --in_flight_;
    sent_.erase(sent_.begin());
  }
  return unwrapped;
}

void FeedbackAdapter::on_departure(std::int64_t sequence, base::Instant at) {
  auto it = sent_.find(sequence);
  // A copy already reported received has been measured; a resend of one reported lost is new.
  if (it == sent_.end() || it->second.report == Report::Received) return;
  it->second.send_time = at;
}

std::vector<PacketResult> FeedbackAdapter::on_feedback(const rtcp::TransportLayerCc& feedback) {
  std::vector<PacketResult> out;
  if (sent_.empty() || feedback.packets.empty()) return out;
  // Unwrap the 24-bit reference time against the previous feedback's.
  std::int64_t reference = feedback.reference_time & 0xFFFFFF;
  if (last_reference_) {
    const std::int64_t base = *last_reference_ & ~static_cast<std::int64_t>(0xFFFFFF);
    std::int64_t best = base + reference;
    for (std::int64_t candidate : {best - 0x1000000, best + 0x1000000}) {
      if (std::llabs(candidate - *last_reference_) < std::llabs(best - *last_reference_)) best = candidate;
    }
    reference = best;
  }
  last_reference_ = reference;

  // Map the 16-bit base number next to the newest sent number.
  const std::int64_t newest = sent_.rbegin()->first;
  const auto offset = static_cast<std::int16_t>(static_cast<std::uint16_t>(feedback.base_sequence_number -
                                                                           static_cast<std::uint16_t>(newest)));
  const std::int64_t base_seq = newest + offset;
  std::int64_t clock_us = reference * rtcp::kTwccReferenceTickUs;
  for (std::size_t i = 0; i < feedback.packets.size(); ++i) {
    const auto& status = feedback.packets[i];
    std::optional<std::int64_t> arrival;
    if (status.received) {
      clock_us += status.delta * rtcp::kTwccDeltaTickUs;
      arrival = clock_us;
    }
    auto it = sent_.find(base_seq + static_cast<std::int64_t>(i));
    if (it == sent_.end()) continue;
    Sent& sent = it->second;
    const bool late = sent.report == Report::Lost && arrival.has_value();
    if (sent.report != Report::None && !late) continue;
    if (sent.report == Report::None) --in_flight_;
    sent.report = arrival ? Report::Received : Report::Lost;
    out.push_back(PacketResult{it->first, sent.size, sent.send_time, arrival, late, sent.resent});
  }
  return out;
}

}  // namespace rtc::congestion
