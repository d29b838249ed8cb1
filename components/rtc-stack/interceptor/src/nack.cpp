#include "rtc/interceptor/nack.hpp"

#include <algorithm>

#include "base/random.hpp"

namespace rtc::interceptor {

NackResponder::NackResponder(NackResponderConfig config) : config_(config), rtt_(config.initial_rtt) {
  if (config_.buffer_size == 0) config_.buffer_size = 1;
}

Factory NackResponder::factory(NackResponderConfig config) {
  return factory_of<NackResponder>(config);
}

void NackResponder::bind_local_stream(const StreamInfo& info) {
  if (!info.has_feedback("nack")) return;
  streams_[info.ssrc].ring.assign(config_.buffer_size, std::nullopt);
}

void NackResponder::unbind_local_stream(const StreamInfo& info) { streams_.erase(info.ssrc); }

base::Status NackResponder::handle_write(Message message) {
  if (const auto* p = as_rtp(message)) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end()) it->second.ring[p->header.sequence_number % config_.buffer_size] = Sent{*p, message.now, {}};
  } else if (const auto* compound = as_rtcp(message)) {
    reports_.on_sent(*compound, message.now);  // the sender reports whose echo gives the round trip
  }
  write_out_.push_back(std::move(message));
  return {};
}

void NackResponder::on_report_block(const rtcp::ReceptionReport& block, base::Instant now) {
  if (!streams_.contains(block.ssrc)) return;
  const double seconds = reports_.round_trip_time(block, now);
  if (seconds <= 0) return;
  const auto sample = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds));
  rtt_ = rtt_measured_ ? (rtt_ * 7 + sample) / 8 : sample;
  rtt_measured_ = true;
}

base::Status NackResponder::handle_read(Message message) {
  if (const auto* compound = as_rtcp(message)) {
    for (const auto& packet : *compound) {
      if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet)) {
        for (const auto& block : rr->reports) on_report_block(block, message.now);
      } else if (const auto* sr = std::get_if<rtcp::SenderReport>(&packet)) {
        for (const auto& block : sr->reports) on_report_block(block, message.now);
      }
      if (const auto* nack = std::get_if<rtcp::TransportLayerNack>(&packet)) resend(*nack, message);
    }
  }
  read_out_.push_back(std::move(message));
  return {};
}

void NackResponder::resend(const rtcp::TransportLayerNack& nack, const Message& message) {
  auto it = streams_.find(nack.media_ssrc);
  if (it == streams_.end()) return;
  for (std::uint16_t seq : nack.sequence_numbers()) {
    auto& slot = it->second.ring[seq % config_.buffer_size];
    // The slot may hold a newer packet with the same index; resend only the one asked for.
    if (!slot || slot->packet.header.sequence_number != seq) continue;
    const bool resent_lately = slot->last_resent && message.now - *slot->last_resent < rtt_;
    if (resent_lately || message.now - slot->first_sent > std::max(config_.max_age, 4 * rtt_)) {
      ++suppressed_;
      continue;
    }
    slot->last_resent = message.now;
    write_out_.push_back(
        Message{message.now, message.transport, Payload(slot->packet), {Attribute{kRetransmissionAttribute, 1.0}}});
    ++resent_;
  }
}

NackGenerator::NackGenerator(NackGeneratorConfig config)
    : config_(config), sender_ssrc_(config.sender_ssrc.value_or(base::random_u32())), rtt_(config.initial_rtt) {
  if (config_.log_size == 0) config_.log_size = 1;
}

Factory NackGenerator::factory(NackGeneratorConfig config) {
  return factory_of<NackGenerator>(config);
}

void NackGenerator::bind_remote_stream(const StreamInfo& info) {
  if (!info.has_feedback("nack")) return;
  streams_[info.ssrc] = Log{};
}

void NackGenerator::unbind_remote_stream(const StreamInfo& info) { streams_.erase(info.ssrc); }

void NackGenerator::record(Log& log, std::uint16_t seq, base::Instant now) {
  const std::int64_t u = log.unwrapper.unwrap(seq);
  const auto size = static_cast<std::int64_t>(config_.log_size);
  if (!log.started) {
    log.started = true;
    log.first = u;
    log.highest = u;
    log.last_arrival = now;
  }
  const bool after_silence = now - log.last_arrival >= config_.outage_silence;
  log.last_arrival = now;
  if (u > log.highest && after_silence && u - log.highest - 1 > static_cast<std::int64_t>(config_.outage_hole)) {
    // Back from an outage: nothing before this packet is worth a resend any more.
    log.missing.clear();
    log.highest = u;
    return;
  }
  if (u > log.highest) {
    // The packets skipped over are missing from now on, as far as the log reaches.
    for (std::int64_t v = std::max(log.highest + 1, u - size + 1); v < u; ++v) log.missing[v] = Missing{now, {}, 0};
    log.highest = u;
    while (!log.missing.empty() && log.missing.begin()->first <= u - size) log.missing.erase(log.missing.begin());
    return;
  }
  auto it = log.missing.find(u);
  if (it == log.missing.end()) {
    // A second copy of a packet that was asked for: the first was the original, only late. The
    // request was needless; reordering on the path takes this long.
    auto filled = log.filled.find(u);
    if (filled != log.filled.end()) {
      learn_reordering(filled->second);
      log.filled.erase(filled);
    }
    return;  // a duplicate, or older than the log holds
  }
  const Missing& m = it->second;
  if (m.asked == 0) {
    // It was only late: reordering on the path takes this long; wait that long before asking.
    learn_reordering(now - m.since);
  } else {
    if (m.asked == 1 && m.last_asked) {
      // Asked for once: the time to its resend is a round trip, the sender's queueing included.
      learn_round_trip(now - *m.last_asked);
    }
    // Whether this copy was the resend shows only if another copy follows.
    log.filled[u] = now - m.since;
    while (log.filled.size() > config_.log_size || (!log.filled.empty() && log.filled.begin()->first <= u - size)) {
      log.filled.erase(log.filled.begin());
    }
  }
  log.missing.erase(it);
}

void NackGenerator::learn_round_trip(base::Duration sample) {
  // RFC 6298 section 2: the smoothed time and its mean deviation, so that a path whose resends come
  // at times that vary (the sender's pacer, a busy machine at either end) is given time for the slow
  // ones too.
  if (!rtt_measured_) {
    rtt_ = sample;
    rtt_deviation_ = sample / 2;
    rtt_measured_ = true;
    return;
  }
  const base::Duration error = sample > rtt_ ? sample - rtt_ : rtt_ - sample;
  rtt_deviation_ = (rtt_deviation_ * 3 + error) / 4;
  rtt_ = (rtt_ * 7 + sample) / 8;
}

base::Duration NackGenerator::repeat_after() const {
  return std::max(rtt_ + rtt_ / 2, rtt_ + 4 * rtt_deviation_);
}

void NackGenerator::learn_reordering(base::Duration late) {
  reorder_wait_ = std::max(reorder_wait_, std::min<base::Duration>(late, config_.max_reorder_wait));
}

std::optional<base::Instant> NackGenerator::due_at(const Missing& m) const {
  if (config_.max_nacks_per_packet > 0 && m.asked >= config_.max_nacks_per_packet) return std::nullopt;
  return m.last_asked ? *m.last_asked + repeat_after() : m.since + reorder_wait_ + reorder_wait_ / 2;
}

std::vector<std::uint16_t> NackGenerator::due(Log& log, base::Instant now) {
  std::vector<std::uint16_t> out;
  const std::int64_t to = log.highest - static_cast<std::int64_t>(config_.skip_last_n);
  for (auto& [v, m] : log.missing) {
    if (v > to) break;
    const auto at = due_at(m);
    if (!at || *at > now) continue;
    ++m.asked;
    m.last_asked = now;
    out.push_back(static_cast<std::uint16_t>(v));
  }
  return out;
}

void NackGenerator::schedule() {
  next_due_.reset();
  for (const auto& [ssrc, log] : streams_) {
    const std::int64_t to = log.highest - static_cast<std::int64_t>(config_.skip_last_n);
    for (const auto& [v, m] : log.missing) {
      if (v > to) break;
      const auto at = due_at(m);
      if (at && (!next_due_ || *at < *next_due_)) next_due_ = at;
    }
  }
  // Requests that fall due together leave in one NACK: no two within the spacing.
  if (next_due_ && last_sent_) next_due_ = std::max(*next_due_, *last_sent_ + config_.min_spacing);
}

base::Status NackGenerator::handle_read(Message message) {
  if (const auto* p = as_rtp(message)) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end()) {
      record(it->second, p->header.sequence_number, message.now);
      if (!next_tick_) next_tick_ = message.now + config_.interval;
      schedule();
    }
  }
  read_out_.push_back(std::move(message));
  return {};
}

base::Status NackGenerator::handle_timeout(base::Instant now) {
  if (next_tick_ && now >= *next_tick_) {
    next_tick_ = now + config_.interval;
    // What reordering took lately counts less as time goes on (half after about a second).
    reorder_wait_ = reorder_wait_ * 15 / 16;
  }
  if (!next_due_ || now < *next_due_) {
    schedule();
    return {};
  }
  std::vector<rtcp::Packet> nacks;
  for (auto& [ssrc, log] : streams_) {
    if (!log.started) continue;
    auto seqs = due(log, now);
    if (seqs.empty()) continue;
    nacks.push_back(rtcp::TransportLayerNack{sender_ssrc_, ssrc, rtcp::TransportLayerNack::pairs_from(seqs)});
  }
  if (!nacks.empty()) {
    write_out_.push_back(rtcp_message(now, std::move(nacks)));
    last_sent_ = now;
  }
  schedule();
  return {};
}

std::optional<base::Instant> NackGenerator::poll_timeout() const {
  if (next_due_ && (!next_tick_ || *next_due_ < *next_tick_)) return next_due_;
  return next_tick_;
}

}  // namespace rtc::interceptor
