// SessionTransport: the operations a session uses on its peer-to-peer transport, and the records that
// cross them.
//
// The session node owns one transport per session and calls it only from the engine thread. Operations
// that talk to the peer connection block the caller until the transport has done the work or gives up
// (at most 15 s for the WebRTC transport); failures are returned as Result errors whose message is the
// transport's text. Releasing the object shuts the transport down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "session_runtime/transport_records.hpp"

namespace node {

// VideoOutlet: the host's video path for a thread other than the engine's (the encoder's), from a
// transport that has one: a frame goes to the transport's own thread without a turn of the engine
// and without a wait for the peer connection.
class VideoOutlet {
 public:
  virtual ~VideoOutlet() = default;
  // send() hands the frame on and returns at once. It refuses a frame it cannot take with the same
  // texts as send_video ("video track not established (host role only)", a packetization error) and
  // every frame once the transport is closing; a failure on the way to the wire is the transport's
  // to report. Any thread may call it; frames leave in the order their send() calls returned.
  virtual base::Status send(OutgoingVideoFrame frame) = 0;
  // send_backlog(): what the video sent so far still waits behind, frames handed on but not yet
  // taken by the transport's thread included; never waits (none: not known).
  virtual std::optional<SendBacklog> send_backlog() { return std::nullopt; }
};

class SessionTransport {
 public:
  virtual ~SessionTransport() = default;

  // compose_offer(): the local offer as SDP text, already set as the local description (controller).
  virtual base::Result<std::string> compose_offer() = 0;
  // compose_answer(): the local answer to the remote offer (host); "invalid offer: ..." when the
  // offer does not parse.
  virtual base::Result<std::string> compose_answer(std::string_view offer_sdp) = 0;
  // apply_answer(): sets the remote answer (controller); "invalid answer: ...".
  virtual base::Status apply_answer(std::string_view answer_sdp) = 0;
  // add_remote_candidate(): "empty ICE candidate" for an empty text; a repeated candidate is dropped
  // without error.
  virtual base::Status add_remote_candidate(std::string_view candidate, std::optional<std::string> sdp_mid,
                                            std::optional<std::uint16_t> sdp_mline_index) = 0;
  // send_on_channel(): queues one encoded wire message; a full refusing queue gives
  // "<label> send queue full (capacity <n>)".
  virtual base::Status send_on_channel(ChannelKind channel, base::ByteView bytes) = 0;
  // poll_event(): the next event, or none; never waits for the peer.
  virtual std::optional<TransportEvent> poll_event() = 0;
  // send_video(): "video track not established (host role only)" without a video track.
  virtual base::Status send_video(OutgoingVideoFrame frame) = 0;
  // video_outlet(): the same video path for another thread (none: only send_video). Frames sent
  // through both leave in the order the calls returned.
  virtual std::shared_ptr<VideoOutlet> video_outlet() { return nullptr; }
  // poll_video(): the oldest received frame, or none; never waits.
  virtual std::optional<ReceivedVideoFrame> poll_video() = 0;
  // set_video_inlet(): from now on each received frame and loss notice goes to `inlet`, on a transport
  // thread and in order, instead of waiting for poll_video; what waits there already goes to it first.
  // None: frames wait for poll_video again. Once the call returns, the inlet it replaced is called no
  // more. The inlet must be quick and must not call the transport. False when the transport has no
  // threads of its own to call it from: frames then wait for poll_video as before.
  virtual bool set_video_inlet(std::function<void(ReceivedVideoFrame)> inlet) {
    (void)inlet;
    return false;
  }

  // The next five have defaults for a transport that does not provide them.
  virtual base::Result<TransportStats> stats() { return base::state_error("transport provides no stats"); }
  virtual std::optional<ChannelQueueStats> queue_stats() { return std::nullopt; }
  // send_backlog(): what the host's video waits behind now; never waits itself (no peer connection
  // task), so the host may ask before every frame.
  virtual std::optional<SendBacklog> send_backlog() { return std::nullopt; }
  // take_depth_trail(): returns and clears the recorded depth changes of the channel queues.
  virtual std::vector<DepthSample> take_depth_trail() { return {}; }
  // now_ns(): the transport's monotonic clock, nanoseconds since a process-wide start.
  virtual std::uint64_t now_ns() { return 0; }
  // set_waker(): `waker` is called from a transport thread after each received frame or event is
  // queued, so that a caller resting between polls can turn to it at once. It must be quick and must
  // not call the transport. A transport without threads of its own never calls it.
  virtual void set_waker(std::function<void()> waker) { (void)waker; }

  virtual base::Status restart_ice() = 0;
  // close(): shuts the transport down; never fails.
  virtual void close() = 0;
};

}  // namespace node
