// The video track's tasks: sending one encoded frame as RTP packets (directly, or through the link
// emulation), the emulation's delivery task, and the controller's receive task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bounded_channel.hpp"
#include "base/named_mutex.hpp"
#include "executor.hpp"
#include "link_emulation.hpp"
#include "session_runtime/session_transport.hpp"
#include "peer_handle.hpp"
#include "transport_shared.hpp"
#include "video_framing.hpp"

namespace rtc::interceptor {
struct PacerGauge;
}

namespace transport {

// The host's video sender, made when the answer is composed.
struct VideoTrackState {
  std::shared_ptr<LocalVideoTrack> track;
  VideoStreamParams params;
  std::atomic<std::uint16_t> next_sequence{0};  // runs across frames from 0, wrapping
};

// One frame ready to leave: its payloads, RTP timestamp and id.
struct PacketizedFrame {
  std::vector<base::Bytes> payloads;
  std::uint32_t timestamp = 0;
  std::uint64_t frame_id = 0;
};

// send_frame() writes the frame's packets on the track in order (numbered from the track's counter,
// all of them taken up front), counts the packets written and the frame, and reports "write_rtp: ..."
// for the first failed write.
void send_frame(const std::shared_ptr<VideoTrackState>& video, PacketizedFrame frame,
                const std::shared_ptr<TransportShared>& shared, Callback<base::Status> done);

// start_video_receive() runs the receive task of one remote track until the track ends or the
// transport closes: whole access units go to the received-video queue.
void start_video_receive(Executor& executor, NowFn now, const std::shared_ptr<TransportShared>& shared,
                         const std::shared_ptr<std::atomic<std::uint8_t>>& frame_id_ext_id,
                         std::shared_ptr<RemoteTrack> track);

// The link emulation of a transport: the emulator under "netem", the hand-off channel to the delivery
// task and the delivery counters.
struct LinkEmulation {
  LinkEmulation(LinkEmulationSettings settings, std::uint64_t seed)
      : emulator("netem", settings, seed), handoff(kEmulationChannelCapacity) {}
  base::Guarded<LinkEmulator> emulator;
  base::BoundedChannel<EmulatedPacket> handoff;
  EmulationCounters counters;
  std::atomic<bool> task_started{false};
};

// VideoSender: the host's one way onto its video track, for send_video on the engine thread and for the
// video outlet on any other. The track comes with the answer; a frame before it is refused, as is
// every frame once the transport closes. Each frame's packets are numbered and handed to the track
// (or the link emulation) under one lock, so frames leave in the order they were sent, whichever
// thread sent them, and none reaches the track after close().
class VideoSender final : public node::VideoOutlet {
 public:
  // `gauge` is the pacer's, with the congestion stack (none: no backlog is known).
  VideoSender(std::shared_ptr<TransportShared> shared, std::shared_ptr<LinkEmulation> emulation, NowFn now,
              std::shared_ptr<rtc::interceptor::PacerGauge> gauge)
      : shared_(std::move(shared)), emulation_(std::move(emulation)), now_(std::move(now)), gauge_(std::move(gauge)) {}

  // packetize() is a frame as RTP payloads with its timestamp and id; "h264 packetization failed: ...".
  static base::Result<PacketizedFrame> packetize(const node::OutgoingVideoFrame& frame);

  void set_video(std::shared_ptr<VideoTrackState> video);
  bool has_video();
  // close(): every later frame is refused; returns once a frame being handed over has been.
  void close();
  // send_packets() hands one frame over and returns at once: `done` has the track's outcome (at once,
  // on this thread, through the link emulation, which never waits). Errors: no track, closing.
  base::Status send_packets(PacketizedFrame frame, Callback<base::Status> done);
  // The outlet: a failure after the hand-over is said in the log.
  base::Status send(node::OutgoingVideoFrame frame) override;
  // send_backlog(): the pacer's queue and rate, and the frames handed over that the driver loop has
  // not yet put into the pacer; never waits.
  std::optional<node::SendBacklog> send_backlog() override;

 private:
  std::shared_ptr<TransportShared> shared_;
  std::shared_ptr<LinkEmulation> emulation_;  // none: the frames go to the track
  NowFn now_;
  std::shared_ptr<rtc::interceptor::PacerGauge> gauge_;
  // Bytes and packets handed over whose write has not come back yet.
  struct InFlight {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint32_t> packets{0};
  };
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  std::mutex mutex_;
  std::shared_ptr<VideoTrackState> video_;  // guarded by mutex_
  bool closed_ = false;                     // guarded by mutex_
};

// emulate_frame() passes the frame's packets through the emulator at `now` (never waits): each packet
// that survives is handed to the delivery task with its due time; the lost ones are counted.
void emulate_frame(LinkEmulation& emulation, VideoTrackState& video, const PacketizedFrame& frame,
                   base::Instant now, TransportShared& shared);

// start_emulation_delivery() runs the delivery task: packets leave, with their frame id, when due.
void start_emulation_delivery(Executor& executor, NowFn now, std::shared_ptr<LinkEmulation> emulation,
                              std::shared_ptr<VideoTrackState> video, std::shared_ptr<TransportShared> shared);

}  // namespace transport
