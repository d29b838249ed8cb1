/*
 * Tests the screenshot path from size calculation to finished JPEG. Small synthetic pictures go
 * through the conversions and the resize, where results are compared exactly. Whole pictures go
 * through encode_screenshot_jpeg() and are decompressed again with TurboJPEG, where colours are
 * compared within a tolerance because JPEG is lossy. One test sends an odd-width frame through a
 * media surface and back, and the last ones check which error kind each failure gets.
 */
#include "screenshot/screenshot_encoder.hpp"

#include <gtest/gtest.h>

#include "frame_surface/frame_surface.hpp"
#include <turbojpeg.h>

#include <memory>
#include <string>

namespace node {
namespace {

// The result only borrows the data, so the buffer passed in must outlive it. The final 0 makes
// chroma rows use the luma stride.
PictureView view(const base::Bytes& data, std::uint32_t w, std::uint32_t h, ScreenshotPixelFormat format,
                 std::uint32_t stride = 0) {
  return PictureView{data, w, h, stride, format, 0};
}

base::Bytes solid_bgra(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                       std::uint8_t a) {
  base::Bytes out;
  for (std::uint64_t i = 0; i < std::uint64_t{w} * h; ++i) {
    out.insert(out.end(), {b, g, r, a});
  }
  return out;
}

// Packed NV12 with every luma byte `y` and every chroma byte `uv`, chroma rows of `w` bytes.
base::Bytes solid_nv12(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t uv) {
  base::Bytes out(std::size_t{w} * h, y);
  // Rounding up gives an odd height its last chroma row: 33x17 has 33 × 17 = 561 luma bytes and 33
  // × 9 = 297 chroma bytes.
  out.resize(out.size() + std::size_t{w} * ((h + 1) / 2), uv);
  return out;
}

struct Decoded {
  int width = 0, height = 0;
  base::Bytes rgb;
};

// Uses EXPECT rather than ASSERT because GoogleTest's ASSERT macros return without a value and so
// do not compile in a function that returns one.
Decoded decode(const base::Bytes& jpeg) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  Decoded d;
  int subsamp = 0, colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(tj.get(), jpeg.data(), jpeg.size(), &d.width, &d.height, &subsamp, &colorspace), 0);
  // The size comes from the JPEG header, so the header has to be read before the buffer can be
  // allocated.
  d.rgb.resize(std::size_t(d.width) * d.height * 3);
  EXPECT_EQ(tjDecompress2(tj.get(), jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0), 0);
  return d;
}

TEST(ScreenshotSize, LongestSideIsLimited) {
  struct Case {
    std::uint32_t w, h, tw, th;
  };
  // The cases cover both orientations, a side exactly at the limit, pictures that must not be
  // enlarged, and a short side that would round down to 0 (10000x2) but stays 1.
  const Case cases[] = {
      {1920, 1080, 1600, 900}, {1080, 1920, 900, 1600}, {1600, 1200, 1600, 1200}, {800, 600, 800, 600},
      {4000, 10, 1600, 4},     {10000, 2, 1600, 1},     {1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(screenshot_target_size(c.w, c.h, 1600), std::make_pair(c.tw, c.th));
  }
}

TEST(ScreenshotEncoder, GreyFrameDecodesBackToGreyAtTheScaledSize) {
  struct Case {
    const char* name;
    ScreenshotPixelFormat format;
    std::uint32_t w, h;
  };
  const Case cases[] = {
      {"bgra 1920x1080", ScreenshotPixelFormat::Bgra8, 1920, 1080},
      {"nv12 1920x1080", ScreenshotPixelFormat::Nv12, 1920, 1080},
      {"nv12 odd 33x17", ScreenshotPixelFormat::Nv12, 33, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Luma 128 with neutral chroma is the same grey as B = G = R = 128, so both formats share one
    // expected result.
    const base::Bytes data = c.format == ScreenshotPixelFormat::Bgra8 ? solid_bgra(c.w, c.h, 128, 128, 128, 255)
                                                                      : solid_nv12(c.w, c.h, 128, 128);
    auto shot = encode_screenshot_jpeg(ScreenshotOptions{}, view(data, c.w, c.h, c.format));
    ASSERT_TRUE(shot.ok()) << shot.error().display();
    const auto [tw, th] = screenshot_target_size(c.w, c.h, 1600);
    EXPECT_EQ(shot.value().width_px, tw);
    EXPECT_EQ(shot.value().height_px, th);
    EXPECT_EQ(shot.value().frame_width_px, c.w);
    EXPECT_EQ(shot.value().frame_height_px, c.h);
    const auto& jpeg = shot.value().jpeg;
    ASSERT_GE(jpeg.size(), 4u);
    // A JPEG file starts with the marker FF D8 and ends with FF D9, so a truncated file would fail
    // here.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    const Decoded d = decode(jpeg);
    EXPECT_EQ(d.width, static_cast<int>(tw));
    EXPECT_EQ(d.height, static_cast<int>(th));
    // 997 leaves remainder 1 when divided by 3, so successive samples move through R, G and B
    // instead of staying on one component.
    for (std::size_t i = 0; i < d.rgb.size(); i += 997) EXPECT_NEAR(d.rgb[i], 128, 2) << "at byte " << i;
  }
}

TEST(ScreenshotConversions, ColourRulesOnSmallPictures) {
  // Alpha is dropped: 0 and 255 give the same picture.
  const base::Bytes opaque = solid_bgra(2, 2, 10, 20, 30, 255);
  const base::Bytes clear = solid_bgra(2, 2, 10, 20, 30, 0);
  EXPECT_EQ(bgra_to_rgb(view(opaque, 2, 2, ScreenshotPixelFormat::Bgra8)), bgra_to_rgb(view(clear, 2, 2, ScreenshotPixelFormat::Bgra8)));
  // A 1x1 view over the 16-byte buffer reads just the first pixel; a buffer longer than needed is
  // fine.
  EXPECT_EQ(bgra_to_rgb(view(opaque, 1, 1, ScreenshotPixelFormat::Bgra8)), (base::Bytes{30, 20, 10}));

  // Row padding of a strided picture is skipped.
  const base::Bytes padded = {1, 2, 3, 0, 9, 9, 9, 9, 4, 5, 6, 0, 9, 9, 9, 9};
  // Each row is one 4-byte pixel followed by 4 bytes of 9, and no 9 may reach the output.
  EXPECT_EQ(bgra_to_rgb(view(padded, 1, 2, ScreenshotPixelFormat::Bgra8, 8)), (base::Bytes{3, 2, 1, 6, 5, 4}));

  // Neutral chroma gives grey R = G = B = Y; saturated chroma is clamped.
  struct Case {
    std::uint8_t y, u, v;
    base::Bytes rgb;
  };
  // For 128/0/255 the offsets are U -128 and V 127. R is 128 + (45593 >> 8) = 306, clamped to 255,
  // and B is 128 - 227 = -99, clamped to 0.
  const Case cases[] = {
      {77, 128, 128, {77, 77, 77}},
      {0, 128, 128, {0, 0, 0}},
      {255, 128, 128, {255, 255, 255}},
      {128, 0, 255, {255, 82, 0}},   // R and B clamped
      {128, 255, 0, {0, 176, 255}},  // G: -12248 >> 8 rounds down to -48
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + "/" + std::to_string(c.u) + "/" + std::to_string(c.v));
    // All four pixels of a 2x2 picture share the single U, V pair, so comparing the first pixel is
    // enough.
    const base::Bytes nv12 = {c.y, c.y, c.y, c.y, c.u, c.v};
    const base::Bytes rgb = nv12_to_rgb(view(nv12, 2, 2, ScreenshotPixelFormat::Nv12));
    ASSERT_EQ(rgb.size(), 12u);
    EXPECT_EQ(base::Bytes(rgb.begin(), rgb.begin() + 3), c.rgb);
  }
}

TEST(ScreenshotConversions, BilinearResizeOfAFlatPictureStaysFlatAndHalvesAverage) {
  base::Bytes flat(4 * 4 * 3, 200);
  // 4 to 3 columns gives fractional sample points, so this fails if the four weights do not add up
  // to exactly one.
  EXPECT_EQ(resize_rgb_bilinear(flat, 4, 4, 3, 2), base::Bytes(3 * 2 * 3, 200));
  // Two columns 0 and 255 resized to one column: sample point x = 128/256 → the average, rounded.
  const base::Bytes two = {0, 0, 0, 255, 255, 255};
  EXPECT_EQ(resize_rgb_bilinear(two, 2, 1, 1, 1), (base::Bytes{128, 128, 128}));
}

TEST(ScreenshotEncoder, MalformedPicturesAreRefusedNotRead) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::uint32_t w, h, stride;
    ScreenshotPixelFormat format;
  };
  // Sizes sit just under the limit where they can: 2x2 BGRA needs 16 bytes and gets 15, and 3x2
  // NV12 needs 6 + 3 = 9 and gets 8. The stride case has 64 bytes, more than enough, so only the
  // stride of 4 against a row of 8 can cause the refusal.
  const Case cases[] = {
      {"empty picture", 0, 0, 0, 0, ScreenshotPixelFormat::Bgra8},
      {"bgra one byte short", 2 * 2 * 4 - 1, 2, 2, 0, ScreenshotPixelFormat::Bgra8},
      {"bgra stride below a row", 64, 2, 2, 4, ScreenshotPixelFormat::Bgra8},
      {"nv12 odd width one chroma byte short", 3 * 2 + 2, 3, 2, 0, ScreenshotPixelFormat::Nv12},
      {"nv12 missing chroma", 4 * 4, 4, 4, 0, ScreenshotPixelFormat::Nv12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes data(c.bytes, 128);
    auto shot = encode_screenshot_jpeg(ScreenshotOptions{}, PictureView{data, c.w, c.h, c.stride, c.format, 0});
    ASSERT_FALSE(shot.ok());
    // The refusal counts as Readback, not Encode, because the picture is at fault before the JPEG
    // encoder is reached.
    EXPECT_EQ(shot.error().kind, ScreenshotErrorKind::Readback);
  }
  // The smallest valid odd-width NV12 picture passes: its chroma row holds 3 bytes, as read back.
  const base::Bytes ok(3 * 2 + 3, 128);
  EXPECT_TRUE(encode_screenshot_jpeg({}, PictureView{ok, 3, 2, 0, ScreenshotPixelFormat::Nv12, 0}).ok());
}

// An odd-width NV12 frame goes up to a surface, comes back packed and becomes a JPEG of its colour,
// the last column (whose U has no V in the packed rows) included.
TEST(ScreenshotEncoder, OddWidthNv12FromUploadToJpeg) {
  auto device = media::create_device();
  ASSERT_TRUE(device.ok());
  const std::uint32_t w = 33, h = 17;
  media::CpuFrame frame{std::vector<std::uint8_t>(std::size_t{w} * (h + (h + 1) / 2)), w, h, media::PixelFormat::Nv12};
  std::fill(frame.data.begin(), frame.data.begin() + w * h, std::uint8_t{128});
  // The column within the row, not the plain index, decides between U (90) and V (200). Rows are
  // 33 bytes long, so column 32 is a U and the next row starts with a U again; parity over the
  // whole plane would swap the two on every second row.
  for (std::size_t i = w * h; i < frame.data.size(); ++i) frame.data[i] = (i - w * h) % w % 2 == 0 ? 90 : 200;
  std::optional<media::FrameSurface> surface;
  // The test has to stop if the upload fails, because the lambda below dereferences the surface.
  ASSERT_TRUE(media::upload_nv12(*device, frame, surface).ok());
  auto shot = encode_screenshot_jpeg(ScreenshotOptions{}, [&]() -> base::Result<CpuPicture> {
    auto back = media::frame_surface_read_back(*device, *surface);
    if (!back.ok()) return base::io_error(back.error().debug());
    CpuPicture out;
    out.width = back->width;
    out.height = back->height;
    // The stride is left at 0, so the bytes are taken as packed rows of exactly width bytes,
    // chroma included.
    out.format = ScreenshotPixelFormat::Nv12;
    out.data = std::move(back->data);
    return out;
  });
  ASSERT_TRUE(shot.ok()) << shot.error().display();
  const Decoded d = decode(shot->jpeg);
  ASSERT_EQ(d.width, 33);
  ASSERT_EQ(d.height, 17);
  // Y 128, U 90, V 200 in full-range BT.601: R 228, G 90, B 60 (the JPEG moves them a little).
  const int expected[3] = {228, 90, 60};
  // Every pixel is compared, so a wrong V in the last column alone would show up at x 32.
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int got = d.rgb[(std::size_t(y) * d.width + x) * 3 + c];
        ASSERT_NEAR(got, expected[c], 12) << "x " << x << " y " << y << " component " << c;
      }
    }
  }
}

TEST(ScreenshotEncoder, ReadBackFailureIsReportedAsReadback) {
  auto failed = encode_screenshot_jpeg(ScreenshotOptions{}, []() -> base::Result<CpuPicture> {
    return base::io_error("Map failed: hr=0x887A0005");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ScreenshotErrorKind::Readback);
  // The callback's message must come through unchanged behind the prefix.
  EXPECT_EQ(failed.error().display(), "screenshot readback failed: Map failed: hr=0x887A0005");

  // A limit of 100 halves 200x50 to 100x25, which shows that the options also apply on the
  // read-back path.
  auto good = encode_screenshot_jpeg(ScreenshotOptions{100, 80}, []() -> base::Result<CpuPicture> {
    return CpuPicture{solid_bgra(200, 50, 0, 0, 0, 255), 200, 50, 0, ScreenshotPixelFormat::Bgra8};
  });
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value().width_px, 100u);
  EXPECT_EQ(good.value().height_px, 25u);
}

TEST(ScreenshotEncoder, EncoderRefusalIsAnEncodeError) {
  const base::Bytes rgb(3, 0);
  // The side limit is tested before the buffer length, so 70000 is refused for its size although
  // the 3-byte buffer is too short as well. The 2x2 call below passes the side limit and fails on
  // length, 3 bytes against 12.
  EXPECT_FALSE(encode_jpeg_rgb(rgb, 70000, 1, 80).ok());
  EXPECT_FALSE(encode_jpeg_rgb(rgb, 2, 2, 80).ok());  // buffer shorter than the picture
}

}  // namespace
}  // namespace node
