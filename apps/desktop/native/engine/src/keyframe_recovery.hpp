// KeyframeRecovery: when the controller flushes its decoder and asks the host for a key frame.
//
// The transport repairs lost packets itself (it holds a frame until its resends arrive); what reaches
// the engine with lost_packets set, as a loss notice (a frame without data) or without a frame id is
// a loss the transport could not repair. The pictures after it refer to a picture the decoder never
// got, so the decoder is flushed at once (it then skips to the next key frame) and a key frame is
// wanted; so it is when the decoder itself lost its place (a gap in the frame numbers, a decoding
// error). Requests are rate-limited: none within 250 ms of the last, and while a requested key frame
// is still on its way none until it is overdue (twice what key frames lately took to come, within
// 0.5 to 2 s), since every loss before it is repaired by it and each extra key frame, many times the
// size of a delta frame, loads the link that is already losing. A key frame that arrives clears what
// was wanted before it. When nothing came for a while (the link was down), a request made before
// that silence is no longer counted on: the request or its key frame may have been lost with the
// link, so a loss once frames come again asks at once.
//
// A request that went out after the last frame before such a silence (a loss notice as the link
// went down) is not lost, though: the control channel keeps it for resending, and its resends,
// further and further apart while the link is down, come on the link's return only when the next
// falls due (0.4 s and more after a 3 s outage). Until then the host takes nothing sent on that
// channel after it, which keeps its order: the request asked as frames come again waited behind it,
// and the picture with it. That request goes as three copies: each copy that reaches the host makes
// it report the earlier message missing, and the association resends at once what is reported
// missing three times.
//
// Sans-IO: the engine thread passes `now` and the frames in the order the transport handed them on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "session_runtime/transport_records.hpp"

namespace engine {

// The copies of a request that make the association resend an earlier message still missing at the
// peer: three reports of a gap start a fast retransmission.
inline constexpr std::uint32_t kStuckRequestCopies = 3;

struct KeyframeRecoveryConfig {
  base::Duration min_interval = std::chrono::milliseconds(250);
  base::Duration initial_keyframe_time = std::chrono::milliseconds(500);  // before one was timed
  base::Duration min_overdue = std::chrono::milliseconds(500);
  base::Duration max_overdue = std::chrono::seconds(2);
  // No frame for this long is a silence of the link.
  base::Duration silence = std::chrono::milliseconds(400);
};

class KeyframeRecovery {
 public:
  explicit KeyframeRecovery(KeyframeRecoveryConfig config = {});

  // on_frame() takes one frame or loss notice; true when the decoder must be flushed before it.
  bool on_frame(base::Instant now, const node::ReceivedVideoFrame& frame);
  // on_decoder_lost() notes that the decoder lost its place and flushed itself.
  void on_decoder_lost() { wanted_ = true; }
  // on_link_back() notes at `now` that the session's link carries traffic again after it was
  // interrupted: the host's screen may have changed meanwhile, and a still screen sends nothing that
  // would show it, so a key frame is wanted. The link's return ends its silence as the first frame
  // after it would (a request that went into it goes as kStuckRequestCopies).
  void on_link_back(base::Instant now);
  // poll_request() is true when a KeyframeRequest is to be sent now; it then counts as sent.
  bool poll_request(base::Instant now);
  // request_copies() is how many copies of the request poll_request() granted last are to be sent:
  // kStuckRequestCopies when a request went out into the silence before it, else one.
  std::uint32_t request_copies() const { return copies_; }

  bool wanted() const { return wanted_; }
  // overdue_after() is how long a requested key frame may take before it is asked for again.
  base::Duration overdue_after() const;

 private:
  KeyframeRecoveryConfig config_;
  bool wanted_ = false;
  std::optional<base::Instant> last_request_;
  std::optional<base::Instant> awaiting_since_;  // a request is out and no key frame came since
  std::optional<base::Instant> last_frame_;      // when the last frame or loss notice came
  base::Duration keyframe_time_;                 // what requested key frames lately took to come
  bool request_in_silence_ = false;              // a request went out after the last frame before a silence
  std::uint32_t copies_ = 1;
};

}  // namespace engine
