#include "rtc/interceptor/twcc.hpp"

#include "base/random.hpp"

namespace rtc::interceptor {
namespace {

// A sender more than this far ahead of the oldest unreported number has skipped or reset; the
// receiver then starts over instead of reporting a huge gap.
constexpr std::int64_t kMaxSpan = 0x4000;
// How far behind the feedback a late arrival is still reported.
constexpr std::int64_t kLateWindow = 2048;

}  // namespace

Factory TwccSender::factory() {
  return factory_of<TwccSender>();
}

void TwccSender::bind_local_stream(const StreamInfo& info) {
  if (auto id = info.extension_id(kTransportCcUri)) streams_[info.ssrc].extension_id = *id;
}

void TwccSender::unbind_local_stream(const StreamInfo& info) { streams_.erase(info.ssrc); }

base::Status TwccSender::handle_write(Message message) {
  if (auto* p = as_rtp(message)) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end()) {
      Numbered& slot = it->second.history[p->header.sequence_number % kResendHistory];
      // A slot that names this very packet holds its number, unless that number is so old that the
      // transport-wide space has half wrapped since (the stream's sequence numbers jumped).
      const bool resend = slot.used && slot.rtp_sequence == p->header.sequence_number &&
                          static_cast<std::uint16_t>(next_sequence_ - slot.transport_sequence) < 0x8000;
      const std::uint16_t number = resend ? slot.transport_sequence : next_sequence_;
      const std::uint8_t value[2] = {static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
      // A header that cannot take the extension (an opaque non-RFC 8285 block) goes unnumbered
      // rather than being lost.
      if (p->header.set_extension(it->second.extension_id, value).ok() && !resend) {
        slot = Numbered{p->header.sequence_number, number, true};
        ++next_sequence_;
      }
    }
  }
  write_out_.push_back(std::move(message));
  return {};
}

TwccReceiver::TwccReceiver(TwccReceiverConfig config)
    : config_(config), sender_ssrc_(config.sender_ssrc.value_or(base::random_u32())) {}

Factory TwccReceiver::factory(TwccReceiverConfig config) {
  return factory_of<TwccReceiver>(config);
}

void TwccReceiver::bind_remote_stream(const StreamInfo& info) {
  if (auto id = info.extension_id(kTransportCcUri)) extension_ids_[info.ssrc] = *id;
}

void TwccReceiver::unbind_remote_stream(const StreamInfo& info) { extension_ids_.erase(info.ssrc); }

base::Status TwccReceiver::handle_read(Message message) {
  if (const auto* p = as_rtp(message)) {
    auto it = extension_ids_.find(p->header.ssrc);
    auto value = it == extension_ids_.end() ? std::nullopt : p->header.get_extension(it->second);
    if (value && value->size() == 2) {
      record_arrival(static_cast<std::uint16_t>((*value)[0] << 8 | (*value)[1]), message.now);
      media_ssrc_ = p->header.ssrc;
    }
  }
  read_out_.push_back(std::move(message));
  return {};
}

void TwccReceiver::record_arrival(std::uint16_t wire_seq, base::Instant now) {
  if (!epoch_) epoch_ = now;
  const std::int64_t seq = unwrapper_.unwrap(wire_seq);
  if (next_unreported_ && seq - *next_unreported_ > kMaxSpan) {
    arrivals_.clear();
    late_.clear();
    next_unreported_.reset();
  }
  const std::int64_t arrival = std::chrono::duration_cast<std::chrono::microseconds>(now - *epoch_).count();
  if (!next_unreported_ || seq >= *next_unreported_) {
    if (!next_unreported_) next_unreported_ = seq;
    arrivals_.emplace(seq, arrival);
  } else if (*next_unreported_ - seq <= kLateWindow && !reported_received(seq)) {
    late_.emplace(seq, arrival);  // reported missing, but it was only late
  }
  if (!next_tick_) next_tick_ = now + config_.interval;
}

void TwccReceiver::mark_reported(std::int64_t seq) {
  if (reported_.empty()) reported_.assign(kReportedHistory, -1);
  reported_[static_cast<std::size_t>(seq % static_cast<std::int64_t>(kReportedHistory))] = seq;
}

bool TwccReceiver::reported_received(std::int64_t seq) const {
  return !reported_.empty() && reported_[static_cast<std::size_t>(seq % static_cast<std::int64_t>(kReportedHistory))] == seq;
}

std::int64_t TwccReceiver::feedback_from(std::int64_t base, std::map<std::int64_t, std::int64_t>& arrivals,
                                         bool gaps_lost, std::vector<rtcp::TransportLayerCc>& out) {
  rtcp::TransportLayerCc fb;
  fb.sender_ssrc = sender_ssrc_;
  fb.media_ssrc = media_ssrc_;
  fb.base_sequence_number = static_cast<std::uint16_t>(base);
  const std::int64_t reference = arrivals.begin()->second / rtcp::kTwccReferenceTickUs;
  fb.reference_time = static_cast<std::int32_t>(reference & 0xFFFFFF);
  if (fb.reference_time & 0x800000) fb.reference_time -= 0x1000000;
  fb.feedback_count = feedback_count_++;
  // Size on the wire, bounded from above: the fixed part, two bytes per seven statuses (the least
  // dense chunk), one or two bytes per receive delta, padding.
  std::size_t delta_bytes = 0;
  auto size_with = [&](std::size_t statuses, std::size_t deltas) {
    return (20 + 2 * ((statuses + 6) / 7) + deltas + 3) & ~std::size_t{3};
  };
  std::int64_t clock_us = reference * rtcp::kTwccReferenceTickUs;
  std::int64_t seq = base;
  auto it = arrivals.begin();
  while (it != arrivals.end() && fb.packets.size() < 0xFFFF) {
    if (it->first > seq) {
      // Late arrivals are reported in runs of their own: a gap between them holds numbers reported
      // already, which must not be reported again.
      if (!gaps_lost) break;
      if (size_with(fb.packets.size() + 1, delta_bytes) > kMaxFeedbackBytes) break;
      fb.packets.push_back({false, 0});
      ++seq;
      continue;
    }
    // Deltas are rounded from a running clock so that rounding errors do not add up.
    const std::int64_t delta = (it->second - clock_us) / rtcp::kTwccDeltaTickUs;
    if (delta < -32768 || delta > 32767) break;  // the rest goes into the next feedback packet
    const std::size_t bytes = delta >= 0 && delta <= 255 ? 1 : 2;
    if (!fb.packets.empty() && size_with(fb.packets.size() + 1, delta_bytes + bytes) > kMaxFeedbackBytes) break;
    delta_bytes += bytes;
    fb.packets.push_back({true, static_cast<std::int32_t>(delta)});
    clock_us += delta * rtcp::kTwccDeltaTickUs;
    mark_reported(seq);
    ++seq;
    it = arrivals.erase(it);
  }
  out.push_back(std::move(fb));
  return seq;
}

std::vector<rtcp::TransportLayerCc> TwccReceiver::build_feedback() {
  std::vector<rtcp::TransportLayerCc> out;
  while (!late_.empty()) feedback_from(late_.begin()->first, late_, false, out);
  while (!arrivals_.empty()) {
    // Begin at the oldest unreported number so that losses before the first arrival are reported.
    next_unreported_ = feedback_from(std::min(*next_unreported_, arrivals_.begin()->first), arrivals_, true, out);
  }
  return out;
}

base::Status TwccReceiver::handle_timeout(base::Instant now) {
  if (!next_tick_ || now < *next_tick_) return {};
  next_tick_ = now + config_.interval;
  // Feedback packets share a compound while it stays within kMaxFeedbackBytes.
  std::vector<rtcp::Packet> compound;
  std::size_t compound_bytes = 0;
  for (auto& fb : build_feedback()) {
    const std::size_t bytes = rtcp::marshal(rtcp::Packet(fb)).size();
    if (!compound.empty() && compound_bytes + bytes > kMaxFeedbackBytes) {
      write_out_.push_back(rtcp_message(now, std::move(compound)));
      compound.clear();
      compound_bytes = 0;
    }
    compound.emplace_back(std::move(fb));
    compound_bytes += bytes;
  }
  if (!compound.empty()) write_out_.push_back(rtcp_message(now, std::move(compound)));
  return {};
}

std::optional<base::Instant> TwccReceiver::poll_timeout() const { return next_tick_; }

}  // namespace rtc::interceptor
