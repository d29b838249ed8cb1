// FrameOutlet: where the host's encoded frames leave for the link. The running pipeline's encode
// thread hands each frame to the transport's video outlet itself, as soon as it is encoded, so that it
// waits neither for the engine thread's turn nor for the peer connection; where the transport has no
// outlet, or for a standby pipeline that does not run yet, the frame waits in the pipeline's
// encode-to-send queue and the engine thread sends it. One lock orders both ways: frames leave in the
// order they were encoded (what waited in a queue first), and a pipeline that was replaced or stopped
// sends nothing more. Each frame that leaves is recorded (frame_timing, with the time the transport
// took it as its send time).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "host_pipeline.hpp"
#include "session_metrics/bounded_queue.hpp"
#include "session_metrics/metrics_clock.hpp"
#include "session_metrics/record_sink.hpp"
#include "session_metrics/session_slot.hpp"
#include "session_runtime/session_transport.hpp"

namespace engine {

using EncodeToSend = node::BoundedQueue<EncodedVideo>;
// The engine thread's own way to the link (the session node's send_video).
using SendVideo = std::function<base::Status(node::OutgoingVideoFrame)>;

class FrameOutlet {
 public:
  FrameOutlet(std::unique_ptr<node::RecordSink> sink, node::SharedSessionSlot session, node::SharedMetricsClock clock)
      : sink_(std::move(sink)), session_(std::move(session)), clock_(std::move(clock)) {}

  // deliver() (an encode thread): the frame of the pipeline whose queue is `queue` leaves at once when
  // that pipeline runs and an outlet is attached; otherwise it waits in `queue`.
  void deliver(EncodeToSend& queue, EncodedVideo frame);
  // send_wait_us() (an encode thread): how long what waits for the link takes to leave, as the
  // attached outlet says it now, when the pipeline of `queue` runs; none otherwise.
  std::optional<std::uint64_t> send_wait_us(const EncodeToSend& queue);

  // The engine thread's side.
  // attach(): the transport's outlet from now on (none: the engine thread sends every frame).
  void attach(std::shared_ptr<node::VideoOutlet> outlet);
  // run(): the pipeline of `queue` runs from now on (none: no pipeline); what waits in its queue leaves
  // first, through the outlet or else through `send_video`.
  void run(EncodeToSend* queue, const SendVideo& send_video);
  // drain(): the frames waiting in `queue` leave, through the outlet or else through `send_video`.
  void drain(EncodeToSend& queue, const SendVideo& send_video);

 private:
  // Both with mutex_ held.
  void drain_locked(EncodeToSend& queue, const SendVideo& send_video);
  void send_locked(EncodedVideo frame, const SendVideo& send_video);

  std::mutex mutex_;
  std::shared_ptr<node::VideoOutlet> outlet_;  // guarded by mutex_
  EncodeToSend* running_ = nullptr;            // guarded by mutex_
  std::unique_ptr<node::RecordSink> sink_;     // guarded by mutex_
  node::SharedSessionSlot session_;
  node::SharedMetricsClock clock_;
};

}  // namespace engine
