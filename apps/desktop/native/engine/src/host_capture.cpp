// Thread "capture" of the host pipeline, the pipeline's spawner and its stop.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/favour.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "host_pipeline.hpp"
#include "media_pacing/frame_pacer.hpp"

namespace engine {

// The first reason is kept, since later failures are often only its consequences. It is stored
// before `died` is set, so a thread that sees the flag also finds the reason.
void HostControl::set_fatal(const std::string& reason) {
  {
    auto r = fatal_reason_.lock();
    if (!r->has_value()) *r = reason;
  }
  died.store(true);
}

// None while a requested switch is still open or before a capturer has been hooked. The answer is
// the capturer's own identifier, which can differ from the one asked for, as after the fallback to
// "primary" in on_display_changed.
std::optional<std::string> HostControl::settled_monitor() {
  if (want_monitor() != active_monitor()) return std::nullopt;
  std::string captured = captured_monitor();
  if (captured.empty()) return std::nullopt;
  return captured;
}

void interruptible_sleep(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false, so a spurious wakeup does not end the wait; only the duration or a
  // stop request does. Nobody else knows this condition variable.
  cv.wait_for(lock, stop, duration, [] { return false; });
}

media::EncoderConfig encoder_config_for(const StreamParams& p, PictureSize screen) {
  media::EncoderConfig c;
  const PictureSize size = fit_picture(screen, {p.width, p.height});
  c.width = size.width;
  c.height = size.height;
  c.fps = p.fps;
  // Widened to 64 bits before multiplying: 20000 kbps gives 20000000, while 5000000 kbps would
  // overflow 32 bits and is capped at 4294967295 instead. The key frame distance below is treated
  // likewise; 60 frames per second give 120.
  const std::uint64_t bps = std::uint64_t{p.bitrate_kbps} * 1000;
  c.bitrate_bps = static_cast<std::uint32_t>(std::min<std::uint64_t>(bps, 0xFFFFFFFFull));
  // A key frame every two seconds of frames, besides the first one and those the controller asks for
  // (after a loss the transport could not repair, a gap or a decoding error): a picture that went
  // wrong unnoticed mends itself within that time.
  c.gop_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{p.fps} * 2, 0xFFFFFFFFull));
  return c;
}

namespace {

const char* const kHost = "[host] ";

std::string size_text(const ScreenCapturer& c) {
  const auto [w, h] = c.output_size();
  return "(" + std::to_string(w) + ", " + std::to_string(h) + ")";
}

// Only these two kinds end the pipeline after a failed reinit. With others the loop goes on, and
// the next capture meets the error again.
bool is_fatal_reinit(const media::CaptureError& e) {
  return e.kind == media::CaptureErrorKind::ConnectionLost || e.kind == media::CaptureErrorKind::CaptureDead;
}

// Owns the capturer and runs on the capture thread. Its steps return false when the pipeline must
// end, and run then closes the frame queue on every way out, so the encoder's side learns that no
// more frames come. Fatal reasons are left in HostControl before false is returned.
class CaptureLoop {
 public:
  // The references stay valid while the thread runs: its lambda holds the shared parts.
  CaptureLoop(HostPipelineInputs& in, HostControl& control, HostStats& stats, node::BoundedQueue<RawFrame>& queue,
              node::LatestSlot<protocol::CursorMessage>& cursor, std::atomic<bool>& stop_flag, std::stop_token stop)
      : in_(in), control_(control), stats_(stats), queue_(queue), cursor_(cursor), stop_flag_(stop_flag),
        stop_(std::move(stop)) {}

  void run() {
    if (!open_first()) {
      // finish() cannot be used here, as it looks into capturer_, which is still null when opening
      // failed.
      queue_.close();
      return;
    }
    base::diag(kHost, "capture: " + capturer_->monitor_id() + " at " + size_text(*capturer_));
    const auto [width, height] = capturer_->output_size();
    // Both sizes travel in one atomic value, so a reader cannot get the width of one picture with
    // the height of another: the width is in the upper 32 bits, the height in the lower. It is
    // stored before capturer_open, so whoever sees that flag finds the size.
    control_.capture_size.store(std::uint64_t{width} << 32 | height);
    control_.capturer_open.store(true);
    if (in_.standby && !stand_by()) {
      finish();
      return;
    }
    node::FramePacer pacer(in_.params.fps);
    pacer.reset();
    while (!stop_flag_.load() && !stop_.stop_requested()) {
      apply_fps_cap(pacer);
      pacer.wait();
      // Runs before the capture, so a frame taken in this turn already comes from the monitor
      // asked for.
      if (!switch_monitor_if_asked()) break;
      if (!capture_once(pacer)) break;
    }
    finish();
  }

 private:
  bool stopped() const { return stop_flag_.load() || stop_.stop_requested(); }

  void finish() {
    // A dead capturer is not put back into the pool, where the next pipeline would pick it up.
    if (!capturer_->dead()) {
      put_back(in_.pools->capture, std::move(capturer_));
    }
    queue_.close();
  }

  // stand_by(): the standby's first frame, taken once the encoder is ready (so that it is new when
  // encoded), then the wait for `go`. False when the pipeline must end first.
  bool stand_by() {
    // The time one frame may take, in whole milliseconds: 60 frames per second give 16. A rate of
    // 0 counts as 1, which avoids a division by zero and gives 1000.
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(in_.params.fps, 1)));
    while (!control_.encoder_ready.load()) {
      // `died` is watched as well, because a pipeline that failed may never report its encoder
      // ready.
      if (stopped() || control_.died.load()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::uint64_t before = stats_.frames_captured.load();
    // Timeouts and pointer-only results do not raise frames_captured, so this goes on until a real
    // image was handed on. `go` ends it too, since the main loop then captures anyway.
    while (stats_.frames_captured.load() == before && !control_.go.load()) {
      if (stopped()) return false;
      if (!capture_next(interval)) return false;
    }
    // Nothing is captured in this wait; the first frame is already on its way to the encoder.
    while (!control_.go.load()) {
      if (stopped()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // hook(): a capturer that is now the one in use: its clock, and the monitor it captures.
  void hook(ScreenCapturer& c) {
    // The hook holds its own copy of the clock, as a capturer that goes back to the pool outlives
    // this loop and its inputs.
    c.set_hook([clock = in_.clock] { return clock->now_ns(); });
    control_.set_captured_monitor(c.monitor_id());
  }

  bool open_first() {
    // The pool stays locked until this method returns, also while a new capturer is being opened.
    auto pool = in_.pools->capture.lock();
    const std::string wanted = control_.active_monitor();
    // A pooled capturer serves only when it captures the monitor asked for, and never a standby: a
    // capturer of its own gives its first image at once, whatever the screen does.
    if (in_.standby) return open_own(wanted);
    // The wanted name is resolved first because it may be a general one such as "primary", while a
    // capturer reports the monitor it really captures. One that captures another monitor is
    // released before its replacement is opened.
    if (*pool && (*pool)->monitor_id() != resolve_monitor(*in_.platform, wanted)) {
      (*pool)->release();
      pool->reset();
    }
    if (!*pool) return open_own(wanted);
    capturer_ = std::move(*pool);
    hook(*capturer_);
    return true;
  }

  bool open_own(const std::string& wanted) {
    auto opened = in_.platform->open_capturer(in_.device, wanted);
    if (!opened.ok()) {
      const std::string text = opened.error().to_string();
      base::diag(kHost, "capture init failed: " + text);
      control_.set_fatal("capture init failed: " + text);
      return false;
    }
    capturer_ = std::move(opened).value();
    hook(*capturer_);
    return true;
  }

  void apply_fps_cap(node::FramePacer& pacer) {
    // Taking the wish out makes each one count once; a later wish that arrives before this turn
    // replaces an earlier one.
    std::optional<std::uint32_t> wanted = std::exchange(*control_.want_fps.lock(), std::nullopt);
    if (!wanted) return;
    const double seconds = std::chrono::duration<double>(pacer.interval()).count();
    // The pacer knows only its interval, so the current rate is derived from it. An interval of
    // about 16.67 ms gives roughly 60, and rounding removes the error of the stored interval, so
    // that a wish for 60 is recognised as no change.
    const double rate = seconds > 0 ? std::round(1.0 / seconds) : 0.0;
    const auto current = static_cast<std::uint32_t>(std::clamp(rate, 0.0, 4294967295.0));
    if (*wanted == current) return;
    base::diag(kHost, "congestion: fps cap " + std::to_string(current) + " -> " + std::to_string(*wanted));
    pacer.set_fps(*wanted);
    stats_.fps_cap_changes.fetch_add(1);
  }

  // False when the pipeline must end.
  bool switch_monitor_if_asked() {
    const std::string want = control_.want_monitor();
    const std::string active = control_.active_monitor();
    if (want == active) return true;
    // Image numbers of two capturers are unrelated. Were the old number kept, a new monitor's
    // frame could seem to follow it and be handed on with only its changed areas.
    last_seq_.reset();
    capturer_->release();
    auto opened = in_.platform->open_capturer(in_.device, want);
    if (opened.ok()) {
      // Hooked before the move, because afterwards `opened` holds a null pointer.
      hook(*opened.value());
      capturer_ = std::move(opened).value();
      control_.set_want_monitor(want);
      control_.set_active_monitor(want);
      // The picture now comes from another monitor, so the encoder is asked for a key frame.
      control_.keyframe_flag.store(true);
      stats_.monitor_switches.fetch_add(1);
      base::diag(kHost, "monitor switched: " + want + " at " + size_text(*capturer_));
      return true;
    }
    base::diag(kHost, "monitor switch to " + want + " failed: " + opened.error().to_string());
    // Withdrawing the wish keeps the loop from trying the same failed switch at every turn. The
    // old capturer was released above and must be reinitialised before it can go on.
    control_.set_want_monitor(active);
    auto again = capturer_->reinit();
    if (!again.ok() && is_fatal_reinit(again.error())) {
      control_.set_fatal("capture dead: " + again.error().to_string());
      return false;
    }
    return true;
  }

  // classify_capture_error decides from the error and the number of attempts so far whether to
  // wait and go on or to give up. The sleep gets the stop token, so that a stop need not wait out
  // the backoff.
  bool retry_or_give_up(const media::CaptureError& error, const std::string& log_prefix, const std::string& fatal_prefix) {
    const media::ReinitDecision decision = media::classify_capture_error(error, attempts_);
    if (const auto* give_up = std::get_if<media::ReinitGiveUp>(&decision)) {
      const std::string message = fatal_prefix + give_up->message;
      base::diag(kHost, message);
      control_.set_fatal(message);
      return false;
    }
    const auto& retry = std::get<media::ReinitRetry>(decision);
    base::diag(kHost, log_prefix + error.to_string());
    in_.sleep(retry.backoff, stop_);
    attempts_ += 1;
    return true;
  }

  bool on_display_changed(const media::CaptureError& error) {
    stats_.capture_reinits.fetch_add(1);
    stats_.display_changes.fetch_add(1);
    control_.display_changed.store(true);
    base::diag(kHost, "display changed: " + error.text);
    capturer_->release();
    auto opened = in_.platform->open_capturer(in_.device, control_.active_monitor());
    // The active monitor may be gone after the change, so the primary one is tried next.
    // active_monitor keeps its value; hook records which monitor is really captured.
    if (!opened.ok()) opened = in_.platform->open_capturer(in_.device, "primary");
    if (opened.ok()) {
      hook(*opened.value());
      capturer_ = std::move(opened).value();
      control_.keyframe_flag.store(true);
      attempts_ = 0;
      return true;
    }
    return retry_or_give_up(opened.error(), "capture reopen failed: ", "display change unrecoverable: ");
  }

  bool capture_once(node::FramePacer& pacer) {
    return capture_next(std::chrono::duration_cast<std::chrono::milliseconds>(pacer.interval()));
  }

  // capture_next(): one frame (or none within `timeout`) handed on, or its error handled; false when
  // the pipeline must end.
  bool capture_next(std::chrono::milliseconds timeout) {
    auto result = capturer_->next_frame(std::min(timeout, std::chrono::milliseconds(0xFFFFFFFFll)));
    if (result.ok()) {
      // Nothing new within the timeout is a normal result. It leaves attempts_ as it is, so only a
      // delivered frame or pointer update clears the count of failures.
      if (!result.value()) return true;
      media::CapturedFrame& frame = *result.value();
      // Cursor news can come with an image or alone. The kind is looked at before the message is
      // moved into the slot.
      if (frame.cursor) {
        if (frame.cursor->get_if<protocol::CursorMessage::Position>()) stats_.cursor_positions.fetch_add(1);
        cursor_.put(std::move(*frame.cursor));
      }
      // Without a new image nothing is handed on, and last_seq_ still names the image sent before.
      if (frame.pointer_only) {
        stats_.repeat_frames.fetch_add(1);
      } else {
        stats_.frames_captured.fetch_add(1);
        hand_on(frame);
      }
      attempts_ = 0;
      return true;
    }
    last_seq_.reset();  // whatever the capturer does next, its next image is not compared with the last
    const media::CaptureError& error = result.error();
    using K = media::CaptureErrorKind;
    switch (error.kind) {
      // Losing the capture does not use up attempts_: after a pause of 100 ms the capturer is
      // reinitialised, as often as it takes, unless the failure is one of the fatal kinds.
      case K::CaptureLost: {
        stats_.capture_reinits.fetch_add(1);
        in_.sleep(std::chrono::milliseconds(100), stop_);
        auto again = capturer_->reinit();
        if (!again.ok()) {
          base::diag(kHost, "capture reinit failed: " + again.error().to_string());
          if (is_fatal_reinit(again.error())) {
            control_.set_fatal("capture dead: " + again.error().to_string());
            return false;
          }
        }
        return true;
      }
      case K::ConnectionLost:
        base::diag(kHost, "capture CONNECTION LOST: " + error.text);
        stats_.device_lost.fetch_add(1);
        control_.set_fatal("capture connection lost: " + error.text);
        return false;
      case K::AccessDenied:
        base::diag(kHost, "capture denied: " + error.text);
        // Denied access is waited out half a second at a time, without a limit and without
        // touching attempts_.
        in_.sleep(std::chrono::milliseconds(500), stop_);
        return true;
      case K::DisplayChanged:
        return on_display_changed(error);
      default:
        return retry_or_give_up(error, "capture error: ", "capture errors exhausted budget: ");
    }
  }

  // hand_on(): the frame into capture_to_encode, with what changed since the frame handed on before
  // it when this capturer's image follows that frame's and the capturer named the changed areas.
  void hand_on(media::CapturedFrame& frame) {
    // handed_ counts frames handed on, apart from the capturer's own number. A jump in it shows a
    // reader of the queue that a frame in between was replaced.
    RawFrame raw{frame.frame_seq, frame.timestamp_ns, std::move(frame.surface), handed_++};
    const bool follows = last_seq_ && frame.frame_seq == *last_seq_ + 1;
    // With last_seq_ 41, frame 42 follows and may carry its changed areas; frame 44 does not, as
    // what changed in 43 would be missing. An empty list also leaves `changed` unset, so it does
    // not pass for a picture without changes.
    if (follows && !frame.dirty_rects.empty()) {
      raw.changed.emplace();
      raw.changed->reserve(frame.dirty_rects.size());
      for (const media::Rect& r : frame.dirty_rects) {
        // Negative edges become 0. A bare cast would turn -8 into 4294967288.
        auto at = [](std::int32_t v) { return static_cast<std::uint32_t>(std::max(v, 0)); };
        raw.changed->push_back({at(r.left), at(r.top), at(r.right), at(r.bottom)});
      }
    }
    last_seq_ = frame.frame_seq;
    (void)queue_.push(std::move(raw));
  }

  HostPipelineInputs& in_;
  HostControl& control_;
  HostStats& stats_;
  node::BoundedQueue<RawFrame>& queue_;
  node::LatestSlot<protocol::CursorMessage>& cursor_;
  std::atomic<bool>& stop_flag_;
  std::stop_token stop_;
  std::unique_ptr<ScreenCapturer> capturer_;
  // Failures since the last delivered result or successful reopening.
  std::uint32_t attempts_ = 0;
  std::uint64_t handed_ = 0;               // frames handed on so far
  std::optional<std::uint64_t> last_seq_;  // the capturer's number of the image handed on last
};

}  // namespace

// Everything shared is created before the first thread starts, since both threads copy these parts
// at their start. `go` is already set for a normal pipeline; a standby waits for it in stand_by.
std::unique_ptr<HostPipeline> spawn_capture_threads(HostPipelineInputs inputs) {
  auto p = std::make_unique<HostPipeline>();
  p->control = std::make_shared<HostControl>(inputs.monitor_id);
  p->control->go.store(!inputs.standby);
  // Room for one frame, and a new one replaces it: when the encoder is slower than the screen, it
  // gets the latest picture instead of a growing delay.
  p->capture_to_encode = std::make_shared<node::BoundedQueue<RawFrame>>(
      node::QueueName::CaptureToEncode, 1, node::FullPolicy::ReplaceOldest, inputs.clock, inputs.make_sink(),
      inputs.session);
  p->encode_to_send = std::make_shared<node::BoundedQueue<EncodedVideo>>(
      node::QueueName::EncodeToSend, kEncodeToSendCapacity, node::FullPolicy::ReplaceOldest, inputs.clock, inputs.make_sink(),
      inputs.session);
  p->cursor_slot = std::make_shared<node::LatestSlot<protocol::CursorMessage>>();
  p->stop = std::make_shared<std::atomic<bool>>(false);
  p->stats = std::make_shared<HostStats>();
  p->encoder_description = std::make_shared<base::Guarded<std::optional<std::string>>>("describe");

  const media::EncoderConfig config =
      encoder_config_for(inputs.params, monitor_size(*inputs.platform, inputs.monitor_id));
  // Each thread holds its own copy of the shared parts (the threads themselves are not copied).
  const HostLinks& links = *p;
  p->capture = base::spawn_named("capture", [inputs, links](std::stop_token stop) mutable {
    base::favour_current_thread();
    CaptureLoop(inputs, *links.control, *links.stats, *links.capture_to_encode, *links.cursor_slot, *links.stop,
                std::move(stop))
        .run();
  });
  // This thread takes no stop token, so signal_stop reaches it through the shared flag and the
  // closed queues.
  p->encode = base::spawn_named("encode", [inputs, links, config] {
    base::favour_current_thread();
    host_encode_loop(inputs, links, config);
  });
  return p;
}

// The flag ends the loops, the stop request also wakes a sleeping capture thread, and closing the
// queues tells both ends that nothing more will pass.
void HostPipeline::signal_stop() {
  stop->store(true);
  capture.request_stop();
  capture_to_encode->close();
  encode_to_send->close();
}

// Both threads are signalled before either is joined, so they wind down side by side. The joinable
// checks allow a second call.
void HostPipeline::stop_and_join() {
  signal_stop();
  if (capture.joinable()) capture.join();
  if (encode.joinable()) encode.join();
}

}  // namespace engine
