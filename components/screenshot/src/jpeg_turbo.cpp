// The JPEG encoder adapter over libjpeg-turbo's TurboJPEG API.
#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <string>

#include "screenshot/screenshot_encoder.hpp"

namespace node {

base::Result<base::Bytes> encode_jpeg_rgb(base::ByteView rgb, std::uint32_t width, std::uint32_t height,
                                          std::uint8_t quality) {
  if (width == 0 || height == 0) return base::invalid_input("jpeg: empty picture");
  // JPEG stores each side in 16 bits. The limit also keeps the casts to int below in range and the
  // size product well within 64 bits.
  if (width > 65535 || height > 65535) return base::invalid_input("jpeg: picture larger than 65535 pixels");
  if (rgb.size() < std::size_t{width} * height * 3) return base::invalid_input("jpeg: rgb buffer too short");
  const int q = std::clamp<int>(quality, 1, 100);
  // The deleter frees the compressor on every return path; the output buffer is separate and is
  // freed by hand.
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  if (!handle) return base::internal_error(std::string("jpeg: ") + tjGetErrorStr2(nullptr));
  // A null buffer with size 0 makes TurboJPEG allocate the output, which must go back through
  // tjFree, after a failure too.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // Without TJFLAG_PROGRESSIVE the file is baseline; 4:2:0 chroma sampling keeps it small.
  const int rc = tjCompress2(handle.get(), rgb.data(), static_cast<int>(width), 0, static_cast<int>(height),
                             TJPF_RGB, &out, &out_size, TJSAMP_420, q, 0);
  if (rc != 0) {
    // The error text is fetched while the handle is still alive.
    std::string message = std::string("jpeg: ") + tjGetErrorStr2(handle.get());
    tjFree(out);
    return base::internal_error(std::move(message));
  }
  base::Bytes jpeg(out, out + out_size);
  tjFree(out);
  return jpeg;
}

}  // namespace node
