// What the handler stages may see of their peer connection, lent for each call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data_channel_registry.hpp"
#include "dtls_transport.hpp"
#include "ice_transport.hpp"
#include "peerlink/enums.hpp"
#include "peerlink/media_engine.hpp"
#include "peerlink/setting_engine.hpp"
#include "rtc/interceptor/chain.hpp"
#include "rtp_transceiver.hpp"
#include "stats_accumulator.hpp"

namespace peerlink {

// The SCTP transport as other parts see it; the SCTP stage keeps it current.
struct SctpTransportInfo {
  bool started = false;
  std::optional<std::uint64_t> association_handle;  // the first (only) association
  bool established = false;
  bool closed = false;
  std::optional<std::uint16_t> stream_limit;
  std::optional<std::uint32_t> max_message_size;  // negotiated by start
  // stream_resetting(): the stream id is still being reset in one direction and cannot carry a new
  // channel yet.
  std::function<bool(std::uint16_t)> stream_resetting;

  // transport_state(): connecting until the association is established, closed once it closed.
  RTCSctpTransportState transport_state() const {
    if (!association_handle) return RTCSctpTransportState::Connecting;
    if (closed) return RTCSctpTransportState::Closed;
    return established ? RTCSctpTransportState::Connected : RTCSctpTransportState::Connecting;
  }
  // max_channels(): the association's stream limit once established.
  std::optional<std::uint16_t> max_channels() const { return established ? stream_limit : std::nullopt; }
};

struct HandlerContext {
  IceTransport* ice = nullptr;
  std::optional<std::string>* selected_candidate_pair_id = nullptr;
  DtlsTransport* dtls = nullptr;
  StatsAccumulator* stats = nullptr;
  std::vector<RtpTransceiver>* transceivers = nullptr;
  MediaEngine* media_engine = nullptr;
  rtc::interceptor::Chain* interceptors = nullptr;
  DataChannelRegistry* registry = nullptr;
  const SettingEngine* settings = nullptr;
  SctpTransportInfo* sctp = nullptr;
  // Messages waiting in the peer connection's data-channel read queue (the SCTP stage's W).
  std::size_t data_channel_read_queue_length = 0;
  // A new number for every context: records a stage handed on in this pass are not in W yet.
  std::uint64_t pass = 0;
};

}  // namespace peerlink
