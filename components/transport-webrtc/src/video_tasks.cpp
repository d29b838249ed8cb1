/*
 * Carries video between the tracks and the session, in both directions, as callbacks and tasks on
 * the executor. Outgoing frames are packetized, then either written to the track as one batch or,
 * with link emulation, passed through a handoff queue to a delivery task that writes each packet
 * when it is due. Incoming packets are read one at a time into a frame assembler, whose finished
 * frames go to TransportShared. The receive and delivery objects are kept alive by the callbacks
 * that hold them, and both wind down once they see the closing flag.
 */
#include "video_tasks.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "frame_assembler.hpp"
#include "h264_rtp.hpp"
#include "rtc/interceptor/pacer.hpp"

namespace transport {
namespace {

// Each call uses up one sequence number, so packets must be built in the order they are to be
// sent. A packet that the emulator then loses leaves a gap in the numbers, as a real loss would.
rtc::rtp::Packet video_packet(VideoTrackState& video, base::Bytes payload, std::uint32_t timestamp, bool last) {
  rtc::rtp::Packet packet;
  packet.header = video_packet_header(video.params, video.next_sequence.fetch_add(1), timestamp, last);
  packet.payload = std::move(payload);
  return packet;
}

std::vector<RtpExtensionValue> frame_id_extension(std::uint64_t frame_id) {
  return {RtpExtensionValue{kFrameIdExtensionUri, frame_id_bytes(frame_id)}};
}

// A read loop with one read outstanding: next() asks for a packet, on_packet() feeds the assembler
// and calls next() again. A timer runs beside it for repairs that never come. Each pending
// callback holds the receiver, so it lives until the loop has ended and no timer is left.
class VideoReceiver : public std::enable_shared_from_this<VideoReceiver> {
 public:
  VideoReceiver(Executor& executor, NowFn now, std::shared_ptr<TransportShared> shared,
                std::shared_ptr<std::atomic<std::uint8_t>> ext_id, std::shared_ptr<RemoteTrack> track)
      : executor_(executor),
        now_(std::move(now)),
        shared_(std::move(shared)),
        ext_id_(std::move(ext_id)),
        track_(std::move(track)) {}

  void next() {
    if (shared_->is_closing()) {
      stop();
      return;
    }
    track_->read([self = shared_from_this()](std::optional<base::Result<rtc::rtp::Packet>> packet) {
      self->on_packet(std::move(packet));
    });
  }

 private:
  void on_packet(std::optional<base::Result<rtc::rtp::Packet>> packet) {
    // An absent packet ends the loop; a packet that holds an error is only skipped, and reading
    // goes on.
    if (!packet || shared_->is_closing()) {
      stop();
      return;
    }
    if (packet->ok()) {
      ++shared_->rtp_packets_received;
      // The lock ends with this block, before next(), so a read that completes at once can enter
      // on_packet() again without deadlock.
      std::lock_guard lock(mutex_);
      // Loaded again for each packet, since stats() may have measured a new round trip meanwhile.
      assembler_.set_path_rtt(std::chrono::microseconds(shared_->path_rtt_us.load()));
      publish(assembler_.push(packet->value(), ext_id_->load(), now_()));
      arm_timer();
    }
    next();
  }

  // on_timer() gives up what waited too long for its repair.
  void on_timer() {
    if (shared_->is_closing()) return;
    std::lock_guard lock(mutex_);
    // The timer that armed_ described has fired. Left set, it would make arm_timer() take an
    // unchanged deadline for one still covered and post nothing.
    armed_.reset();
    publish(assembler_.handle_timeout(now_()));
    arm_timer();
  }

  // Called with mutex_ held, so that frames released by a packet and by the timer enter the queue
  // in the assembler's order.
  void publish(AssemblyStep step) {
    shared_->video_frames_dropped += step.frames_dropped;
    for (auto& frame : step.frames) shared_->push_video(std::move(frame));
  }

  // arm_timer() keeps one timer at the assembler's deadline. Called with mutex_ held.
  void arm_timer() {
    const std::optional<base::Instant> due = assembler_.poll_timeout();
    // An unchanged deadline keeps its timer, which spares a cancel and a post on most packets; two
    // empty values also match.
    if (due == armed_) return;
    if (timer_) timer_->cancel();
    timer_.reset();
    armed_ = due;
    if (!due) return;
    // A deadline already past gives a zero delay, not a negative one.
    const auto delay = std::max<base::Duration>(*due - now_(), base::Duration::zero());
    // The timer holds the receiver only as long as it is pending; a cancelled one never runs it.
    timer_ = executor_.post_after(delay, [self = shared_from_this()] { self->on_timer(); });
  }

  void stop() {
    std::lock_guard lock(mutex_);
    if (timer_) timer_->cancel();
    timer_.reset();
    armed_.reset();
  }

  Executor& executor_;
  NowFn now_;
  std::shared_ptr<TransportShared> shared_;
  // Loaded for each packet, so an id stored after the receiver started applies from the next
  // packet on.
  std::shared_ptr<std::atomic<std::uint8_t>> ext_id_;
  std::shared_ptr<RemoteTrack> track_;
  // The packet callbacks come one at a time; the timer may fire on another worker meanwhile.
  std::mutex mutex_;
  FrameAssembler assembler_;               // guarded by mutex_
  std::shared_ptr<TimerHandle> timer_;     // guarded by mutex_
  std::optional<base::Instant> armed_;     // guarded by mutex_
};

// Holds emulated packets until they are due. pump() runs when the handoff wakes it and when its
// own timer fires, possibly on two workers at once, so a whole pass is made under mutex_.
class EmulationDelivery : public std::enable_shared_from_this<EmulationDelivery> {
 public:
  EmulationDelivery(Executor& executor, NowFn now, std::shared_ptr<LinkEmulation> emulation,
                    std::shared_ptr<VideoTrackState> video, std::shared_ptr<TransportShared> shared)
      : executor_(executor),
        now_(std::move(now)),
        emulation_(std::move(emulation)),
        video_(std::move(video)),
        shared_(std::move(shared)),
        pending_(emulation_->counters) {}

  void pump() {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    // Closing abandons the packets still held, unlike a closed handoff below, which writes them
    // all.
    if (shared_->is_closing()) {
      stop_locked();
      return;
    }
    std::optional<EmulatedPacket> item;
    base::RecvOutcome outcome;
    while ((outcome = emulation_->handoff.try_recv(item)) == base::RecvOutcome::Item) {
      pending_.accept(std::move(*item));
      item.reset();
    }
    // Nothing more can come, so what is held goes out now, without waiting for its due time.
    if (outcome == base::RecvOutcome::Closed) {
      while (auto packet = pending_.pop_any()) write(std::move(*packet));
      stop_locked();
      return;
    }
    // One reading serves both the packets released and the next delay: at 100 ms, a packet due at
    // 130 ms stays and sets the timer to 30 ms.
    const base::Instant now = now_();
    while (auto packet = pending_.pop_due(now)) write(std::move(*packet));
    if (auto due = pending_.next_due()) {
      if (timer_) timer_->cancel();
      const auto delay = std::max<base::Duration>(*due - now, base::Duration::zero());
      timer_ = executor_.post_after(delay, [self = shared_from_this()] { self->pump(); });
    }
  }

 private:
  void stop_locked() {
    stopped_ = true;
    if (timer_) timer_->cancel();
    // The waker holds this object, which holds the emulation that holds the waker. Clearing it
    // breaks that cycle; otherwise none of them would be freed.
    emulation_->handoff.set_waker({});
  }

  void write(EmulatedPacket packet) {
    std::vector<OutgoingRtp> one;
    one.push_back(OutgoingRtp{std::move(packet.packet), frame_id_extension(packet.frame_id)});
    // The callback holds the counters' owners and not this object, so a late write does not
    // prolong its life.
    video_->track->write_rtp(std::move(one), [shared = shared_, emulation = emulation_](WriteOutcome outcome) {
      shared->rtp_packets_sent += outcome.written;
      ++emulation->counters.delivered;
    });
  }

  Executor& executor_;
  NowFn now_;
  std::shared_ptr<LinkEmulation> emulation_;
  std::shared_ptr<VideoTrackState> video_;
  std::shared_ptr<TransportShared> shared_;
  std::mutex mutex_;
  // Must stay declared after emulation_: its initialiser reads emulation_->counters, and members
  // are built in declaration order.
  DeliveryQueue pending_;                    // guarded by mutex_
  std::shared_ptr<TimerHandle> timer_;       // guarded by mutex_
  bool stopped_ = false;                     // guarded by mutex_
};

}  // namespace

// Hands the whole frame to the track in one write, with the marker on the last packet: of three
// payloads, index 2. `done` is called unchecked, so it must not be empty.
void send_frame(const std::shared_ptr<VideoTrackState>& video, PacketizedFrame frame,
                const std::shared_ptr<TransportShared>& shared, Callback<base::Status> done) {
  std::vector<OutgoingRtp> packets;
  packets.reserve(frame.payloads.size());
  const std::size_t n = frame.payloads.size();
  for (std::size_t i = 0; i < n; ++i) {
    packets.push_back(OutgoingRtp{video_packet(*video, std::move(frame.payloads[i]), frame.timestamp, i + 1 == n),
                                  frame_id_extension(frame.frame_id)});
  }
  video->track->write_rtp(std::move(packets), [shared, done = std::move(done)](WriteOutcome outcome) {
    // Added before the status is looked at: packets written ahead of a failure count, though their
    // frame does not.
    shared->rtp_packets_sent += outcome.written;
    if (!outcome.status.ok()) {
      done(outcome.status.error().with_context("write_rtp"));
      return;
    }
    ++shared->video_frames_sent;
    done({});
  });
}

// Uses none of the sender's guarded state, so the work on a large frame is done without the lock.
base::Result<PacketizedFrame> VideoSender::packetize(const node::OutgoingVideoFrame& frame) {
  auto payloads = h264_packetize(frame.data, kMaxRtpPayload);
  if (!payloads.ok()) return base::invalid_input("h264 packetization failed: " + payloads.error().message);
  return PacketizedFrame{std::move(payloads).value(), rtp_timestamp_90khz(frame.timestamp_ns), frame.frame_id};
}

void VideoSender::set_video(std::shared_ptr<VideoTrackState> video) {
  std::lock_guard lock(mutex_);
  video_ = std::move(video);
}

bool VideoSender::has_video() {
  std::lock_guard lock(mutex_);
  return video_ != nullptr;
}

// Only refuses later frames; writes already handed to the track are not recalled.
void VideoSender::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

// The lock is held from numbering the packets to handing them over, so that two callers cannot
// interleave their frames. When an error is returned, `done` is not called.
base::Status VideoSender::send_packets(PacketizedFrame frame, Callback<base::Status> done) {
  std::lock_guard lock(mutex_);
  if (closed_) return base::state_error("send_video: transport is closing");
  if (!video_) return base::state_error("video track not established (host role only)");
  // Here `done` runs before the return, with mutex_ held, and reports success whatever the
  // emulator lost.
  if (emulation_) {
    emulate_frame(*emulation_, *video_, frame, now_(), *shared_);
    if (done) done({});
    return {};
  }
  // Counted until the write comes back (or is dropped with a driver that stopped).
  std::uint64_t bytes = 0;
  // Payload bytes only, without RTP headers and extensions.
  for (const auto& payload : frame.payloads) bytes += payload.size();
  const auto packets = static_cast<std::uint32_t>(frame.payloads.size());
  in_flight_->bytes += bytes;
  in_flight_->packets += packets;
  // Takes the counts off in its destructor, so they are returned whether the callback ran or was
  // destroyed unused. Payloads of 1200, 1200 and 300 bytes add 2700 bytes and 3 packets, and the
  // same is subtracted once.
  struct Uncount {
    Uncount(std::shared_ptr<InFlight> in, std::uint64_t b, std::uint32_t p)
        : in_flight(std::move(in)), bytes(b), packets(p) {}
    Uncount(const Uncount&) = delete;
    Uncount& operator=(const Uncount&) = delete;
    ~Uncount() {
      in_flight->bytes -= bytes;
      in_flight->packets -= packets;
    }
    std::shared_ptr<InFlight> in_flight;
    std::uint64_t bytes;
    std::uint32_t packets;
  };
  // Shared, so that copies of the callback still subtract only once, when the last one goes.
  auto uncount = std::make_shared<Uncount>(in_flight_, bytes, packets);
  send_frame(video_, std::move(frame), shared_, [uncount, done = std::move(done)](base::Status sent) {
    if (done) done(std::move(sent));
  });
  return {};
}

// Adds what the gauge has queued to what is still in flight. The atomics are read one by one, so
// the figures may be moments apart; without a gauge there is no answer.
std::optional<node::SendBacklog> VideoSender::send_backlog() {
  if (!gauge_) return std::nullopt;
  return node::SendBacklog{gauge_->queued_bytes.load() + in_flight_->bytes.load(),
                           gauge_->queued_packets.load() + in_flight_->packets.load(), gauge_->rate_bps.load()};
}

// Packetizing and state errors go back to the caller; a write that fails later can only be logged.
base::Status VideoSender::send(node::OutgoingVideoFrame frame) {
  ORV_ASSIGN_OR_RETURN(PacketizedFrame packets, packetize(frame));
  return send_packets(std::move(packets), [](base::Status sent) {
    if (!sent.ok()) base::diag("[transport] ", "send_video: " + sent.error().message);
  });
}

void start_video_receive(Executor& executor, NowFn now, const std::shared_ptr<TransportShared>& shared,
                         const std::shared_ptr<std::atomic<std::uint8_t>>& frame_id_ext_id,
                         std::shared_ptr<RemoteTrack> track) {
  auto receiver = std::make_shared<VideoReceiver>(executor, std::move(now), shared, frame_id_ext_id, std::move(track));
  // The first read is made on the executor, not on the caller's thread.
  executor.post([receiver] { receiver->next(); });
}

void emulate_frame(LinkEmulation& emulation, VideoTrackState& video, const PacketizedFrame& frame,
                   base::Instant now, TransportShared& shared) {
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  std::uint64_t lost = 0;
  {
    // Held for the whole frame, so that its packets are admitted and queued in sequence without
    // another frame's between them.
    auto emulator = emulation.emulator.lock();
    const std::size_t n = frame.payloads.size();
    for (std::size_t i = 0; i < n; ++i) {
      rtc::rtp::Packet packet = video_packet(video, frame.payloads[i], frame.timestamp, i + 1 == n);
      const auto delay = emulator->admit(now_ms);
      if (!delay) {
        ++lost;
        continue;
      }
      const base::Instant due = now + std::chrono::milliseconds(*delay);
      // A handoff that does not take the packet counts as a loss; the sender never waits for room.
      if (emulation.handoff.try_send(EmulatedPacket{std::move(packet), frame.frame_id, due}) != base::SendOutcome::Sent) {
        ++lost;
      }
    }
  }
  emulation.counters.dropped += lost;
  // The frame counts as sent even when some or all of its packets were lost, as a sender on a real
  // link would see it.
  ++shared.video_frames_sent;
}

void start_emulation_delivery(Executor& executor, NowFn now, std::shared_ptr<LinkEmulation> emulation,
                              std::shared_ptr<VideoTrackState> video, std::shared_ptr<TransportShared> shared) {
  auto delivery =
      std::make_shared<EmulationDelivery>(executor, std::move(now), emulation, std::move(video), std::move(shared));
  // Waking posts a task, so pump() does not run inside the sender's call. The executor is captured
  // by reference and must outlive the waker.
  emulation->handoff.set_waker([&executor, delivery] { executor.post([delivery] { delivery->pump(); }); });
  // Picks up packets queued before the waker was installed.
  executor.post([delivery] { delivery->pump(); });
}

}  // namespace transport
