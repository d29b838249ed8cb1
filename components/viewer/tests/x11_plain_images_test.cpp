// The presenter on X servers it cannot share memory with: one without the MIT-SHM extension, and one
// that offers it but cannot attach this process's segments (as a server on another machine). The back
// buffers are then client memory put with XPutImage, and the picture still lands in its destination
// rectangle with black around it.
#include <gtest/gtest.h>

#include <memory>

#include "capture/x11_display.hpp"
#include "viewer/presenter.hpp"
#include "xvfb_server.hpp"
#include "x11_test_support.hpp"

// Xlib last: its macros clash with test framework names.
#include <X11/Xlib.h>

namespace media {
namespace {

// Opens a server in a System V IPC namespace of its own, which sees none of this process's segments;
// nullptr (the test skips) where that needs privileges the test does not have.
std::unique_ptr<testsupport::XvfbServer> start_unshared_server() {
  auto server = testsupport::XvfbServer::start(640, 480, {}, {"unshare", "--ipc"});
  if (!server.ok()) return nullptr;
  return std::unique_ptr<testsupport::XvfbServer>(*server);
}

void expect_presents_on(const std::string& display, bool server_offers_shm) {
  std::unique_ptr<Display, int (*)(Display*)> probe(XOpenDisplay(display.c_str()), XCloseDisplay);
  ASSERT_NE(probe, nullptr);
  int opcode = 0, event_base = 0, error_base = 0;
  ASSERT_EQ(XQueryExtension(probe.get(), "MIT-SHM", &opcode, &event_base, &error_base) != 0, server_offers_shm);

  auto window = presenter_create("viewer", 320, 240, display);
  ASSERT_TRUE(window.ok()) << window.error().to_string();
  x11_test::expect_presents_in_rectangle(*window, probe.get());
  presenter_destroy(*window);
}

TEST(X11PlainImages, WithoutTheExtensionThePictureLandsInItsRectangle) {
  auto server = testsupport::XvfbServer::start(640, 480, {"-extension", "MIT-SHM"});
  ASSERT_TRUE(server.ok()) << server.error().message;
  std::unique_ptr<testsupport::XvfbServer> keep(*server);
  expect_presents_on(keep->display(), false);
}

TEST(X11PlainImages, ASegmentTheServerCannotAttachFallsBackToClientMemory) {
  auto keep = start_unshared_server();
  if (!keep) GTEST_SKIP() << "cannot start Xvfb in its own IPC namespace (unshare --ipc needs privileges)";
  expect_presents_on(keep->display(), true);
}

// Capture connects to X in the same process, after the presenter window exists: the presenter must
// still learn that its segments cannot be attached, or it presents into nothing.
TEST(X11PlainImages, AFailedAttachStaysVisibleWhenCaptureConnectsLater) {
  auto keep = start_unshared_server();
  if (!keep) GTEST_SKIP() << "cannot start Xvfb in its own IPC namespace (unshare --ipc needs privileges)";
  std::unique_ptr<Display, int (*)(Display*)> probe(XOpenDisplay(keep->display().c_str()), XCloseDisplay);
  ASSERT_NE(probe, nullptr);
  auto window = presenter_create("viewer", 320, 240, keep->display());
  ASSERT_TRUE(window.ok()) << window.error().to_string();
  auto capture = open_x11_display(keep->display());
  ASSERT_TRUE(capture.ok()) << capture.error().message;
  x11_test::expect_presents_in_rectangle(*window, probe.get());
  presenter_destroy(*window);
}

}  // namespace
}  // namespace media
