// BlackholeCandidates: a session transport wrapper for runs whose connection is meant to fail. Every
// remote ICE candidate has its port rewritten to 9 before the wrapped transport sees it, and so has
// every local candidate before it is signalled to the peer: a peer that still had this side's real
// port would reach it with its checks, and ICE would find the path through the peer-reflexive
// candidate those checks reveal. So no candidate pair can succeed. Statistics are withheld;
// everything else is forwarded. Engine thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "session_runtime/forwarding_transport.hpp"

namespace engine {

// blackhole_candidate(): the text split at every single space; when it has at least 6 tokens and the
// first is "candidate:..." (10 bytes or more), the sixth token becomes "9". Otherwise unchanged.
std::string blackhole_candidate(std::string_view candidate);

class BlackholeCandidates final : public node::ForwardingTransport {
 public:
  explicit BlackholeCandidates(std::unique_ptr<node::SessionTransport> inner)
      : ForwardingTransport(std::move(inner)) {}

  base::Status add_remote_candidate(std::string_view candidate, std::optional<std::string> sdp_mid,
                                    std::optional<std::uint16_t> sdp_mline_index) override {
    return inner().add_remote_candidate(blackhole_candidate(candidate), std::move(sdp_mid), sdp_mline_index);
  }
  std::optional<node::TransportEvent> poll_event() override;
  base::Result<node::TransportStats> stats() override { return base::state_error("transport provides no stats"); }
  std::optional<node::ChannelQueueStats> queue_stats() override { return std::nullopt; }
  std::vector<node::DepthSample> take_depth_trail() override { return {}; }
  std::uint64_t now_ns() override { return 0; }
};

}  // namespace engine
