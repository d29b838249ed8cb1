// The congestion-control interceptor: records every outbound packet's transport-wide sequence
// number, size and send time, feeds transport-wide feedback to the estimator, publishes after
// every feedback batch and timer tick, and raises TargetBitrateChanged when the target moves or the
// estimator's headroom or path-limited verdict changes (on a tick too: a silence of feedback takes
// headroom away).
//
// It belongs at the position nearest the wire (1000), below the TWCC sender and the pacer, so that
// it sees final sequence numbers and the pacer's send times. Each packet it records carries a
// departure attribute (kDepartureAttribute, the unwrapped sequence number): when the driver reports
// the time the packet reached the socket, that time replaces the one the packet passed here with, so
// the delay estimate measures the network and not the time a busy process took to send.
#pragma once

#include <functional>
#include <map>

#include "rtc/congestion/gcc.hpp"
#include "rtc/interceptor/chain.hpp"

namespace rtc::congestion {

class CongestionInterceptor final : public interceptor::Interceptor {
 public:
  // publish is called after every processed feedback batch and every tick, with the estimator.
  using Publish = std::function<void(const Gcc&)>;

  explicit CongestionInterceptor(GccConfig config, Publish publish = {});
  static interceptor::Factory factory(GccConfig config, Publish publish = {});

  void bind_local_stream(const interceptor::StreamInfo& info) override;
  void unbind_local_stream(const interceptor::StreamInfo& info) override;
  base::Status handle_read(interceptor::Message message) override;
  base::Status handle_write(interceptor::Message message) override;
  base::Status handle_timeout(base::Instant now) override;
  // poll_timeout() is when the estimator's headroom lapses without feedback (see Gcc::poll_timeout).
  std::optional<base::Instant> poll_timeout() const override { return gcc_.poll_timeout(); }
  void handle_departure(std::uint64_t id, base::Instant at) override;

  const Gcc& estimator() const { return gcc_; }

 private:
  void publish_and_signal();

  Gcc gcc_;
  Publish publish_;
  FeedbackAdapter adapter_;
  std::map<std::uint32_t, std::optional<std::uint8_t>> streams_;  // local SSRC -> TWCC extension id
  std::optional<double> last_target_;
  bool last_headroom_ = false;
  bool last_path_limited_ = false;
};

}  // namespace rtc::congestion
