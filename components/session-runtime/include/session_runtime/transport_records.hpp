// The records that cross the SessionTransport operations: channel kinds, transport events, video
// frames, queue figures and link statistics. Plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "protocol/control_message.hpp"
#include "protocol/data_channel.hpp"

namespace node {

// ChannelKind: the data channel of a message (0 control, 1 input-fast, 2 input-reliable, 3 cursor,
// 4 chat). Kinds 0 to 3 have an outbound queue in the transport.
using ChannelKind = protocol::DataChannel;
inline constexpr std::size_t kQueuedChannelCount = 4;

// TransportState: the transport's connection state, as StateChanged carries it.
enum class TransportState : std::uint8_t { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };

std::string_view to_string(TransportState state);

// TransportEvent: what the transport observed, taken one at a time with poll_event().
struct TransportEvent {
  struct Message {  // one received data-channel message
    ChannelKind channel = ChannelKind::Control;
    protocol::ControlMessage message;
    bool operator==(const Message&) const = default;
  };
  struct ChannelsReady {  // once per transport, when the four queued channels are all open
    bool operator==(const ChannelsReady&) const = default;
  };
  struct ChannelOpen {
    ChannelKind channel = ChannelKind::Control;
    bool operator==(const ChannelOpen&) const = default;
  };
  struct StateChanged {  // a failed connection gives StateChanged Failed, then Error "peer connection failed"
    TransportState state = TransportState::New;
    // With Disconnected: how long the transport had heard nothing from the other machine when it took
    // the link for interrupted (it takes a few seconds of silence to tell); none when it cannot say.
    std::optional<base::Duration> silent_for = std::nullopt;
    bool operator==(const StateChanged&) const = default;
  };
  struct VideoTrackReady {
    std::string sdp;  // a copy of the answer's SDP text
    bool operator==(const VideoTrackReady&) const = default;
  };
  struct LocalCandidate {  // a locally gathered ICE candidate, to be signalled to the peer
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    bool operator==(const LocalCandidate&) const = default;
  };
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };

  // Alternatives in tag order (0 Message .. 6 Error).
  using Value = std::variant<Message, ChannelsReady, ChannelOpen, StateChanged, VideoTrackReady, LocalCandidate, Error>;
  Value value;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  TransportEvent(T&& event) : value(std::forward<T>(event)) {}  // NOLINT: implicit from any kind

  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
  bool operator==(const TransportEvent&) const = default;
};

// One encoded frame for send_video (host only).
struct OutgoingVideoFrame {
  base::Bytes data;               // one H.264 access unit in Annex B form
  std::uint64_t frame_id = 0;     // chosen by the sender; travels in the frame-id header extension
  std::uint64_t timestamp_ns = 0; // becomes the RTP timestamp
  bool keyframe = false;
};

// One received frame from poll_video (controller): a whole access unit as the receiver hands it on,
// in order. A frame without data is a loss notice: lost_packets packets could not be repaired and
// no whole frame followed them yet (a key frame is needed).
struct ReceivedVideoFrame {
  std::optional<std::uint64_t> frame_id;   // absent when no packet carried a known frame id
  base::Bytes data;                        // the reassembled access unit, Annex B
  std::optional<base::Instant> received_at;  // when the first packet of the frame was processed
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t lost_packets = 0;          // packets missing before this frame (saturating)
  bool keyframe = false;                   // holds an IDR slice or a sequence parameter set
};

// Figures of the four outbound channel queues, indexed by kind 0 to 3.
struct ChannelQueueStats {
  std::array<std::uint32_t, kQueuedChannelCount> depth{};
  std::array<std::uint32_t, kQueuedChannelCount> capacity{};
  std::array<std::uint32_t, kQueuedChannelCount> high_water{};
  std::array<std::uint64_t, kQueuedChannelCount> dropped{};
  std::array<std::uint64_t, kQueuedChannelCount> replaced{};
  std::array<std::uint64_t, kQueuedChannelCount> enqueued{};
  std::array<std::uint64_t, kQueuedChannelCount> dequeued{};
  std::array<std::uint64_t, kQueuedChannelCount> trail_evicted{};
};

// One recorded change of a channel queue's depth.
struct DepthSample {
  std::uint64_t at_ns = 0;  // transport clock (now_ns)
  std::uint32_t depth = 0;
  ChannelKind channel = ChannelKind::Control;
};

// What waits in the host's send path for the link: the video packets queued in its pacer, and the
// rate the congestion estimate gives them (before the pacer raises it to keep a packet's wait within
// its bound). Host only, with the congestion stack.
struct SendBacklog {
  std::uint64_t queued_bytes = 0;
  std::uint32_t queued_packets = 0;
  double pacing_bps = 0;
  bool operator==(const SendBacklog&) const = default;
};

// Figures of the host's delay-based congestion estimator, copied as it exposes them.
struct CongestionFigures {
  std::uint64_t target_bps = 0;
  bool has_estimate = false;
  std::uint64_t publish_count = 0;
  std::array<std::optional<std::uint64_t>, 2> bitrates_bps{};  // whole, finite, non-negative only
  std::array<double, 2> further{};                             // not interpreted by the system
  std::optional<std::uint64_t> duration_ms;
};

// Figures of the optional link emulation on the host's video path.
struct LinkEmulationFigures {
  std::uint64_t accepted = 0;
  std::uint64_t delivered = 0;
  std::uint32_t backlog = 0;  // accepted - delivered, capped
  std::uint64_t dropped = 0;
  std::uint32_t channel_capacity = 300;
  std::uint32_t max_backlog = 0;
  std::uint32_t pending_limit = 4096;
  std::uint32_t max_pending = 0;
};

struct TransportCounters {
  std::uint64_t video_frames_dropped = 0;
  std::uint64_t video_frames_sent = 0;
  std::uint64_t video_frames_received = 0;
  std::uint64_t rtp_packets_sent = 0;
  std::uint64_t rtp_packets_received = 0;
  std::uint64_t events_dropped = 0;
};

// TransportStats: one snapshot of the link; every optional figure is absent when its source is.
struct TransportStats {
  std::optional<double> rtt_ms;
  std::optional<double> send_bitrate_kbps;
  std::optional<double> recv_bitrate_kbps;
  std::optional<double> loss_percent;
  std::optional<std::uint64_t> available_bandwidth_bps;  // the congestion estimate (host only)
  std::optional<double> remote_loss_percent;
  std::optional<double> remote_rtt_ms;
  bool relay_in_use = false;

  // The raw report counters the figures come from, and the selected pair's candidates
  // ("<address>:<port> <type>"). packets_duplicated counts the received copies of a packet that had
  // come already (a resend that crossed its original), which SRTP refused.
  std::optional<std::uint64_t> bytes_sent;
  std::optional<std::uint64_t> bytes_received;
  std::optional<std::uint64_t> packets_received;
  std::optional<std::int64_t> packets_lost;
  std::optional<std::uint64_t> packets_duplicated;
  std::string local_candidate;
  std::string remote_candidate;

  std::optional<CongestionFigures> congestion;
  std::optional<LinkEmulationFigures> link_emulation;
  TransportCounters counters;
  ChannelQueueStats queues;
};

}  // namespace node
