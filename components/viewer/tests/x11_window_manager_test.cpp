// Full screen of the presenter window under a running EWMH window manager (jwm on a private Xvfb):
// the manager is asked through _NET_WM_STATE_FULLSCREEN, the window covers the monitor, and leaving
// gives the manager's normal state back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "viewer/presenter.hpp"
#include "private_x_server.hpp"
#include "x11_test_support.hpp"
#include "xvfb_server.hpp"

// Xlib last: its macros clash with test framework names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace media {
namespace {

using x11_test::pump_until;

constexpr int kScreenW = 640, kScreenH = 480;
constexpr std::uint32_t kClientW = 320, kClientH = 240;

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

class X11WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x11_test::WindowManager::installed()) {
      GTEST_SKIP() << "jwm is not installed (apt-get install jwm); full screen under a window manager is not tested";
    }
    auto server = testsupport::XvfbServer::start(kScreenW, kScreenH);
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_.reset(*server);
    auto wm = x11_test::WindowManager::start(server_->display());
    ASSERT_TRUE(wm.ok()) << wm.error().message;
    wm_ = std::move(*wm);
    probe_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(probe_, nullptr);
    fullscreen_atom_ = XInternAtom(probe_, "_NET_WM_STATE_FULLSCREEN", False);
    auto window = presenter_create("viewer", kClientW, kClientH, server_->display());
    ASSERT_TRUE(window.ok()) << window.error().to_string();
    window_.emplace(std::move(window).value());
    // Managed once the manager has put the window into a frame of its own.
    ASSERT_TRUE(pump_until(*window_, [&] { return top_level() != window_->x_window(); }))
        << "jwm did not manage the window";
  }
  void TearDown() override {
    if (window_) presenter_destroy(*window_);
    window_.reset();
    if (probe_ != nullptr) XCloseDisplay(probe_);
    wm_.reset();
    server_.reset();
  }

  // The window's ancestor that is a child of the root: the manager's frame once it is managed.
  Window top_level() {
    Window w = window_->x_window();
    for (int depth = 0; depth < 16; ++depth) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(probe_, w, &root, &parent, &children, &count)) return 0;
      if (children != nullptr) XFree(children);
      if (parent == root) return w;
      w = parent;
    }
    return 0;
  }

  Geometry frame_geometry() {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(probe_, top_level(), &a)) return {};
    return {a.x, a.y, a.width, a.height};
  }

  // The client area's rectangle in root coordinates.
  Geometry client_geometry() {
    XWindowAttributes a{};
    int x = 0, y = 0;
    Window child = 0;
    if (!XGetWindowAttributes(probe_, window_->x_window(), &a)) return {};
    if (!XTranslateCoordinates(probe_, window_->x_window(), DefaultRootWindow(probe_), 0, 0, &x, &y, &child)) return {};
    return {x, y, a.width, a.height};
  }

  bool state_is_fullscreen() {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(probe_, window_->x_window(), XInternAtom(probe_, "_NET_WM_STATE", False), 0, 64, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        type == XA_ATOM) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      found = std::find(atoms, atoms + count, fullscreen_atom_) != atoms + count;
    }
    if (data != nullptr) XFree(data);
    return found;
  }

  std::unique_ptr<testsupport::XvfbServer> server_;
  std::unique_ptr<x11_test::WindowManager> wm_;
  Display* probe_ = nullptr;
  Atom fullscreen_atom_ = 0;
  std::optional<PresenterWindow> window_;
};

TEST_F(X11WindowManagerTest, FullScreenThroughTheManagerCoversTheMonitorAndTogglesBack) {
  const Geometry screen{0, 0, kScreenW, kScreenH};
  const Geometry framed = frame_geometry();
  ASSERT_NE(framed, screen);
  bool fullscreen = false;
  std::optional<WindowPlacement> saved;

  presenter_set_fullscreen(*window_, fullscreen, saved);
  EXPECT_TRUE(fullscreen);
  EXPECT_TRUE(saved.has_value());
  EXPECT_TRUE(pump_until(*window_, [&] {
    return state_is_fullscreen() && window_->resized() && window_->client_width() == kScreenW &&
           window_->client_height() == kScreenH;
  })) << "client " << window_->client_width() << "x" << window_->client_height();
  EXPECT_EQ(frame_geometry(), screen);
  EXPECT_EQ(client_geometry(), screen);
  window_->clear_resized();

  presenter_set_fullscreen(*window_, fullscreen, saved);
  EXPECT_FALSE(fullscreen);
  EXPECT_FALSE(saved.has_value());
  EXPECT_TRUE(pump_until(*window_, [&] {
    return !state_is_fullscreen() && window_->resized() && window_->client_width() == kClientW &&
           window_->client_height() == kClientH;
  })) << "client " << window_->client_width() << "x" << window_->client_height();
  EXPECT_EQ(frame_geometry(), framed);

  // A second round trip behaves the same (the manager's saved state is not used up).
  presenter_set_fullscreen(*window_, fullscreen, saved);
  EXPECT_TRUE(pump_until(*window_, [&] { return state_is_fullscreen() && window_->client_width() == kScreenW; }));
  presenter_set_fullscreen(*window_, fullscreen, saved);
  EXPECT_TRUE(pump_until(*window_, [&] { return !state_is_fullscreen() && window_->client_width() == kClientW; }));
}

TEST_F(X11WindowManagerTest, AManagerThatDiedLeavesAStaleCheckAndTheWindowIsSizedItself) {
  // Killed outright, the manager leaves _NET_SUPPORTING_WM_CHECK on the root naming a window that no
  // longer exists; nobody would answer a _NET_WM_STATE request.
  wm_->process.kill_now();
  ASSERT_TRUE(pump_until(*window_, [&] { return top_level() == window_->x_window(); }))
      << "the window did not return to the root";
  bool fullscreen = false;
  std::optional<WindowPlacement> saved;
  presenter_set_fullscreen(*window_, fullscreen, saved);
  EXPECT_TRUE(pump_until(*window_, [&] {
    return window_->client_width() == kScreenW && window_->client_height() == kScreenH;
  })) << "client " << window_->client_width() << "x" << window_->client_height();
  EXPECT_EQ(client_geometry(), (Geometry{0, 0, kScreenW, kScreenH}));
  presenter_set_fullscreen(*window_, fullscreen, saved);
  EXPECT_TRUE(pump_until(*window_, [&] { return window_->client_width() == kClientW; }));
}

}  // namespace
}  // namespace media
