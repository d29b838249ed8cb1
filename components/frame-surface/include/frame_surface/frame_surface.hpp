// Frame surfaces: the pictures that capture, conversion, encoding, decoding, screenshots and
// presentation share, and the device they are made on.
//
// This build has no GPU: the device is a CPU device and a surface's texture is a reference-counted,
// tightly packed buffer of BGRA or NV12 pixels. Copies and uploads are memory copies that complete
// before the call returns. Because nothing orders a writer after a reader the way an in-order GPU
// context does, a texture must not be written while another holder may read it: pools reuse a
// surface only when they hold its last reference (FrameSurface::is_shared()), and a holder that lets
// go hands the texture back with everything it did to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "frame_surface/surface_error.hpp"

namespace media {

enum class PixelFormat : std::uint8_t { Bgra8 = 0, Nv12 = 1 };

// to_string() is the debug text "Bgra8" or "Nv12".
const char* to_string(PixelFormat format);

// Failures the device can be told to produce, for tests of the callers' error paths.
struct DeviceFaults {
  std::optional<int> allocate = std::nullopt;   // every surface allocation fails with this errno
  std::optional<int> read_back = std::nullopt;  // every read-back fails at "read back" with this errno
};

namespace surface_internal {
struct DeviceState;
struct Texture;
}  // namespace surface_internal

// The device all surfaces are made on; cheap to copy (copies share one device).
class FrameDevice {
 public:
  // set_faults() scripts failures from now on (tests only).
  void set_faults(const DeviceFaults& faults);
  DeviceFaults faults() const;

 private:
  friend SurfaceResult<FrameDevice> create_device();
  friend struct DeviceAccess;
  explicit FrameDevice(std::shared_ptr<surface_internal::DeviceState> state) : state_(std::move(state)) {}
  std::shared_ptr<surface_internal::DeviceState> state_;
};

// create_device() creates the shared device. Called once by the engine at start.
SurfaceResult<FrameDevice> create_device();

// A picture in CPU memory, rows tightly packed: Bgra8 is height rows of width * 4 bytes; Nv12 is a
// luma plane of height rows of width bytes followed by ceil(height / 2) chroma rows of width bytes.
struct CpuFrame {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::Bgra8;

  // make_nv12() is a zero-filled Nv12 frame of floor(width * height * 3 / 2) bytes.
  static CpuFrame make_nv12(std::uint32_t width, std::uint32_t height);
};

// One texture with its size and format. Copies share the texture; each copy holds it until the copy
// goes or is assigned anew (a moved-from surface holds nothing).
class FrameSurface {
 public:
  FrameSurface(const FrameSurface& other);
  FrameSurface(FrameSurface&& other) noexcept;
  FrameSurface& operator=(const FrameSurface& other);
  FrameSurface& operator=(FrameSurface&& other) noexcept;
  ~FrameSurface();

  // create() makes an uninitialised (zeroed) texture. Zero width or height fails with op
  // "FrameSurface::new", errno 0, detail "zero dimension"; a failed allocation with op "allocate".
  static SurfaceResult<FrameSurface> create(const FrameDevice& device, std::uint32_t width, std::uint32_t height,
                                            PixelFormat format);

  // wrap() makes a surface over pixel memory that another layer owns, such as a capture backend's
  // shared-memory image: `memory` holds byte_size() bytes laid out with the row pitch create() gives,
  // and is released when the last copy of the surface goes. Zero width or height fails as create()
  // does; no memory fails with op "FrameSurface::wrap", detail "no memory".
  static SurfaceResult<FrameSurface> wrap(std::uint32_t width, std::uint32_t height, PixelFormat format,
                                          std::shared_ptr<std::uint8_t> memory);
  // byte_size() is the size of a texture's pixels: row_pitch() times the rows of both planes.
  static std::size_t byte_size(PixelFormat format, std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  PixelFormat format() const { return format_; }

  // Pixel access for the CPU backends. Rows are row_pitch() bytes apart: width * 4 for Bgra8; for
  // Nv12 the width rounded up to even, so that an odd-width chroma row (ceil(width / 2) U,V pairs)
  // fits. The Nv12 chroma plane starts at chroma_offset() and has ceil(height / 2) rows.
  std::span<std::uint8_t> pixels() const;
  std::uint32_t row_pitch() const;
  std::size_t chroma_offset() const;

  // is_shared() is true while another FrameSurface holds the same texture. False means every other
  // holder has let go, on whatever thread, and all it did with the pixels happened before the call
  // returned: the caller may write them. (A reference count read alone would not order those reads
  // before the caller's writes.)
  bool is_shared() const;
  // same_texture() is true when both refer to one texture.
  bool same_texture(const FrameSurface& other) const { return texture_ == other.texture_; }

 private:
  FrameSurface(std::shared_ptr<surface_internal::Texture> texture, std::uint32_t width, std::uint32_t height,
               PixelFormat format)
      : texture_(std::move(texture)), width_(width), height_(height), format_(format) {}
  // let_go() ends this copy's hold on the texture, handing back what it did with the pixels.
  void let_go() noexcept;
  std::shared_ptr<surface_internal::Texture> texture_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  PixelFormat format_ = PixelFormat::Bgra8;
};

// copy_from() copies `source` into `destination`; both must have the same width, height and format,
// else it fails with op "copy_from" and detail "geometry mismatch {src w}x{src fmt} vs {dst w}x{dst fmt}".
SurfaceResult<void> copy_from(const FrameSurface& destination, const FrameDevice& device, const FrameSurface& source);

// frame_surface_read_back() copies a surface into a tightly packed CpuFrame.
SurfaceResult<CpuFrame> frame_surface_read_back(const FrameDevice& device, const FrameSurface& surface);

// upload_nv12() puts an Nv12 frame into the Nv12 surface kept in `slot`, reusing it when its size
// matches and replacing it otherwise (a failed creation leaves the slot unchanged). A frame shorter
// than its luma plane is refused (op "upload_nv12", detail "frame too short"); missing chroma bytes
// stay zero.
SurfaceResult<void> upload_nv12(const FrameDevice& device, const CpuFrame& frame, std::optional<FrameSurface>& slot);

// upload_bgra() is the Bgra8 counterpart, for pictures made on the CPU (tests, pattern sources).
SurfaceResult<FrameSurface> upload_bgra(const FrameDevice& device, const CpuFrame& frame);

}  // namespace media
