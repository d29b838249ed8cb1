/*
 * Checks surfaces through their public calls: create, wrap, copy, upload and read back, on a
 * device made anew for each test. Most tests send known bytes through an upload or copy and
 * compare what read-back returns. The slot tests keep a second copy of the surface and ask
 * same_texture whether an upload reused or replaced the texture. Failures are compared by exact
 * text, so a change of wording shows up here.
 */
#include "frame_surface/frame_surface.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

namespace media {
namespace {

class FrameSurfaceTest : public ::testing::Test {
 protected:
  FrameDevice device = *create_device();
};

TEST_F(FrameSurfaceTest, ZeroDimensionIsRefusedBeforeAnyTexture) {
  // Only one side is zero at a time, so a check of a single dimension would fail one of the two
  // rounds.
  for (auto [w, h] : {std::pair{0u, 10u}, std::pair{10u, 0u}}) {
    auto s = FrameSurface::create(device, w, h, PixelFormat::Bgra8);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), "FrameSurface::new failed: zero dimension");
  }
}

TEST_F(FrameSurfaceTest, CopyNeedsEqualGeometry) {
  auto big = *FrameSurface::create(device, 1920, 1080, PixelFormat::Bgra8);
  // The detail names widths and formats but no heights: in the second case 720 rows against 1080
  // are refused although both sides read 1920xBgra8.
  struct Case {
    std::uint32_t w, h;
    PixelFormat format;
    const char* detail;
  } cases[] = {
      {1280, 720, PixelFormat::Bgra8, "geometry mismatch 1280xBgra8 vs 1920xBgra8"},
      {1920, 720, PixelFormat::Bgra8, "geometry mismatch 1920xBgra8 vs 1920xBgra8"},
      {1920, 1080, PixelFormat::Nv12, "geometry mismatch 1920xNv12 vs 1920xBgra8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto src = *FrameSurface::create(device, c.w, c.h, c.format);
    auto r = copy_from(big, device, src);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().op, "copy_from");
    EXPECT_EQ(r.error().error_number, 0);
    EXPECT_EQ(r.error().detail, c.detail);
  }
  // 16 pixels of 4 bytes over 8 rows make 512 bytes, so the byte pattern runs through 0 to 255
  // twice.
  CpuFrame pattern{std::vector<std::uint8_t>(16 * 4 * 8), 16, 8, PixelFormat::Bgra8};
  std::iota(pattern.data.begin(), pattern.data.end(), 0);
  auto src = *upload_bgra(device, pattern);
  auto dst = *FrameSurface::create(device, 16, 8, PixelFormat::Bgra8);
  ASSERT_TRUE(copy_from(dst, device, src).ok());
  EXPECT_EQ(frame_surface_read_back(device, dst)->data, pattern.data);
}

TEST_F(FrameSurfaceTest, OddSizedNv12ReadsBackPackedPlanes) {
  // Width 5, height 5: luma rows of 5 bytes and three chroma rows; the texture's rows are 6 bytes apart.
  CpuFrame frame = CpuFrame::make_nv12(5, 5);
  // Five luma and three chroma rows of 5 bytes make 40. The pattern starts at 1, so no byte is 0
  // and one lost to zero filling would show.
  frame.data.resize(5 * 8);
  std::iota(frame.data.begin(), frame.data.end(), 1);
  std::optional<FrameSurface> slot;
  ASSERT_TRUE(upload_nv12(device, frame, slot).ok());
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->row_pitch(), 6u);
  auto back = frame_surface_read_back(device, *slot);
  ASSERT_TRUE(back.ok());
  // Read-back drops the sixth byte of each texture row, so the size is that of the packed frame
  // again.
  EXPECT_EQ(back->data.size(), 5u * 8);
  EXPECT_EQ(back->data, frame.data);
}

TEST_F(FrameSurfaceTest, UploadReusesMatchingSlotAndZeroFillsShortChroma) {
  std::optional<FrameSurface> slot;
  CpuFrame frame = CpuFrame::make_nv12(4, 4);  // 24 bytes
  std::fill(frame.data.begin(), frame.data.end(), 0x55);
  ASSERT_TRUE(upload_nv12(device, frame, slot).ok());
  // A copy shares the texture and so serves as the mark to compare the slot with later.
  FrameSurface first = *slot;
  // 20 bytes remain: index 19 is the last one given, and index 20 must read 0 instead of the 0x55
  // left by the first upload.
  frame.data.resize(4 * 4 + 4);  // one of two chroma rows
  ASSERT_TRUE(upload_nv12(device, frame, slot).ok());
  EXPECT_TRUE(slot->same_texture(first));
  auto back = *frame_surface_read_back(device, *slot);
  EXPECT_EQ(back.data[4 * 4 + 3], 0x55);
  EXPECT_EQ(back.data[4 * 4 + 4], 0);

  CpuFrame other = CpuFrame::make_nv12(8, 4);
  ASSERT_TRUE(upload_nv12(device, other, slot).ok());
  EXPECT_FALSE(slot->same_texture(first));
  EXPECT_EQ(slot->width(), 8u);

  CpuFrame too_short = CpuFrame::make_nv12(8, 4);
  // 10 bytes do not fill the 32 luma bytes of an 8x4 frame. Missing chroma is filled in, missing
  // luma is refused.
  too_short.data.resize(10);
  EXPECT_EQ(upload_nv12(device, too_short, slot).error().detail, "frame too short");
  EXPECT_TRUE(CpuFrame::make_nv12(0, 7).data.empty());
}

// A short frame of another size is refused before the slot is replaced: the caller keeps its picture.
TEST_F(FrameSurfaceTest, AShortFrameLeavesTheSlotAndItsPicture) {
  std::optional<FrameSurface> slot;
  CpuFrame frame = CpuFrame::make_nv12(4, 4);
  std::iota(frame.data.begin(), frame.data.end(), 1);
  ASSERT_TRUE(upload_nv12(device, frame, slot).ok());
  const FrameSurface kept = *slot;
  // 4x4 fits the slot and 8x8 would need a new texture, so both the reuse and the replacement path
  // are tried.
  for (auto [w, h] : {std::pair{4u, 4u}, std::pair{8u, 8u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    CpuFrame too_short = CpuFrame::make_nv12(w, h);
    // One byte less than the luma plane: 15 bytes for 4x4, 63 for 8x8.
    too_short.data.resize(w * h - 1);
    auto r = upload_nv12(device, too_short, slot);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail, "frame too short");
    ASSERT_TRUE(slot.has_value());
    EXPECT_TRUE(slot->same_texture(kept));
    EXPECT_EQ(frame_surface_read_back(device, *slot)->data, frame.data);
  }
}

TEST_F(FrameSurfaceTest, ScriptedFaultsSurfaceAsCallErrorsAndLeaveTheSlot) {
  std::optional<FrameSurface> slot = *FrameSurface::create(device, 4, 4, PixelFormat::Nv12);
  FrameSurface kept = *slot;
  // The 8x8 frame below cannot reuse the 4x4 slot, so the upload has to allocate and meets this
  // fault.
  device.set_faults({.allocate = ENOMEM});
  auto r = upload_nv12(device, CpuFrame::make_nv12(8, 8), slot);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "allocate failed: Cannot allocate memory (errno 12)");
  EXPECT_TRUE(slot->same_texture(kept));
  device.set_faults({.read_back = EFAULT});
  EXPECT_EQ(frame_surface_read_back(device, kept).error().op, "read back");
  // The second read fails as well: a scripted fault is not used up by the first call.
  EXPECT_EQ(frame_surface_read_back(device, kept).error().error_number, EFAULT);
  EXPECT_EQ(kept.is_shared(), true);
  EXPECT_EQ(SurfaceError::own("x", "y").debug(), "SurfaceError { op: \"x\", errno: 0, detail: \"y\" }");
}

// A surface over memory another layer owns: its pixels are that memory, copies share it, and it is
// released when the last copy goes, not before.
TEST_F(FrameSurfaceTest, AWrappedSurfaceUsesItsMemoryUntilTheLastCopyGoes) {
  const std::size_t size = FrameSurface::byte_size(PixelFormat::Bgra8, 8, 2);
  ASSERT_EQ(size, 8u * 2 * 4);
  bool released = false;
  // The plain pointer is kept because the shared_ptr is moved into the surface; it stays valid as
  // long as a surface holds the memory.
  std::uint8_t* raw = new std::uint8_t[size]();
  std::shared_ptr<std::uint8_t> memory(raw, [&released](std::uint8_t* p) {
    released = true;
    delete[] p;
  });
  raw[5] = 0x42;
  std::optional<FrameSurface> copy;
  {
    auto wrapped = FrameSurface::wrap(8, 2, PixelFormat::Bgra8, std::move(memory));
    ASSERT_TRUE(wrapped.ok()) << wrapped.error().to_string();
    EXPECT_EQ(wrapped->pixels().data(), raw);
    EXPECT_EQ(wrapped->pixels().size(), size);
    EXPECT_EQ(wrapped->row_pitch(), 32u);
    // This copy outlives the inner block, so it alone must keep the memory from being released
    // there.
    copy = *wrapped;
    EXPECT_TRUE(wrapped->is_shared());
    auto back = frame_surface_read_back(device, *wrapped);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->data[5], 0x42);
  }
  EXPECT_FALSE(released);
  EXPECT_FALSE(copy->is_shared());
  copy.reset();
  EXPECT_TRUE(released);

  EXPECT_EQ(FrameSurface::wrap(8, 2, PixelFormat::Bgra8, nullptr).error().to_string(),
            "FrameSurface::wrap failed: no memory");
  // The refusal is reported under FrameSurface::new even though wrap was called, with the same
  // text that create gives.
  auto zero = FrameSurface::wrap(0, 2, PixelFormat::Bgra8, std::make_shared<std::uint8_t>(0));
  EXPECT_EQ(zero.error().to_string(), "FrameSurface::new failed: zero dimension");
}

}  // namespace
}  // namespace media
