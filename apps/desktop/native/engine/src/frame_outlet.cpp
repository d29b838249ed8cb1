/*
 * Passes encoded frames to the transport's outlet or keeps them queued, with one mutex held over
 * every choice and send. An encode thread enters through deliver, which sends only if its queue is
 * the running one and an outlet is attached. The engine thread changes these two conditions
 * through attach and run, and empties queues through run and drain. All sends end in send_locked,
 * which records the frame's timing once the link has accepted it.
 */
#include "frame_outlet.hpp"

#include <chrono>

#include "base/log.hpp"
#include "engine_context.hpp"

namespace engine {

void FrameOutlet::deliver(EncodeToSend& queue, EncodedVideo frame) {
  std::lock_guard lock(mutex_);
  if (outlet_ && running_ == &queue) {
    // The empty function is never called: the lock keeps outlet_ set, so send_locked takes the
    // outlet.
    drain_locked(queue, {});  // what waited for the engine thread leaves first
    send_locked(std::move(frame), {});
    return;
  }
  (void)queue.push(std::move(frame));
}

std::optional<std::uint64_t> FrameOutlet::send_wait_us(const EncodeToSend& queue) {
  std::lock_guard lock(mutex_);
  if (!outlet_ || running_ != &queue) return std::nullopt;
  const std::optional<node::SendBacklog> backlog = outlet_->send_backlog();
  if (!backlog) return std::nullopt;
  return engine::send_wait_us(*backlog);
}

void FrameOutlet::attach(std::shared_ptr<node::VideoOutlet> outlet) {
  std::lock_guard lock(mutex_);
  outlet_ = std::move(outlet);
}

void FrameOutlet::run(EncodeToSend* queue, const SendVideo& send_video) {
  std::lock_guard lock(mutex_);
  if (queue) drain_locked(*queue, send_video);
  running_ = queue;
}

void FrameOutlet::drain(EncodeToSend& queue, const SendVideo& send_video) {
  std::lock_guard lock(mutex_);
  drain_locked(queue, send_video);
}

void FrameOutlet::drain_locked(EncodeToSend& queue, const SendVideo& send_video) {
  while (auto frame = queue.pop_timeout(std::chrono::milliseconds(0))) send_locked(std::move(*frame), send_video);
}

void FrameOutlet::send_locked(EncodedVideo frame, const SendVideo& send_video) {
  // Only the data is moved out; the frame's numbers and times are still read below.
  node::OutgoingVideoFrame out{std::move(frame.data), frame.frame_id, frame.timestamp_ns, frame.keyframe};
  const base::Status sent = outlet_ ? outlet_->send(std::move(out)) : send_video(std::move(out));
  // A refused frame is dropped and gets no timing record.
  if (!sent.ok()) {
    base::diag(kEngine, "send_video: " + sent.error().message);
    return;
  }
  node::FrameTiming t;
  t.session_id = session_->get();
  t.origin = node::MetricsOrigin::Host;
  t.frame_id = frame.frame_id;
  t.capture_ns = frame.capture_ns;
  t.encode_submit_ns = frame.encode_submit_ns;
  t.encode_done_ns = frame.encode_done_ns;
  t.send_ns = clock_->now_ns();
  sink_->record(std::move(t));
}

}  // namespace engine
