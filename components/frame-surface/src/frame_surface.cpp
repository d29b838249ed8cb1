/*
 * Keeps pictures as shared pixel buffers and moves them in and out of packed CpuFrames. A buffer
 * is allocated by create() or adopted by wrap(), and either way ends in a Texture that copies of a
 * FrameSurface share. Two counts run side by side: shared_ptr decides when the memory goes, while
 * Texture::holders tells is_shared() whether a holder is alone and may write. Uploads and
 * read-back convert between the frame's row length and the texture's pitch. Scripted device faults
 * are consulted at allocation and read-back.
 */
#include "frame_surface/frame_surface.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

namespace media {

namespace surface_internal {

struct DeviceState {
  mutable std::mutex mutex;
  DeviceFaults faults;  // guarded by mutex
};

// The pixels live in one of two places: create() fills `bytes` and leaves `external` null, wrap()
// does the reverse, and pixels() chooses by testing `external`. The holder count starts at 1 for
// the surface that create() or wrap() returns, so the private FrameSurface constructor must not
// add to it.
struct Texture {
  Texture(PixelFormat f, std::uint32_t w, std::uint32_t h, std::uint32_t p, std::vector<std::uint8_t> b,
          std::shared_ptr<std::uint8_t> e, std::size_t n)
      : format(f), width(w), height(h), pitch(p), bytes(std::move(b)), external(std::move(e)), size(n) {}
  PixelFormat format;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t pitch;
  std::vector<std::uint8_t> bytes;          // the pixels, unless another layer owns them:
  std::shared_ptr<std::uint8_t> external;  // memory of wrap(), `size` bytes
  std::size_t size = 0;
  // The FrameSurfaces that hold this texture. A holder lets go with a release and is_shared() reads
  // with an acquire, so a pool that finds itself the last holder writes only after every other
  // holder's last access. shared_ptr's own count is read without that ordering.
  std::atomic<std::uint32_t> holders{1};
};

}  // namespace surface_internal

struct DeviceAccess {
  static DeviceFaults faults(const FrameDevice& device) { return device.faults(); }
};

namespace {

using surface_internal::Texture;

// Rounds up so that an odd last luma row still gets chroma: height 3 gives 2 rows.
std::uint32_t chroma_rows(std::uint32_t height) { return (height + 1) / 2; }

std::uint32_t pitch_for(PixelFormat format, std::uint32_t width) {
  return format == PixelFormat::Bgra8 ? width * 4 : width + (width & 1);
}

// Size with row padding. An Nv12 picture of 5x3 has pitch 6 and 3 + 2 rows, so 30 bytes; its
// packed CpuFrame form, without the padding byte, takes 5 * 5 = 25.
std::size_t bytes_for(PixelFormat format, std::uint32_t width, std::uint32_t height) {
  const std::size_t pitch = pitch_for(format, width);
  return format == PixelFormat::Bgra8 ? pitch * height : pitch * (height + chroma_rows(height));
}

// Bytes of one packed CpuFrame row and the number of such rows.
std::size_t packed_row_bytes(PixelFormat format, std::uint32_t width) {
  return format == PixelFormat::Bgra8 ? std::size_t(width) * 4 : width;
}
std::uint32_t packed_rows(PixelFormat format, std::uint32_t height) {
  return format == PixelFormat::Bgra8 ? height : height + chroma_rows(height);
}

}  // namespace

const char* to_string(PixelFormat format) {
  switch (format) {
    case PixelFormat::Bgra8: return "Bgra8";
    case PixelFormat::Nv12: return "Nv12";
  }
  // Reached only by a value cast from outside the enumerators.
  return "unknown";
}

void FrameDevice::set_faults(const DeviceFaults& faults) {
  std::lock_guard guard(state_->mutex);
  state_->faults = faults;
}

// Returns a copy made under the lock, so the caller can inspect it while another thread calls
// set_faults().
DeviceFaults FrameDevice::faults() const {
  std::lock_guard guard(state_->mutex);
  return state_->faults;
}

SurfaceResult<FrameDevice> create_device() {
  return FrameDevice(std::make_shared<surface_internal::DeviceState>());
}

CpuFrame CpuFrame::make_nv12(std::uint32_t width, std::uint32_t height) {
  CpuFrame frame;
  frame.width = width;
  frame.height = height;
  frame.format = PixelFormat::Nv12;
  // Widened to size_t before multiplying, so large dimensions do not wrap at 32 bits. With odd
  // sizes the result is below the full packed size: 3x3 gives 13 bytes, against 9 luma plus 2 * 3
  // chroma. upload_nv12() accepts such a frame.
  const std::size_t size = std::size_t(width) * height * 3 / 2;
  if (size > 0) frame.data.assign(size, 0);
  return frame;
}

SurfaceResult<FrameSurface> FrameSurface::create(const FrameDevice& device, std::uint32_t width, std::uint32_t height,
                                                 PixelFormat format) {
  if (width == 0 || height == 0) return SurfaceError::own("FrameSurface::new", "zero dimension");
  // Tested after the dimensions, so a zero size reports its own error even while an allocation
  // fault is set.
  if (auto err = DeviceAccess::faults(device).allocate) return SurfaceError::of_errno("allocate", *err);
  const std::size_t size = bytes_for(format, width, height);
  std::shared_ptr<Texture> texture;
  try {
    texture = std::make_shared<Texture>(format, width, height, pitch_for(format, width),
                                        std::vector<std::uint8_t>(size), nullptr, size);
  } catch (const std::bad_alloc&) {
    return SurfaceError::of_errno("allocate", ENOMEM);
  }
  return FrameSurface(std::move(texture), width, height, format);
}

SurfaceResult<FrameSurface> FrameSurface::wrap(std::uint32_t width, std::uint32_t height, PixelFormat format,
                                               std::shared_ptr<std::uint8_t> memory) {
  if (width == 0 || height == 0) return SurfaceError::own("FrameSurface::new", "zero dimension");
  if (memory == nullptr) return SurfaceError::own("FrameSurface::wrap", "no memory");
  auto texture = std::make_shared<Texture>(format, width, height, pitch_for(format, width), std::vector<std::uint8_t>{},
                                           std::move(memory), bytes_for(format, width, height));
  return FrameSurface(std::move(texture), width, height, format);
}

std::size_t FrameSurface::byte_size(PixelFormat format, std::uint32_t width, std::uint32_t height) {
  return bytes_for(format, width, height);
}

FrameSurface::FrameSurface(const FrameSurface& other)
    : texture_(other.texture_), width_(other.width_), height_(other.height_), format_(other.format_) {
  // Copied from a holder, which keeps the count above one meanwhile: nothing to order.
  if (texture_) texture_->holders.fetch_add(1, std::memory_order_relaxed);
}

// The hold passes from `other` to this surface, so the count stays as it is. The emptied `other`
// keeps its width, height and format but has no texture, and its destructor then releases nothing.
FrameSurface::FrameSurface(FrameSurface&& other) noexcept
    : texture_(std::move(other.texture_)), width_(other.width_), height_(other.height_), format_(other.format_) {}

FrameSurface& FrameSurface::operator=(const FrameSurface& other) {
  // The temporary takes its own hold first; the move assignment then drops the old texture and
  // takes over that hold.
  if (this != &other) *this = FrameSurface(other);
  return *this;
}

FrameSurface& FrameSurface::operator=(FrameSurface&& other) noexcept {
  if (this == &other) return *this;
  // The old hold must be given up before texture_ is overwritten. Otherwise the old texture's
  // count would stay one too high and its remaining holders would see is_shared() as true for
  // good.
  let_go();
  texture_ = std::move(other.texture_);
  width_ = other.width_;
  height_ = other.height_;
  format_ = other.format_;
  return *this;
}

FrameSurface::~FrameSurface() { let_go(); }

void FrameSurface::let_go() noexcept {
  // Counted down before reset(), because reset() may destroy the Texture that contains the
  // counter. On an empty surface both steps do nothing.
  if (texture_) texture_->holders.fetch_sub(1, std::memory_order_release);
  texture_.reset();
}

bool FrameSurface::is_shared() const {
  return texture_ != nullptr && texture_->holders.load(std::memory_order_acquire) > 1;
}

// Like row_pitch() and chroma_offset(), needs a surface that holds a texture: texture_ is
// dereferenced without a check, so a moved-from surface must not get here. The span does not keep
// the memory alive; a FrameSurface has to.
std::span<std::uint8_t> FrameSurface::pixels() const {
  if (texture_->external != nullptr) return {texture_->external.get(), texture_->size};
  return texture_->bytes;
}
std::uint32_t FrameSurface::row_pitch() const { return texture_->pitch; }
std::size_t FrameSurface::chroma_offset() const { return std::size_t(texture_->pitch) * height_; }

SurfaceResult<void> copy_from(const FrameSurface& destination, const FrameDevice& /*device*/, const FrameSurface& source) {
  if (source.width() != destination.width() || source.height() != destination.height() ||
      source.format() != destination.format()) {
    return SurfaceError::own("copy_from", "geometry mismatch " + std::to_string(source.width()) + "x" +
                                              to_string(source.format()) + " vs " +
                                              std::to_string(destination.width()) + "x" +
                                              to_string(destination.format()));
  }
  // Copying a texture onto itself is already done, and memcpy does not allow overlapping ranges.
  if (source.same_texture(destination)) return {};
  auto src = source.pixels();
  auto dst = destination.pixels();
  // Equal width, height and format give equal pitch and size, so one copy covers all rows, padding
  // included.
  std::memcpy(dst.data(), src.data(), src.size());
  return {};
}

SurfaceResult<CpuFrame> frame_surface_read_back(const FrameDevice& device, const FrameSurface& surface) {
  // Read-back allocates a frame too, so it honours the allocation fault, which wins when both
  // faults are set.
  if (auto err = DeviceAccess::faults(device).allocate) return SurfaceError::of_errno("allocate", *err);
  if (auto err = DeviceAccess::faults(device).read_back) return SurfaceError::of_errno("read back", *err);
  CpuFrame frame;
  frame.width = surface.width();
  frame.height = surface.height();
  frame.format = surface.format();
  const std::size_t row = packed_row_bytes(surface.format(), surface.width());
  const std::uint32_t rows = packed_rows(surface.format(), surface.height());
  frame.data.resize(row * rows);
  auto src = surface.pixels();
  const std::size_t pitch = surface.row_pitch();
  // Drops the padding row by row: with Nv12 of width 5, each row takes 5 bytes from a source that
  // advances by 6. Luma and chroma go through the same loop because the chroma plane follows
  // directly after the luma rows at the same pitch.
  for (std::uint32_t r = 0; r < rows; ++r) std::memcpy(frame.data.data() + r * row, src.data() + r * pitch, row);
  return frame;
}

SurfaceResult<void> upload_nv12(const FrameDevice& device, const CpuFrame& frame, std::optional<FrameSurface>& slot) {
  if (frame.format != PixelFormat::Nv12) return SurfaceError::own("upload_nv12", "frame is not Nv12");
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  // Refused before the slot is touched: the caller keeps the picture it had.
  if (frame.data.size() < w * h) return SurfaceError::own("upload_nv12", "frame too short");
  if (!slot || slot->width() != frame.width || slot->height() != frame.height) {
    // Created apart from the slot, which is assigned only on success.
    auto created = FrameSurface::create(device, frame.width, frame.height, PixelFormat::Nv12);
    if (!created.ok()) return std::move(created).error();
    slot = std::move(created).value();
  }
  auto dst = slot->pixels();
  const std::size_t pitch = slot->row_pitch();
  // A reused surface still has the previous picture, whose chroma would show through wherever this
  // frame has too few bytes.
  std::fill(dst.begin(), dst.end(), std::uint8_t{0});
  for (std::size_t r = 0; r < h; ++r) std::memcpy(dst.data() + r * pitch, frame.data.data() + r * w, w);
  // The subtraction cannot wrap, since a frame shorter than w * h was refused above. The min
  // ignores surplus bytes. For a 3x3 frame of 13 bytes this is min(4, 6) = 4.
  const std::size_t chroma_available = std::min(frame.data.size() - w * h, std::size_t(chroma_rows(frame.height)) * w);
  const std::uint8_t* chroma = frame.data.data() + w * h;
  for (std::size_t done = 0, r = 0; done < chroma_available; done += w, ++r) {
    // The last row may be partial: with those 4 bytes, row 0 copies 3 and row 1 copies 1.
    std::memcpy(dst.data() + slot->chroma_offset() + r * pitch, chroma + done, std::min(w, chroma_available - done));
  }
  return {};
}

SurfaceResult<FrameSurface> upload_bgra(const FrameDevice& device, const CpuFrame& frame) {
  if (frame.format != PixelFormat::Bgra8) return SurfaceError::own("upload_bgra", "frame is not Bgra8");
  auto created = FrameSurface::create(device, frame.width, frame.height, PixelFormat::Bgra8);
  if (!created.ok()) return created;
  const std::size_t row = std::size_t(frame.width) * 4;
  if (frame.data.size() < row * frame.height) return SurfaceError::own("upload_bgra", "frame too short");
  auto dst = created->pixels();
  // A Bgra8 texture has no row padding, so its pitch equals `row` and a single copy is enough.
  std::memcpy(dst.data(), frame.data.data(), row * frame.height);
  return created;
}

}  // namespace media
