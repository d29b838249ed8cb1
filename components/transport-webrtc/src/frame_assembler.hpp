// FrameAssembler: the controller's receive side of the video track, a jitter buffer that turns the RTP
// packets of one stream back into whole H.264 access units, in order, with their frame id, RTP
// timestamp, arrival time and loss count.
//
// Packets are kept by sequence number (unwrapped past 2^16) until the frame they belong to is whole,
// so packets that arrive out of order, and retransmissions that the NACK generator asked for, complete
// their frame. A frame is whole when every packet from the one after the previous frame's marker up to
// its own marker is there. Frames are handed on strictly in order: a whole frame behind an incomplete
// one waits for it, since each picture refers to the one before.
//
// An incomplete frame waits for its repair for the repair wait, measured from the moment a later
// packet showed the hole (or, for a frame whose last packets are missing with nothing after them, from
// the last packet that arrived). The wait follows the time that holes lately took to fill (a NACK and
// its resend, so about one round trip), scaled to leave room for a lost resend to be asked for again,
// and bounded. When the wait runs out the assembler gives up: the packets up to the next frame that
// can be decoded from its first packet on are dropped, and the loss is reported at once, in the next
// frame's lost_packets or, when no whole frame follows yet, in a loss notice (a frame without data).
// Either tells the owner that a key frame is needed.
//
// A hole that the first packet after a silence longer than the repair wait shows (more than a few
// packets: the link was down) is given up at once: its packets are too old for resends to bring back
// in time, and the frames after it need a key frame anyway, which the owner asks for at once.
//
// Packets at or behind what was handed on or given up, and repeats, are ignored. An access unit
// larger than the cap is dropped and assembly waits for the next key frame, since the frames after it
// cannot be decoded.
//
// Sans-IO: `now` is passed in; after push() and handle_timeout(), poll_timeout() is the next instant at
// which handle_timeout() has work. One thread (the receive task) owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "h264_rtp.hpp"
#include "session_runtime/transport_records.hpp"
#include "rtc/rtp/packet.hpp"

namespace transport {

inline constexpr std::size_t kMaxAccessUnitBytes = 16 * 1024 * 1024;

struct RepairWaitConfig {
  // What a hole is expected to take to fill before any was measured.
  base::Duration initial_repair = std::chrono::milliseconds(100);
  // The wait is `rounds` times the repair time plus `margin`: a resend that is itself lost is asked
  // for again only once it could have come (a round trip and a half after the request, more where
  // round trips vary), so a packet whose first resend is lost is back after about two and a half
  // rounds, and one lost twice after about four.
  double rounds = 4.0;
  base::Duration margin = std::chrono::milliseconds(30);
  base::Duration min_wait = std::chrono::milliseconds(60);
  // The longest hold: frames held behind a hole come out together once it fills, and they must fit
  // the queues towards the decoder (32 frames, half a second at 60 fps).
  base::Duration max_wait = std::chrono::milliseconds(500);
};

struct AssemblyStep {
  // Frames handed on, in order. A frame without data is a loss notice: lost_packets packets could not
  // be repaired and no whole frame follows them yet.
  std::vector<node::ReceivedVideoFrame> frames;
  std::uint32_t frames_dropped = 0;  // frames given up or refused in this step
  std::uint32_t ignored = 0;         // late or repeated packets
  std::uint32_t repaired = 0;        // packets that filled a hole
};

class FrameAssembler {
 public:
  explicit FrameAssembler(std::size_t max_access_unit = kMaxAccessUnitBytes, RepairWaitConfig config = {});

  // push() takes one packet at `now`; `frame_id_ext_id` is the negotiated id of the frame-id
  // extension (0: not known yet, the frame then has no id).
  AssemblyStep push(const rtc::rtp::Packet& packet, std::uint8_t frame_id_ext_id, base::Instant now);
  // handle_timeout() gives up the frame whose repair wait ran out by `now`.
  AssemblyStep handle_timeout(base::Instant now);
  // poll_timeout() is when the incomplete frame at the head is given up, if nothing fills it first.
  std::optional<base::Instant> poll_timeout() const;

  // set_path_rtt() gives the path's round trip when known (the ICE figure): the repair time is never
  // taken below it.
  void set_path_rtt(base::Duration rtt);
  // repair_wait() is how long an incomplete frame waits now.
  base::Duration repair_wait() const;
  // held_packets() counts the packets kept for frames not yet whole.
  std::size_t held_packets() const { return packets_.size(); }
  // resyncing() is true while packets are dropped until one that starts a frame.
  bool resyncing() const { return need_start_; }

 private:
  struct Held {
    base::Bytes payload;
    bool marker = false;
    std::uint32_t timestamp = 0;
    std::optional<std::uint64_t> frame_id;
    base::Instant arrival{};
  };

  std::int64_t unwrap(std::uint16_t seq);
  void note_missing(std::int64_t from, std::int64_t to, base::Instant now);
  void note_filled(std::int64_t seq, base::Instant now, AssemblyStep& step);
  // deliver() hands on every whole frame at the head.
  void deliver(AssemblyStep& step);
  // assemble() depacketizes the frame held in [first, last]; false when its payloads are refused.
  bool assemble(std::int64_t first, std::int64_t last, AssemblyStep& step);
  // give_up() drops the head up to the next frame that can start decoding and reports the loss.
  void give_up(AssemblyStep& step);
  void drop_until(std::int64_t seq);
  void report_loss(AssemblyStep& step);
  std::optional<std::int64_t> first_missing() const;
  bool starts_frame(std::int64_t seq) const;

  std::size_t max_access_unit_;
  RepairWaitConfig config_;
  H264Depacketizer depacketizer_;
  std::map<std::int64_t, Held> packets_;            // by unwrapped sequence number
  std::map<std::int64_t, base::Instant> missing_;   // holes ahead of next_: since when each is known
  std::optional<std::int64_t> last_unwrapped_;      // the newest number seen, for unwrapping
  std::int64_t next_ = 0;                           // the first packet of the next frame to hand on
  bool started_ = false;
  bool need_start_ = false;      // next_ is not known to start a frame: skip to one that does
  bool await_keyframe_ = false;  // after an oversized access unit
  std::size_t held_bytes_ = 0;
  std::optional<base::Instant> last_arrival_;
  std::uint64_t lost_ = 0;       // packets given up since the last frame handed on
  base::Duration repair_;        // what holes lately took to fill
  base::Duration path_rtt_{0};
};

// starts_h264_frame() is true when an RTP payload begins an access unit: a parameter set, a delimiter
// or SEI, or the first slice of a picture (first_mb_in_slice 0), alone, first in a STAP-A or as the
// start of an FU-A.
bool starts_h264_frame(base::ByteView payload);

}  // namespace transport
