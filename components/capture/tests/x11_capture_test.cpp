// Capture from a private Xvfb server: drawn pixels, dirty rectangles, idle time-outs and pointer moves.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "capture/screen_capture.hpp"
#include "capture/x11_display.hpp"
#include "xvfb_server.hpp"

// Xlib last: its macros (None, Bool, Status) clash with test framework names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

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
  std::optional<CapturedFrame> next_image(ScreenCapture& capture) {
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
  FrameDevice device = *create_device();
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

// The backend reads few small changes rectangle by rectangle, many as their bounding box and large
// ones as the whole monitor; the pool copies only what changed since a slot was last written. Each
// captured surface must equal the screen whatever path each step took.
TEST_F(X11CaptureTest, EveryFrameIsTheWholeScreen) {
  auto opened = capture_open(device, "primary", backend_);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto& capture = **opened;
  ASSERT_TRUE(next_image(capture).has_value());
  enum class On { Root, NewWindow, Window, UnmapWindow };
  struct Box {
    int x, y, w, h;
    On on = On::Root;
  };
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
  // Surfaces kept by a consumer, with their pixels when captured: capture never writes them again.
  std::vector<std::pair<FrameSurface, std::vector<std::uint8_t>>> held;
  Window window = 0;
  unsigned long colour = 0x102030;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& b : step.boxes) {
      switch (b.on) {
        case On::Root: fill(b.x, b.y, b.w, b.h, colour); break;
        case On::NewWindow:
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
          XDestroyWindow(painter_, window);
          XSync(painter_, False);
          break;
      }
      colour = (colour * 2654435761u + 0x9E3779) & 0xFFFFFF;
    }
    auto frame = next_image(capture);
    ASSERT_TRUE(frame.has_value());
    XImage* truth = XGetImage(painter_, DefaultRootWindow(painter_), 0, 0, 640, 480, AllPlanes, ZPixmap);
    ASSERT_NE(truth, nullptr);
    auto px = frame->surface.pixels();
    int wrong = 0;
    for (int y = 0; y < 480; ++y) {
      const auto* row = reinterpret_cast<const std::uint8_t*>(truth->data) + std::size_t(y) * truth->bytes_per_line;
      for (int x = 0; x < 640; ++x) {
        const std::uint8_t* got = px.data() + std::size_t(y) * frame->surface.row_pitch() + x * 4;
        wrong += got[0] != row[x * 4] || got[1] != row[x * 4 + 1] || got[2] != row[x * 4 + 2];
      }
    }
    XDestroyImage(truth);
    EXPECT_EQ(wrong, 0);
    if (step.hold) held.emplace_back(frame->surface, std::vector<std::uint8_t>(px.begin(), px.end()));
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE("held surface " + std::to_string(i));
    auto now = held[i].first.pixels();
    EXPECT_TRUE(std::equal(now.begin(), now.end(), held[i].second.begin(), held[i].second.end()));
  }
}

// The pictures go to another thread through a one-picture slot that the newest replaces, as to the
// encoder, which reads each one for a while and lets go of it once the next one has come, while the
// screen keeps changing and capture goes on: a picture is never written while that thread holds it
// (its pixels stay as they were when it came), and a buffer let go is written again only after that
// thread is done with it (which ThreadSanitizer checks).
TEST_F(X11CaptureTest, APictureHeldOnAnotherThreadIsNotWrittenUntilItIsLetGo) {
  auto opened = capture_open(device, "primary", backend_);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto& capture = **opened;
  std::mutex mutex;
  std::condition_variable_any arrived;
  std::optional<FrameSurface> handed;
  std::atomic<int> torn{0}, read{0};
  std::jthread reader([&](std::stop_token stop) {
    const auto sum = [](const FrameSurface& s) {  // a pixel in every 16 of each row: quick, as a reader must be
      std::uint64_t total = 0;
      auto px = s.pixels();
      for (std::size_t at = 0; at < px.size(); at += 64) total = total * 31 + px[at] + px[at + 1] + px[at + 2];
      return total;
    };
    std::optional<FrameSurface> previous;
    for (;;) {
      std::optional<FrameSurface> picture;
      {
        std::unique_lock lock(mutex);
        if (!arrived.wait(lock, stop, [&] { return handed.has_value(); })) return;
        picture = std::move(handed);
        handed.reset();
      }
      previous.reset();  // capture may take its buffer for the next picture now
      const std::uint64_t before = sum(*picture);
      std::this_thread::sleep_for(3ms);
      if (sum(*picture) != before) torn.fetch_add(1);
      read.fetch_add(1);
      previous = std::move(picture);
    }
  });
  unsigned long colour = 0x204060;
  for (int i = 0; i < 60; ++i) {
    fill((i * 37) % 600, (i * 23) % 440, 40, 40, colour);
    colour = (colour * 2654435761u + 0x9E3779) & 0xFFFFFF;
    auto frame = next_image(capture);
    ASSERT_TRUE(frame.has_value());
    std::lock_guard lock(mutex);
    handed = std::move(frame->surface);  // an unread older one is dropped
    arrived.notify_one();
  }
  reader.request_stop();
  reader.join();
  EXPECT_GT(read.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

// A consumer may keep a captured picture after the capturer and its connection are gone.
TEST_F(X11CaptureTest, APictureOutlivesItsCapturer) {
  fill(10, 10, 20, 20, 0x00C0FF);
  std::optional<FrameSurface> kept;
  {
    auto opened = capture_open(device, "primary", backend_);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    auto frame = next_image(**opened);
    ASSERT_TRUE(frame.has_value());
    kept = frame->surface;
  }
  backend_.reset();
  auto px = kept->pixels();
  const std::size_t at = std::size_t(15) * kept->row_pitch() + 15 * 4;
  EXPECT_EQ(px[at + 0], 0xFF);
  EXPECT_EQ(px[at + 1], 0xC0);
  EXPECT_EQ(px[at + 2], 0x00);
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

// One Xvfb screen split into two RandR monitors, side by side, as `xrandr --setmonitor` does: capture
// lists both halves (beside the screen's own monitor), opens either one alone and sees only its changes.
class X11TwoMonitorCaptureTest : public ::testing::Test {
 protected:
  static constexpr int kW = 1280, kH = 480;
  static void SetUpTestSuite() {
    auto server = testsupport::XvfbServer::start(kW, kH);
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_.reset(*server);
    Display* d = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(d, nullptr);
    set_monitor(d, "LEFT", 0);
    set_monitor(d, "RIGHT", kW / 2);
    XSync(d, False);
    XCloseDisplay(d);  // monitors stay with the server (it does not reset)
  }
  static void TearDownTestSuite() { server_.reset(); }

  static void set_monitor(Display* d, const char* name, int x) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);  // no outputs: a monitor of its own
    m->name = XInternAtom(d, name, False);
    m->x = x;
    m->y = 0;
    m->width = kW / 2;
    m->height = kH;
    m->mwidth = 170;
    m->mheight = 127;
    XRRSetMonitor(d, DefaultRootWindow(d), m);
    XRRFreeMonitors(m);
  }

  static inline std::unique_ptr<testsupport::XvfbServer> server_;
};

TEST_F(X11TwoMonitorCaptureTest, EachHalfIsAMonitorOfItsOwn) {
  Display* painter = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(painter, nullptr);
  GC gc = XCreateGC(painter, DefaultRootWindow(painter), 0, nullptr);
  XSetForeground(painter, gc, 0xFF0000);
  XFillRectangle(painter, DefaultRootWindow(painter), gc, 0, 0, kW / 2, kH);
  XSetForeground(painter, gc, 0x0000FF);
  XFillRectangle(painter, DefaultRootWindow(painter), gc, kW / 2, 0, kW / 2, kH);
  XSync(painter, False);

  auto backend = open_x11_display(server_->display());
  ASSERT_TRUE(backend.ok()) << backend.error().message;
  auto outputs = enumerate_outputs(**backend);
  ASSERT_TRUE(outputs.ok()) << outputs.error().to_string();
  std::vector<std::string> names;
  for (const auto& o : *outputs) names.push_back(o.name);
  // Primary (at the origin) first, then by name.
  ASSERT_EQ(names, (std::vector<std::string>{"LEFT", "screen", "RIGHT"}));
  EXPECT_EQ((*outputs)[2].left, kW / 2);
  EXPECT_EQ((*outputs)[2].right, kW);

  FrameDevice device = *create_device();
  struct Case {
    const char* id;
    std::uint32_t width;
    std::uint8_t left_blue, right_blue;  // the blue byte at the captured picture's two edges
  } cases[] = {{"LEFT", kW / 2, 0, 0}, {"RIGHT", kW / 2, 0xFF, 0xFF}, {"2", kW / 2, 0xFF, 0xFF},
               {"screen", kW, 0, 0xFF}, {"primary", kW / 2, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto opened = capture_open(device, c.id, *backend);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    std::optional<CapturedFrame> frame;
    for (int i = 0; i < 20 && !frame; ++i) {
      auto next = (*opened)->next_frame(50ms);
      ASSERT_TRUE(next.ok()) << next.error().to_string();
      if (next->has_value() && !(*next)->pointer_only) frame = std::move(**next);
    }
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, std::uint32_t(kH));
    auto px = frame->surface.pixels();
    const std::size_t row = std::size_t(kH / 2) * frame->surface.row_pitch();
    EXPECT_EQ(px[row + 0], c.left_blue);
    EXPECT_EQ(px[row + std::size_t(c.width - 1) * 4], c.right_blue);
  }

  // Drawing on the left half is no change of the right monitor; drawing on the right half shows in its
  // picture, in its own coordinates.
  auto right = capture_open(device, "RIGHT", *backend);
  ASSERT_TRUE(right.ok());
  while ((*right)->next_frame(30ms).value().has_value()) {
  }
  XSetForeground(painter, gc, 0xFFFF00);
  XFillRectangle(painter, DefaultRootWindow(painter), gc, 100, 50, 20, 10);
  XSync(painter, False);
  auto elsewhere = (*right)->next_frame(100ms);
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_FALSE(elsewhere->has_value()) << "a frame for a change on the other monitor";
  XSetForeground(painter, gc, 0x00FF00);
  XFillRectangle(painter, DefaultRootWindow(painter), gc, kW / 2 + 100, 50, 20, 10);
  XSync(painter, False);
  std::optional<CapturedFrame> drawn;
  for (int i = 0; i < 20 && !drawn; ++i) {
    auto next = (*right)->next_frame(50ms);
    ASSERT_TRUE(next.ok());
    if (next->has_value() && !(*next)->pointer_only) drawn = std::move(**next);
  }
  ASSERT_TRUE(drawn.has_value());
  bool covered = false;
  for (const auto& r : drawn->dirty_rects) covered |= r.left <= 100 && r.top <= 50 && r.right >= 120 && r.bottom >= 60;
  EXPECT_TRUE(covered);
  auto px = drawn->surface.pixels();
  EXPECT_EQ(px[std::size_t(55) * drawn->surface.row_pitch() + 110 * 4 + 1], 0xFF);  // green
  XFreeGC(painter, gc);
  XCloseDisplay(painter);
}

// A server that cannot attach this process's shared memory (it lives in an IPC namespace of its own,
// as a server on another machine would) cannot be captured: opening says so instead of handing out
// frames that never fill.
TEST(X11CaptureShm, AServerThatCannotAttachTheSegmentsFailsToOpen) {
  auto server = testsupport::XvfbServer::start(320, 240, {}, {"unshare", "--ipc"});
  if (!server.ok()) GTEST_SKIP() << "cannot start Xvfb in its own IPC namespace: " << server.error().message;
  std::unique_ptr<testsupport::XvfbServer> own(*server);
  auto backend = open_x11_display(own->display());
  ASSERT_TRUE(backend.ok()) << backend.error().message;
  FrameDevice device = *create_device();
  auto opened = capture_open(device, "primary", *backend);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, CaptureErrorKind::CallFailed);
  EXPECT_EQ(opened.error().op, "XShmAttach");
  EXPECT_EQ(opened.error().text.rfind("X error ", 0), 0u) << opened.error().to_string();
}

TEST(X11CaptureLoss, ALostServerIsAConnectionLossNotAnExit) {
  auto server = testsupport::XvfbServer::start(320, 240);
  ASSERT_TRUE(server.ok()) << server.error().message;
  std::unique_ptr<testsupport::XvfbServer> own(*server);
  auto backend = open_x11_display(own->display());
  ASSERT_TRUE(backend.ok());
  FrameDevice device = *create_device();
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
  EXPECT_EQ(error.kind, CaptureErrorKind::ConnectionLost) << error.to_string();
  // The recovery policy ends the session on a lost connection instead of retrying.
  EXPECT_TRUE(std::holds_alternative<ReinitGiveUp>(classify_capture_error(error, 0)));
}

}  // namespace
}  // namespace media
