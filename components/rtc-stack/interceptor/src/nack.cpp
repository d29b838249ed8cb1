#include "rtc/interceptor/nack.hpp"

#include <algorithm>

#include "base/random.hpp"

namespace rtc::interceptor {

NackResponder::NackResponder(NackResponderConfig config) : config_(config) {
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
    if (it != streams_.end()) it->second.ring[p->header.sequence_number % config_.buffer_size] = *p;
  }
  write_out_.push_back(std::move(message));
  return {};
}

base::Status NackResponder::handle_read(Message message) {
  if (const auto* compound = as_rtcp(message)) {
    for (const auto& packet : *compound) {
      const auto* nack = std::get_if<rtcp::TransportLayerNack>(&packet);
      if (!nack) continue;
      auto it = streams_.find(nack->media_ssrc);
      if (it == streams_.end()) continue;
      for (std::uint16_t seq : nack->sequence_numbers()) {
        const auto& slot = it->second.ring[seq % config_.buffer_size];
        // The slot may hold a newer packet with the same index; resend only the one asked for.
        if (!slot || slot->header.sequence_number != seq) continue;
        write_out_.push_back(Message{message.now, message.transport, Payload(*slot), {}});
        ++resent_;
      }
    }
  }
  read_out_.push_back(std::move(message));
  return {};
}

NackGenerator::NackGenerator(NackGeneratorConfig config)
    : config_(config), sender_ssrc_(config.sender_ssrc.value_or(base::random_u32())) {
  if (config_.log_size == 0) config_.log_size = 1;
}

Factory NackGenerator::factory(NackGeneratorConfig config) {
  return factory_of<NackGenerator>(config);
}

void NackGenerator::bind_remote_stream(const StreamInfo& info) {
  if (!info.has_feedback("nack")) return;
  Log log;
  log.received.assign(config_.log_size, false);
  streams_[info.ssrc] = std::move(log);
}

void NackGenerator::unbind_remote_stream(const StreamInfo& info) { streams_.erase(info.ssrc); }

void NackGenerator::record(Log& log, std::uint16_t seq) {
  const std::int64_t u = log.unwrapper.unwrap(seq);
  const auto size = static_cast<std::int64_t>(config_.log_size);
  auto slot = [&](std::int64_t v) { return static_cast<std::size_t>(((v % size) + size) % size); };
  if (!log.started) {
    log.started = true;
    log.first = u;
    log.highest = u;
  }
  if (u > log.highest) {
    // Clear the slots the log skips over: they now stand for newer, still missing packets.
    for (std::int64_t v = std::max(log.highest + 1, u - size + 1); v < u; ++v) log.received[slot(v)] = false;
    log.highest = u;
  } else if (log.highest - u >= size || u < log.first) {
    return;  // older than the log holds
  }
  log.received[slot(u)] = true;
  log.asked.erase(u);
}

std::vector<std::uint16_t> NackGenerator::missing(Log& log) {
  std::vector<std::uint16_t> out;
  const auto size = static_cast<std::int64_t>(config_.log_size);
  const std::int64_t from = std::max(log.first, log.highest - size + 1);
  const std::int64_t to = log.highest - static_cast<std::int64_t>(config_.skip_last_n);
  while (!log.asked.empty() && log.asked.begin()->first < from) log.asked.erase(log.asked.begin());
  for (std::int64_t v = from; v <= to; ++v) {
    if (log.received[static_cast<std::size_t>(((v % size) + size) % size)]) continue;
    if (config_.max_nacks_per_packet > 0) {
      auto& count = log.asked[v];
      if (count >= config_.max_nacks_per_packet) continue;
      ++count;
    }
    out.push_back(static_cast<std::uint16_t>(v));
  }
  return out;
}

base::Status NackGenerator::handle_read(Message message) {
  if (const auto* p = as_rtp(message)) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end()) {
      record(it->second, p->header.sequence_number);
      if (!next_tick_) next_tick_ = message.now + config_.interval;
    }
  }
  read_out_.push_back(std::move(message));
  return {};
}

base::Status NackGenerator::handle_timeout(base::Instant now) {
  if (!next_tick_ || now < *next_tick_) return {};
  next_tick_ = now + config_.interval;
  std::vector<rtcp::Packet> nacks;
  for (auto& [ssrc, log] : streams_) {
    if (!log.started) continue;
    auto seqs = missing(log);
    if (seqs.empty()) continue;
    nacks.push_back(rtcp::TransportLayerNack{sender_ssrc_, ssrc, rtcp::TransportLayerNack::pairs_from(seqs)});
  }
  if (!nacks.empty()) write_out_.push_back(rtcp_message(now, std::move(nacks)));
  return {};
}

std::optional<base::Instant> NackGenerator::poll_timeout() const { return next_tick_; }

}  // namespace rtc::interceptor
