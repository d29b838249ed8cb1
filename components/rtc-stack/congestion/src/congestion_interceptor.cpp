/*
 * Records outgoing RTP packets that carry a transport-wide number, matches returning feedback
 * against them and turns the estimator's result into TargetBitrateChanged events. A write
 * registers the packet with adapter_ and tags the message with its unwrapped number;
 * handle_departure brings that number back with the socket's time, and handle_read hands the
 * matched results to gcc_. A stream must be bound before its packets are written, or they go out
 * unrecorded. Messages are queued onward in both directions whether or not they were used here.
 */
#include "rtc/congestion/congestion_interceptor.hpp"

#include <cmath>

namespace rtc::congestion {

CongestionInterceptor::CongestionInterceptor(GccConfig config, Publish publish)
    : gcc_(config), publish_(std::move(publish)) {}

interceptor::Factory CongestionInterceptor::factory(GccConfig config, Publish publish) {
  return interceptor::factory_of<CongestionInterceptor>(config, publish);
}

void CongestionInterceptor::bind_local_stream(const interceptor::StreamInfo& info) {
  streams_[info.ssrc] = info.extension_id(interceptor::kTransportCcUri);
}

void CongestionInterceptor::unbind_local_stream(const interceptor::StreamInfo& info) { streams_.erase(info.ssrc); }

base::Status CongestionInterceptor::handle_write(interceptor::Message message) {
  if (const auto* p = interceptor::as_rtp(message)) {
    auto it = streams_.find(p->header.ssrc);
    if (it != streams_.end() && it->second) {
      auto value = p->header.get_extension(*it->second);
      // Two bytes, high byte first: {1, 2} gives 258. With another size the packet is passed on
      // unrecorded.
      if (value && value->size() == 2) {
        // The time the packet passes here stands until the driver reports when it reached the socket.
        const std::int64_t sequence =
            adapter_.on_sent(static_cast<std::uint16_t>((*value)[0] << 8 | (*value)[1]), p->marshal_size(), message.now);
        // The number comes back through handle_departure as an unsigned id, so a negative one is
        // not handed out.
        if (sequence >= 0) {
          message.attributes.push_back({interceptor::kDepartureAttribute, static_cast<double>(sequence)});
        }
      }
    }
  }
  write_out_.push_back(std::move(message));
  return {};
}

void CongestionInterceptor::handle_departure(std::uint64_t id, base::Instant at) {
  adapter_.on_departure(static_cast<std::int64_t>(id), at);
}

base::Status CongestionInterceptor::handle_read(interceptor::Message message) {
  if (const auto* compound = interceptor::as_rtcp(message)) {
    std::vector<PacketResult> results;
    bool seen = false;
    for (const auto& packet : *compound) {
      const auto* fb = std::get_if<rtcp::TransportLayerCc>(&packet);
      if (!fb) continue;
      // Set even if no sent packet matches: gcc_ ignores an empty batch, but the publish still
      // happens.
      seen = true;
      auto batch = adapter_.on_feedback(*fb);
      results.insert(results.end(), batch.begin(), batch.end());
    }
    if (seen) {
      gcc_.on_feedback(message.now, results);
      publish_and_signal();
    }
  }
  read_out_.push_back(std::move(message));
  return {};
}

base::Status CongestionInterceptor::handle_timeout(base::Instant now) {
  gcc_.on_timeout(now);
  publish_and_signal();
  return {};
}

void CongestionInterceptor::publish_and_signal() {
  if (publish_) publish_(gcc_);
  const double target = gcc_.target_bps();
  const bool headroom = gcc_.figures().headroom;
  const bool path_limited = gcc_.figures().path_limited;
  // last_target_ starts empty, so the first call signals whatever the values are.
  if (!last_target_ || *last_target_ != target || std::isnan(target) || last_headroom_ != headroom ||
      last_path_limited_ != path_limited) {
    last_target_ = target;
    last_headroom_ = headroom;
    last_path_limited_ = path_limited;
    events_out_.push_back(interceptor::TargetBitrateChanged{target, headroom, path_limited});
  }
}

}  // namespace rtc::congestion
