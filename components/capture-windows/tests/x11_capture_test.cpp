// Capture from a private Xvfb server: drawn pixels, dirty rectangles, idle time-outs and pointer moves.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "capture/duplication_capture.hpp"
#include "capture/x11_display.hpp"
#include "xvfb_server.hpp"

// Xlib last: its macros (None, Bool, Status) clash with test framework names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace media {
namespace {

using namespace std::chrono_literals;

// One Xvfb server serves the whole suite, while each test gets its own painting connection and
// backend. What a test draws therefore stays on the screen for the next one, and tests should
// compare with what they drew or read back, not with an empty desktop.
class X11CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = testsupport::XvfbServer::start(640, 480);
    ASSERT_TRUE(server.ok()) << server.error().message;
    // The result holds a plain pointer, and the unique_ptr takes over its ownership here.
    server_.reset(*server);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // The test paints over a connection of its own, so the capture sees the changes as coming from
    // another client.
    painter_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(painter_, nullptr);
    auto backend = open_x11_display(server_->display());
    ASSERT_TRUE(backend.ok()) << backend.error().message;
    backend_ = *backend;
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, where the connection may be
    // null.
    if (painter_) XCloseDisplay(painter_);
  }

  void fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(painter_, DefaultRootWindow(painter_), 0, nullptr);
    XSetForeground(painter_, gc, rgb);
    XFillRectangle(painter_, DefaultRootWindow(painter_), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(painter_, gc);
    // Waits until the server has processed the drawing. Without it the requests could still sit in
    // the client's buffer when the capture looks for a change.
    XSync(painter_, False);
  }

  // Skips frames until one with a new image arrives (at most a second).
  std::optional<CapturedFrame> next_image(DuplicationCapture& capture) {
    for (int i = 0; i < 20; ++i) {
      auto frame = capture.next_frame(50ms);
      if (!frame.ok()) {
        // The fatal ASSERT macros return void and cannot be used in a function with a result, so
        // the failure is recorded and an empty optional lets the caller stop.
        ADD_FAILURE() << frame.error().to_string();
        return std::nullopt;
      }
      // An empty result is a time-out and a pointer-only frame has no new image; both lead to
      // another try.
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
  // The opening image is taken before anything is drawn, so that the next one is caused by the
  // fill.
  auto first = next_image(capture);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->width, 640u);
  EXPECT_EQ(first->height, 480u);

  fill(100, 50, 40, 30, 0xFF8040);
  auto frame = next_image(capture);
  ASSERT_TRUE(frame.has_value());
  ASSERT_FALSE(frame->dirty_rects.empty());
  bool covered = false;
  // The fill spans 100 to 140 across and 50 to 80 down. A larger rectangle is accepted, but one
  // single rectangle has to contain it all.
  for (const auto& r : frame->dirty_rects) covered |= r.left <= 100 && r.top <= 50 && r.right >= 140 && r.bottom >= 80;
  EXPECT_TRUE(covered);
  auto px = frame->surface.pixels();
  // Pixel (110, 60) lies inside the fill. Rows are stepped by the surface's pitch, which may
  // exceed 640 * 4, and each pixel takes four bytes.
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

// The backend reads few small changes rectangle by rectangle, many as their bounding box and large
// ones as the whole monitor; the pool copies only what changed since a slot was last written. Each
// captured surface must equal the screen whatever path each step took.
TEST_F(X11CaptureTest, EveryFrameIsTheWholeScreen) {
  auto opened = capture_open(device, "primary", backend_);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto& capture = **opened;
  ASSERT_TRUE(next_image(capture).has_value());
  // Tells where a box is drawn. Boxes for Window use the window's own coordinates: (10, 10) in a
  // window placed at (400, 50) lands on (410, 60) of the screen.
  enum class On { Root, NewWindow, Window, UnmapWindow };
  struct Box {
    int x, y, w, h;
    On on = On::Root;
  };
  // All boxes of a step are drawn before one frame is taken. With hold set, the test keeps that
  // frame's surface to the end, so later frames have to be written elsewhere while it is in use.
  // The order matters: the window steps need the window made by an earlier one.
  struct Step {
    const char* name;
    std::vector<Box> boxes;
    bool hold;
  } steps[] = {
      {"one small rectangle", {{10, 10, 20, 20}}, false},
      {"three apart", {{0, 0, 5, 5}, {600, 400, 40, 80}, {300, 200, 1, 1}}, true},
      {"six apart: their bounding box", {{5, 5, 3, 3}, {50, 60, 7, 2}, {100, 20, 9, 9}, {200, 300, 4, 4},
                                         {250, 100, 6, 3}, {320, 240, 5, 5}}, false},
      {"most of the screen", {{0, 0, 600, 400}}, true},
      {"the far corner", {{639, 479, 1, 1}}, false},
      {"a band", {{0, 200, 640, 10}}, false},
      {"back to small", {{20, 30, 2, 50}}, false},
      {"a window appears", {{400, 50, 120, 90, On::NewWindow}}, false},
      {"drawing inside the window", {{10, 10, 30, 20, On::Window}}, true},
      {"the window goes away", {{0, 0, 0, 0, On::UnmapWindow}}, false},
  };
  std::vector<FrameSurface> held;
  Window window = 0;
  unsigned long colour = 0x102030;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& b : step.boxes) {
      switch (b.on) {
        case On::Root: fill(b.x, b.y, b.w, b.h, colour); break;
        case On::NewWindow:
          // The colour is the window's background, which the server paints when the window is
          // mapped, so no drawing call is needed.
          window = XCreateSimpleWindow(painter_, DefaultRootWindow(painter_), b.x, b.y, unsigned(b.w), unsigned(b.h), 0,
                                       0, colour);
          XMapWindow(painter_, window);
          XSync(painter_, False);
          break;
        case On::Window: {
          GC gc = XCreateGC(painter_, window, 0, nullptr);
          XSetForeground(painter_, gc, colour);
          XFillRectangle(painter_, window, gc, b.x, b.y, unsigned(b.w), unsigned(b.h));
          XFreeGC(painter_, gc);
          XSync(painter_, False);
          break;
        }
        case On::UnmapWindow:
          // Destroying a mapped window also unmaps it and uncovers the root behind it, a change
          // the test never painted itself. The box's numbers are unused.
          XDestroyWindow(painter_, window);
          XSync(painter_, False);
          break;
      }
      // Every box gets a colour of its own, so a region that was not copied shows an older colour
      // and is counted as wrong. With an odd addend and a multiplier that is 1 modulo 4, the
      // sequence passes through all 2^24 colours before repeating.
      colour = (colour * 2654435761u + 0x9E3779) & 0xFFFFFF;
    }
    auto frame = next_image(capture);
    ASSERT_TRUE(frame.has_value());
    // The reference comes from the server itself after the capture, with nothing drawn in between.
    // Reading the root includes the visible child window.
    XImage* truth = XGetImage(painter_, DefaultRootWindow(painter_), 0, 0, 640, 480, AllPlanes, ZPixmap);
    ASSERT_NE(truth, nullptr);
    auto px = frame->surface.pixels();
    int wrong = 0;
    for (int y = 0; y < 480; ++y) {
      const auto* row = reinterpret_cast<const std::uint8_t*>(truth->data) + std::size_t(y) * truth->bytes_per_line;
      for (int x = 0; x < 640; ++x) {
        const std::uint8_t* got = px.data() + std::size_t(y) * frame->surface.row_pitch() + x * 4;
        // Blue, green and red are compared; the fourth byte carries no colour and is left out.
        // Wrong pixels are counted so that a bad frame gives one message instead of up to 307200.
        wrong += got[0] != row[x * 4] || got[1] != row[x * 4 + 1] || got[2] != row[x * 4 + 2];
      }
    }
    XDestroyImage(truth);
    EXPECT_EQ(wrong, 0);
    if (step.hold) held.push_back(frame->surface);
  }
}

TEST_F(X11CaptureTest, PointerMoveYieldsAPointerOnlyFrame) {
  auto opened = capture_open(device, "0", backend_);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto& capture = **opened;
  ASSERT_TRUE(next_image(capture).has_value());
  // Drains what is still pending until a wait times out, so that the next frame can be put down to
  // the pointer move.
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
  // Positions are scaled from pixels to 0..65535 with the fraction dropped: 100 of 640 gives 10239
  // and 200 of 480 gives 27306.
  EXPECT_EQ(pos->x, 100 * 65535 / 640);
  EXPECT_EQ(pos->y, 200 * 65535 / 480);
}

TEST_F(X11CaptureTest, UnknownMonitorNamesTheAvailableOnes) {
  auto opened = capture_open(device, "no-such-output", backend_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, CaptureErrorKind::InvalidState);
  // Only the start of the list is matched, since the output names are the server's to choose.
  EXPECT_NE(opened.error().to_string().find("monitor no-such-output not found among ["), std::string::npos);
}

// A server that cannot attach this process's shared memory (it lives in an IPC namespace of its own,
// as a server on another machine would) cannot be captured: opening says so instead of handing out
// frames that never fill.
TEST(X11CaptureShm, AServerThatCannotAttachTheSegmentsFailsToOpen) {
  // The extra arguments start the server under unshare. Where that is not permitted the test is
  // skipped, as the situation cannot be set up.
  auto server = testsupport::XvfbServer::start(320, 240, {}, {"unshare", "--ipc"});
  if (!server.ok()) GTEST_SKIP() << "cannot start Xvfb in its own IPC namespace: " << server.error().message;
  std::unique_ptr<testsupport::XvfbServer> own(*server);
  auto backend = open_x11_display(own->display());
  // Connecting still works; the failure must appear when the capture opens, as a CallFailed that
  // names the duplication call.
  ASSERT_TRUE(backend.ok()) << backend.error().message;
  GpuDevice device = *create_d3d11_device();
  auto opened = capture_open(device, "primary", *backend);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, CaptureErrorKind::CallFailed);
  EXPECT_EQ(opened.error().op, "DuplicateOutput");
}

// Xlib's default answer to a broken connection is to end the process, so reaching the final checks
// is already part of the result.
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
  // A working call first shows that the later error comes from losing the server.
  ASSERT_TRUE(capture.next_frame(100ms).ok());
  own.reset();  // the X server goes away under the capturer
  CaptureError error;
  // The loss may take a few calls to show, so up to 50 waits of 20 ms are allowed. If none fails,
  // error keeps its default kind, InvalidState, and the check below reports it.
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
