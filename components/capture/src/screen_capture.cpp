/*
 * Delivers one monitor's frames by pulling them from a backend stream and either passing on the
 * backend's own surface or copying the changed parts into a small pool. capture_open() picks the
 * output and starts the stream; next_frame() then acquires, reads the pointer and dirty
 * rectangles, copies, and releases the frame before returning. When it reports an error that calls
 * for re-creation, the caller runs reinit(), which replaces the stream or records a back-off. Once
 * reinit() gives up, both calls report CaptureDead from then on.
 */
#include "capture/screen_capture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace media {

namespace {

constexpr std::size_t kPoolSize = 4;

// Primary is judged by position alone, so mirrored outputs at the origin all count as primary.
bool is_primary(const OutputDesc& o) { return o.left == 0 && o.top == 0; }

std::string debug_names(const std::vector<OutputDesc>& outputs) {
  std::string out = "[";
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + outputs[i].name + "\"";
  }
  return out + "]";
}

// Accepts decimal digits with an optional leading plus; anything else, a lone "+" included, yields
// nothing and is then looked up as an output name.
std::optional<std::uint64_t> parse_index(const std::string& id) {
  std::string_view digits = id;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stops before the multiplication could wrap. The huge result fails the caller's range check,
    // so the request ends as an unknown monitor.
    if (value > (UINT64_MAX - 9) / 10) return UINT64_MAX;  // beyond any list
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Enumerates afresh on each call, so the geometry is current and an output that has gone is
// reported as DisplayChanged.
CaptureResult<OutputDesc> find_output(DisplayBackend& backend, const std::string& name) {
  ORV_ASSIGN_OR_RETURN(auto outputs, backend.enumerate_outputs());
  for (auto& o : outputs) {
    if (o.name == name) return o;
  }
  return CaptureError::of(CaptureErrorKind::DisplayChanged, "output " + name + " no longer exists");
}

}  // namespace

CaptureResult<std::vector<OutputDesc>> enumerate_outputs(DisplayBackend& backend) {
  ORV_ASSIGN_OR_RETURN(auto outputs, backend.enumerate_outputs());
  // Indexes given to capture_open() refer to this order. With DP-1 at 1920,0 and HDMI-1 at 0,0 the
  // list is HDMI-1, DP-1, so index 0 is HDMI-1.
  std::stable_sort(outputs.begin(), outputs.end(), [](const OutputDesc& a, const OutputDesc& b) {
    if (is_primary(a) != is_primary(b)) return is_primary(a);
    return a.name < b.name;
  });
  return outputs;
}

CaptureResult<std::unique_ptr<ScreenCapture>> capture_open(const FrameDevice& device, const std::string& monitor_id,
                                                                std::shared_ptr<DisplayBackend> backend) {
  ORV_ASSIGN_OR_RETURN(auto outputs, enumerate_outputs(*backend));
  // Points into `outputs`, which must stay alive and unmodified until the name has been used.
  const OutputDesc* picked = nullptr;
  if (monitor_id == "primary" || monitor_id.empty()) {
    for (const auto& o : outputs) {
      if (is_primary(o)) {
        picked = &o;
        break;
      }
    }
    if (picked == nullptr && !outputs.empty()) picked = &outputs.front();
  } else if (auto index = parse_index(monitor_id)) {
    if (*index < outputs.size()) picked = &outputs[*index];
  } else {
    for (const auto& o : outputs) {
      if (o.name == monitor_id) {
        picked = &o;
        break;
      }
    }
  }
  if (picked == nullptr) {
    return CaptureError::of(CaptureErrorKind::InvalidState,
                            "monitor " + monitor_id + " not found among " + debug_names(outputs));
  }
  ORV_ASSIGN_OR_RETURN(OutputDesc output, find_output(*backend, picked->name));
  ORV_ASSIGN_OR_RETURN(auto stream, backend->open_output(output.name));
  // The backend is moved only here, after its last use in this function.
  std::unique_ptr<ScreenCapture> capture(new ScreenCapture(device, std::move(backend), output.name));
  capture->desc_ = stream->desc();
  capture->output_ = std::move(output);
  capture->stream_ = std::move(stream);
  return capture;
}

ScreenCapture::ScreenCapture(FrameDevice device, std::shared_ptr<DisplayBackend> backend,
                                       std::string output_name)
    : device_(std::move(device)),
      backend_(std::move(backend)),
      output_name_(std::move(output_name)),
      opened_at_(base::monotonic_now()),
      now_([] { return base::monotonic_now(); }) {}

ScreenCapture::~ScreenCapture() { release(); }

void ScreenCapture::release() {
  // Frames already handed out keep their own references to their surfaces; only the references
  // held here are dropped.
  stream_.reset();
  desc_.reset();
  pool_.clear();
  next_slot_ = 0;
  last_surface_.reset();
}

// Gives the tracker the monitor's place on the desktop. Without a known output it falls back to
// the stream's size at the origin, or to an empty rectangle, for which normalise_axis() returns 0.
CaptureRect ScreenCapture::monitor_rect() const {
  if (output_) return {output_->left, output_->top, output_->right - output_->left, output_->bottom - output_->top};
  return {0, 0, desc_ ? static_cast<std::int32_t>(desc_->width) : 0, desc_ ? static_cast<std::int32_t>(desc_->height) : 0};
}

namespace {

// The copy_from failure of an image whose size is not the pool's.
CaptureError copy_mismatch(std::uint32_t image_width, std::uint32_t pool_width) {
  const SurfaceError mismatch = SurfaceError::own(
      "copy_from", "geometry mismatch " + std::to_string(image_width) + "xBgra8 vs " + std::to_string(pool_width) + "xBgra8");
  return CaptureError::call_failed("copy_from", mismatch.to_string());
}

}  // namespace

// Fills the pool on first use and after it was cleared, then searches round-robin from next_slot_.
// With next_slot_ at 2, slot 2 held and slot 3 free, it returns 3 and the next search starts at 0.
// last_surface_ also counts as a holder, so the image delivered last is not overwritten.
CaptureResult<std::size_t> ScreenCapture::take_pool_slot() {
  const std::uint32_t w = desc_ ? desc_->width : 0;
  const std::uint32_t h = desc_ ? desc_->height : 0;
  while (pool_.size() < kPoolSize) {
    auto surface = FrameSurface::create(device_, w, h, PixelFormat::Bgra8);
    if (!surface.ok()) return CaptureError::call_failed("pool alloc", surface.error().to_string());
    pool_.push_back({std::move(surface).value(), true, {}});
  }
  // A slot is written only while the pool holds its last reference: on the CPU nothing orders the
  // copy after a consumer's read of the older image. When every slot is still held, that slot gets a
  // fresh surface and the holder keeps the old one.
  std::size_t slot = next_slot_ % pool_.size();
  for (std::size_t i = 0; i < pool_.size(); ++i) {
    std::size_t candidate = (next_slot_ + i) % pool_.size();
    if (!pool_[candidate].surface.is_shared()) {
      slot = candidate;
      break;
    }
    if (i + 1 == pool_.size()) {
      auto fresh = FrameSurface::create(device_, w, h, PixelFormat::Bgra8);
      if (!fresh.ok()) return CaptureError::call_failed("pool alloc", fresh.error().to_string());
      // A fresh surface holds no earlier image, so it starts as wholly stale and gets a full copy.
      pool_[slot] = {std::move(fresh).value(), true, {}};
    }
  }
  next_slot_ = (slot + 1) % pool_.size();
  return slot;
}

// Adds the new changes to every slot, not just the one about to be written, because the others
// miss this image too and must catch up when their turn comes. Null means the changes are unknown.
// A slot with 60 rectangles that receives 5 more would pass 64 and becomes wholly stale.
void ScreenCapture::mark_changed(const std::vector<Rect>* dirty) {
  // Past this many rectangles one full copy is cheaper than tracking them.
  constexpr std::size_t kMaxStaleRects = 64;
  for (auto& slot : pool_) {
    if (slot.stale_all) continue;
    if (dirty == nullptr || slot.stale.size() + dirty->size() > kMaxStaleRects) {
      slot.stale_all = true;
      slot.stale.clear();
    } else {
      slot.stale.insert(slot.stale.end(), dirty->begin(), dirty->end());
    }
  }
}

CaptureResult<std::optional<CapturedFrame>> ScreenCapture::next_frame(std::chrono::nanoseconds timeout) {
  if (dead_reason_) return CaptureError::of(CaptureErrorKind::CaptureDead, *dead_reason_);
  if (!stream_) {
    return CaptureError::of(CaptureErrorKind::CaptureLost, "capture released for reinit; retry pending");
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // Negative time-outs become 0 and huge ones saturate. The conversion above truncates, so 1.9 ms
  // waits 1 ms and anything under 1 ms only polls.
  const std::uint32_t timeout_ms = ms < 0 ? 0 : ms > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);

  AcquiredFrameInfo info;
  std::optional<DesktopImage> image;
  ORV_ASSIGN_OR_RETURN(const bool acquired, stream_->acquire_next_frame(timeout_ms, info, image));
  if (!acquired) return std::optional<CapturedFrame>{};

  const std::uint64_t timestamp =
      clock_ ? clock_()
             : static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(base::monotonic_now() - opened_at_).count());
  OutputCapture& stream = *stream_;
  // Must run before release_frame(), because the tracker may fetch the shape of the acquired frame
  // through this callback.
  auto cursor = tracker_.pointer_update(
      info.pointer,
      [&stream](std::span<std::uint8_t> buffer, PointerShapeInfo& shape) {
        return stream.frame_pointer_shape(buffer, shape);
      },
      monitor_rect());
  const std::uint32_t width = desc_ ? desc_->width : 0;
  const std::uint32_t height = desc_ ? desc_->height : 0;

  if (!image) {
    stream_->release_frame();
    if (!last_surface_) return std::optional<CapturedFrame>{};
    // A pointer-only frame repeats the last image together with its sequence number: after five
    // images the counter is 5 and the frame carries 4.
    CapturedFrame frame{{}, true, std::move(cursor), *last_surface_,
                        frame_counter_ == 0 ? 0 : frame_counter_ - 1, timestamp, width, height};
    return std::optional<CapturedFrame>(std::move(frame));
  }
  if (image->pixels == nullptr) {
    stream_->release_frame();
    return CaptureError::call_failed("acquire_next_frame", "the backend gave no image");
  }
  std::vector<Rect> dirty;
  const bool rects_known = stream_->frame_dirty_rects(dirty);
  if (!rects_known) dirty.clear();
  if (image->surface) {
    // The backend's own surface already holds the image: no copy.
    FrameSurface surface = std::move(*image->surface);
    stream_->release_frame();
    if (surface.width() != width || surface.height() != height || surface.format() != PixelFormat::Bgra8) {
      return copy_mismatch(surface.width(), width);
    }
    CapturedFrame frame{std::move(dirty), false, std::move(cursor), surface, frame_counter_++, timestamp, width,
                        height};
    last_surface_ = std::move(surface);
    return std::optional<CapturedFrame>(std::move(frame));
  }
  auto taken = take_pool_slot();
  if (!taken.ok()) {
    stream_->release_frame();
    return std::move(taken).error();
  }
  PoolSlot& slot = pool_[*taken];
  // This extra reference makes the slot count as shared for as long as the frame or last_surface_
  // holds it.
  FrameSurface surface = slot.surface;
  if (image->width != surface.width() || image->height != surface.height()) {
    stream_->release_frame();
    return copy_mismatch(image->width, surface.width());
  }
  // The slot already holds an older image: only what changed since then is copied. Without
  // rectangles the whole image is.
  mark_changed(rects_known ? &dirty : nullptr);
  auto dst = surface.pixels();
  const auto copy = [&](Rect r) {
    r.left = std::clamp<std::int32_t>(r.left, 0, static_cast<std::int32_t>(surface.width()));
    // Using the clamped left edge as the lower bound turns an inverted or outside rectangle into
    // an empty one. On a surface 1920 wide, 1900..2000 becomes 1900..1920, or 80 bytes a row.
    r.right = std::clamp<std::int32_t>(r.right, r.left, static_cast<std::int32_t>(surface.width()));
    r.top = std::clamp<std::int32_t>(r.top, 0, static_cast<std::int32_t>(surface.height()));
    r.bottom = std::clamp<std::int32_t>(r.bottom, r.top, static_cast<std::int32_t>(surface.height()));
    const std::size_t bytes = std::size_t(r.right - r.left) * 4;
    if (bytes == 0) return;
    for (auto y = r.top; y < r.bottom; ++y) {
      // Rows are copied one at a time because source and destination each have their own pitch.
      std::memcpy(dst.data() + std::size_t(y) * surface.row_pitch() + std::size_t(r.left) * 4,
                  image->pixels + std::size_t(y) * image->pitch + std::size_t(r.left) * 4, bytes);
    }
  };
  if (slot.stale_all) {
    copy({0, 0, static_cast<std::int32_t>(surface.width()), static_cast<std::int32_t>(surface.height())});
  } else {
    for (const Rect& r : slot.stale) copy(r);
  }
  slot.stale_all = false;
  slot.stale.clear();
  // The image pixels are valid only until this call, so the copy must be finished by now.
  stream_->release_frame();
  CapturedFrame frame{std::move(dirty), false, std::move(cursor), surface, frame_counter_++, timestamp, width,
                      height};
  last_surface_ = std::move(surface);
  return std::optional<CapturedFrame>(std::move(frame));
}

CaptureResult<void> ScreenCapture::reinit() {
  if (dead_reason_) return CaptureError::of(CaptureErrorKind::CaptureDead, *dead_reason_);
  const base::Instant now = now_();
  // Calls during the back-off repeat the stored error without touching the backend, so polling
  // early neither counts as a failure nor extends the wait.
  if (retry_at_ && now < *retry_at_ && last_error_) return *last_error_;
  // The old stream is destroyed before a new one is opened, and next_frame() reports CaptureLost
  // until an attempt succeeds.
  stream_.reset();
  auto attempt = [&]() -> CaptureResult<void> {
    ORV_ASSIGN_OR_RETURN(OutputDesc output, find_output(*backend_, output_name_));
    ORV_ASSIGN_OR_RETURN(auto stream, backend_->open_output(output.name));
    // Members change only after both calls succeeded, so a failed attempt keeps the previous
    // geometry.
    output_ = std::move(output);
    desc_ = stream->desc();
    stream_ = std::move(stream);
    return {};
  };
  auto result = attempt();
  if (result.ok()) {
    // The new stream may have another size, so the old surfaces go. The frame counter and pointer
    // state stay, and numbering continues across the re-creation.
    pool_.clear();
    next_slot_ = 0;
    last_surface_.reset();
    failures_ = 0;
    retry_at_.reset();
    last_error_.reset();
    return {};
  }
  CaptureError error = std::move(result).error();
  auto decision = classify_capture_error(error, failures_);
  if (auto* give_up = std::get_if<ReinitGiveUp>(&decision)) {
    // Nothing in this class clears the reason again, so recovery needs a new ScreenCapture.
    dead_reason_ = give_up->message;
    retry_at_.reset();
    last_error_.reset();
    return CaptureError::of(CaptureErrorKind::CaptureDead, give_up->message);
  }
  const auto& retry = std::get<ReinitRetry>(decision);
  failures_ = retry.failures;
  // Counted from the start of the attempt, so the time it took is part of the wait.
  retry_at_ = now + retry.backoff;
  last_error_ = error;
  return error;
}

}  // namespace media
