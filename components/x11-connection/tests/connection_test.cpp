// The process's one Xlib error routing, against private Xvfb servers: each protocol error reaches the
// connection it arrived on, displays opened elsewhere keep the handler their library installed, and a
// lost server breaks the connection instead of ending the process.
#include "x11/connection.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "xvfb_server.hpp"

// Xlib last: its macros clash with test framework names.
#include <X11/Xlib.h>

namespace media::x11 {
namespace {

// A request that fails with BadWindow on any server, and the round trip that brings its error back.
void provoke_bad_window(Display* d) {
  XMapWindow(d, 0x1);  // an id no client owns
  XSync(d, False);
}

// What a toolkit's own handler saw (the displays it was called for).
std::vector<Display*> g_foreign_errors;
int foreign_handler(Display* d, XErrorEvent*) {
  g_foreign_errors.push_back(d);
  return 0;
}

class X11ConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = testsupport::XvfbServer::start(64, 64);
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_.reset(*server);
  }
  static void TearDownTestSuite() { server_.reset(); }
  static inline std::unique_ptr<testsupport::XvfbServer> server_;
};

TEST_F(X11ConnectionTest, EachErrorReachesTheConnectionItArrivedOn) {
  auto a = open(server_->display());
  auto b = open(server_->display());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  provoke_bad_window(a->display);
  EXPECT_EQ(take_error(*b), 0);
  const ProtocolError error = take_protocol_error(*a);
  EXPECT_EQ(error.code, BadWindow);
  EXPECT_EQ(error.request, 8);  // MapWindow
  EXPECT_NE(error.name.find("BadWindow"), std::string::npos) << error.name;
  EXPECT_EQ(error.to_string(), "X error 3 (" + error.name + ") on request 8.0");
  EXPECT_EQ(take_error(*a), 0) << "an error is reported once";

  // A connection opened after another one closed (perhaps at the same address) starts clean.
  a.reset();
  auto c = open(server_->display());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(take_error(*c), 0);
  provoke_bad_window(b->display);
  EXPECT_EQ(take_error(*c), 0);
  EXPECT_EQ(take_error(*b), BadWindow);
  EXPECT_EQ(open(":no-such-display"), nullptr);
}

// A toolkit's handler stays in charge of the toolkit's displays, whether it was installed before our
// first connection or after it.
TEST_F(X11ConnectionTest, DisplaysOpenedElsewhereKeepTheirOwnHandler) {
  struct Order {
    const char* name;
    bool toolkit_first;
  } orders[] = {{"toolkit handler installed first", true}, {"toolkit handler installed later", false}};
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    g_foreign_errors.clear();
    std::unique_ptr<Connection> earlier;
    if (!order.toolkit_first) earlier = open(server_->display());
    XSetErrorHandler(foreign_handler);
    Display* toolkit = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(toolkit, nullptr);
    auto ours = open(server_->display());
    ASSERT_NE(ours, nullptr);

    provoke_bad_window(toolkit);
    EXPECT_EQ(g_foreign_errors, std::vector<Display*>{toolkit});
    provoke_bad_window(ours->display);
    EXPECT_EQ(take_error(*ours), BadWindow);
    EXPECT_EQ(g_foreign_errors.size(), 1u) << "our connection's error went to the toolkit";
    if (earlier) {
      provoke_bad_window(earlier->display);
      EXPECT_EQ(take_error(*earlier), BadWindow);
      EXPECT_EQ(g_foreign_errors.size(), 1u);
    }
    XCloseDisplay(toolkit);
  }
  // Without a toolkit's handler, an error on a display nobody claims is dropped, not fatal.
  XSetErrorHandler(nullptr);
  auto ours = open(server_->display());
  Display* plain = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(plain, nullptr);
  provoke_bad_window(plain);
  XCloseDisplay(plain);
}

TEST(X11ConnectionLoss, ALostServerBreaksTheConnectionInsteadOfEndingTheProcess) {
  auto server = testsupport::XvfbServer::start(64, 64);
  ASSERT_TRUE(server.ok()) << server.error().message;
  std::unique_ptr<testsupport::XvfbServer> own(*server);
  auto conn = open(own->display());
  ASSERT_NE(conn, nullptr);
  own.reset();
  XSync(conn->display, False);  // the server is gone: Xlib's I/O error, which used to exit
  EXPECT_TRUE(conn->broken);
}

}  // namespace
}  // namespace media::x11
