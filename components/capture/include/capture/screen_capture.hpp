// ScreenCapture: captures one monitor into pooled Bgra8 surfaces, with the dirty rectangles and at
// most one cursor message per frame, and recovers from a lost capture of the
// monitor under a back-off policy.
//
// Used by one thread at a time (the host's capture thread); it has no lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "capture/capture_error.hpp"
#include "capture/display_backend.hpp"
#include "capture/pointer_tracker.hpp"
#include "frame_surface/frame_surface.hpp"

namespace media {

struct CapturedFrame {
  std::vector<Rect> dirty_rects;
  bool pointer_only = false;
  std::optional<protocol::CursorMessage> cursor;
  FrameSurface surface;
  std::uint64_t frame_seq = 0;
  std::uint64_t timestamp_ns = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class ScreenCapture;

// capture_open() selects a monitor ("primary" or "": the primary one, else the first; decimal digits:
// that index of the sorted list; anything else: the output of that name) and starts capturing it.
CaptureResult<std::unique_ptr<ScreenCapture>> capture_open(const FrameDevice& device, const std::string& monitor_id,
                                                                std::shared_ptr<DisplayBackend> backend);

class ScreenCapture {
 public:
  using NanosClock = std::function<std::uint64_t()>;
  using MonotonicClock = std::function<base::Instant()>;

  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // next_frame() waits up to `timeout` for a change: a frame, nothing on time-out, or an error.
  CaptureResult<std::optional<CapturedFrame>> next_frame(std::chrono::nanoseconds timeout);
  // reinit() re-creates the stream of the same output under the back-off policy.
  CaptureResult<void> reinit();
  // release() drops the stream, the pool and the last surface; keeps the output and counters.
  void release();
  // set_hook() replaces the clock that stamps frames.
  void set_hook(NanosClock clock) { clock_ = std::move(clock); }
  // set_monotonic_clock() replaces the clock of the back-off schedule (tests).
  void set_monotonic_clock(MonotonicClock clock) { now_ = std::move(clock); }

  const std::string& output_name() const { return output_name_; }
  std::uint32_t failures() const { return failures_; }
  bool dead() const { return dead_reason_.has_value(); }
  std::uint64_t frame_counter() const { return frame_counter_; }

 private:
  friend CaptureResult<std::unique_ptr<ScreenCapture>> capture_open(const FrameDevice&, const std::string&,
                                                                         std::shared_ptr<DisplayBackend>);
  ScreenCapture(FrameDevice device, std::shared_ptr<DisplayBackend> backend, std::string output_name);

  // A pool surface and the parts of the desktop that changed since it was last written.
  struct PoolSlot {
    FrameSurface surface;
    bool stale_all = true;
    std::vector<Rect> stale;
  };
  CaptureResult<std::size_t> take_pool_slot();
  void mark_changed(const std::vector<Rect>* dirty);
  CaptureRect monitor_rect() const;

  FrameDevice device_;
  std::shared_ptr<DisplayBackend> backend_;  // shared with the engine's other capturers
  std::string output_name_;
  std::optional<OutputDesc> output_;
  std::unique_ptr<OutputCapture> stream_;
  std::optional<CaptureMode> desc_;
  base::Instant opened_at_;
  NanosClock clock_;
  MonotonicClock now_;
  std::vector<PoolSlot> pool_;
  std::size_t next_slot_ = 0;
  std::optional<FrameSurface> last_surface_;
  std::uint64_t frame_counter_ = 0;
  PointerTracker tracker_;
  std::uint32_t failures_ = 0;
  std::optional<base::Instant> retry_at_;
  std::optional<CaptureError> last_error_;
  std::optional<std::string> dead_reason_;
};

// Free-function forms of the operations, as the engine calls them.
inline CaptureResult<std::optional<CapturedFrame>> capture_next_frame(ScreenCapture& c,
                                                                     std::chrono::nanoseconds timeout) {
  return c.next_frame(timeout);
}
inline CaptureResult<void> capture_reinit(ScreenCapture& c) { return c.reinit(); }
inline void capture_release(ScreenCapture& c) { c.release(); }
inline void capture_set_hook(ScreenCapture& c, ScreenCapture::NanosClock clock) { c.set_hook(std::move(clock)); }

// enumerate_outputs() lists the outputs, primary first, then by name.
CaptureResult<std::vector<OutputDesc>> enumerate_outputs(DisplayBackend& backend);

}  // namespace media
