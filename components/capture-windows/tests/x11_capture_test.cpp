// Capture from a private Xvfb server: drawn pixels, dirty rectangles, idle time-outs and pointer moves.
#include <gtest/gtest.h>

#include <memory>

#include "capture/duplication_capture.hpp"
#include "capture/x11_display.hpp"
#include "xvfb_server.hpp"

// Xlib last: its macros (None, Bool, Status) clash with test framework names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace media {
namespace {

using namespace std::chrono_literals;

class X11CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = testsupport::XvfbServer::start(640, 480);
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_.reset(*server);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    painter_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(painter_, nullptr);
    auto backend = open_x11_display(server_->display());
    ASSERT_TRUE(backend.ok()) << backend.error().message;
    backend_ = *backend;
  }
  void TearDown() override {
    if (painter_) XCloseDisplay(painter_);
  }

  void fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(painter_, DefaultRootWindow(painter_), 0, nullptr);
    XSetForeground(painter_, gc, rgb);
    XFillRectangle(painter_, DefaultRootWindow(painter_), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(painter_, gc);
    XSync(painter_, False);
  }

  // Skips frames until one with a new image arrives (at most a second).
  std::optional<CapturedFrame> next_image(DuplicationCapture& capture) {
    for (int i = 0; i < 20; ++i) {
      auto frame = capture.next_frame(50ms);
      if (!frame.ok()) {
        ADD_FAILURE() << frame.error().to_string();
        return std::nullopt;
      }
      if (frame->has_value() && !(*frame)->pointer_only) return std::move(**frame);
    }
    return std::nullopt;
  }

  static inline std::unique_ptr<testsupport::XvfbServer> server_;
  Display* painter_ = nullptr;
  std::shared_ptr<DisplayBackend> backend_;
  GpuDevice device = *create_d3d11_device();
};

TEST_F(X11CaptureTest, CapturesDrawnPixelsWithTheirDirtyRectangle) {
  auto opened = capture_open(device, "primary", backend_);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto& capture = **opened;
  auto first = next_image(capture);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->width, 640u);
  EXPECT_EQ(first->height, 480u);

  fill(100, 50, 40, 30, 0xFF8040);
  auto frame = next_image(capture);
  ASSERT_TRUE(frame.has_value());
  ASSERT_FALSE(frame->dirty_rects.empty());
  bool covered = false;
  for (const auto& r : frame->dirty_rects) covered |= r.left <= 100 && r.top <= 50 && r.right >= 140 && r.bottom >= 80;
  EXPECT_TRUE(covered);
  auto px = frame->surface.pixels();
  const std::size_t at = std::size_t(60) * frame->surface.row_pitch() + 110 * 4;
  EXPECT_EQ(px[at + 0], 0x40);  // blue
  EXPECT_EQ(px[at + 1], 0x80);  // green
  EXPECT_EQ(px[at + 2], 0xFF);  // red
  EXPECT_GT(frame->frame_seq, first->frame_seq);

  // Nothing changes: the wait ends without a frame.
  auto idle = capture.next_frame(60ms);
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(idle->has_value());
}

TEST_F(X11CaptureTest, PointerMoveYieldsAPointerOnlyFrame) {
  auto opened = capture_open(device, "0", backend_);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto& capture = **opened;
  ASSERT_TRUE(next_image(capture).has_value());
  while (capture.next_frame(20ms).value().has_value()) {
  }
  XTestFakeMotionEvent(painter_, 0, 100, 200, CurrentTime);  // Xvfb starts the pointer mid-screen
  XSync(painter_, False);
  auto frame = capture.next_frame(500ms);
  ASSERT_TRUE(frame.ok());
  ASSERT_TRUE(frame->has_value());
  EXPECT_TRUE((*frame)->pointer_only);
  ASSERT_TRUE((*frame)->cursor.has_value());
  auto pos = (*frame)->cursor->get_if<protocol::CursorMessage::Position>();
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(pos->x, 100 * 65535 / 640);
  EXPECT_EQ(pos->y, 200 * 65535 / 480);
}

TEST_F(X11CaptureTest, UnknownMonitorNamesTheAvailableOnes) {
  auto opened = capture_open(device, "no-such-output", backend_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, CaptureErrorKind::InvalidState);
  EXPECT_NE(opened.error().to_string().find("monitor no-such-output not found among ["), std::string::npos);
}

TEST(X11CaptureLoss, ALostServerIsADeviceLossNotAnExit) {
  auto server = testsupport::XvfbServer::start(320, 240);
  ASSERT_TRUE(server.ok()) << server.error().message;
  std::unique_ptr<testsupport::XvfbServer> own(*server);
  auto backend = open_x11_display(own->display());
  ASSERT_TRUE(backend.ok());
  GpuDevice device = *create_d3d11_device();
  auto opened = capture_open(device, "primary", *backend);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto& capture = **opened;
  ASSERT_TRUE(capture.next_frame(100ms).ok());
  own.reset();  // the X server goes away under the capturer
  CaptureError error;
  for (int i = 0; i < 50; ++i) {
    auto r = capture.next_frame(20ms);
    if (!r.ok()) {
      error = r.error();
      break;
    }
  }
  EXPECT_EQ(error.kind, CaptureErrorKind::DeviceLost) << error.to_string();
  // The recovery policy ends the session on a lost device instead of retrying.
  EXPECT_TRUE(std::holds_alternative<ReinitGiveUp>(classify_capture_error(error, 0)));
}

}  // namespace
}  // namespace media
