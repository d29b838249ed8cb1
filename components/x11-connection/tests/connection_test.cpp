// The process's one Xlib error routing, against private Xvfb servers: each protocol error reaches the
// connection it arrived on, displays opened elsewhere keep the handler their library installed, and a
// lost server breaks the connection instead of ending the process. An open that the server turns away
// is tried again, and its failure names the display.
#include "x11/connection.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "xvfb_server.hpp"

// Xlib last: its macros clash with test framework names.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

namespace media::x11 {
namespace {

using std::chrono::milliseconds;

std::unique_ptr<Connection> must_open(const std::string& name) {
  auto opened = open(name);
  EXPECT_TRUE(opened.ok()) << opened.error().message;
  return opened.ok() ? std::move(opened).value() : nullptr;
}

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
  auto a = must_open(server_->display());
  auto b = must_open(server_->display());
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
  auto c = must_open(server_->display());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(take_error(*c), 0);
  provoke_bad_window(b->display);
  EXPECT_EQ(take_error(*c), 0);
  EXPECT_EQ(take_error(*b), BadWindow);
  OpenRetry once;
  once.give_up_after = milliseconds(0);
  EXPECT_FALSE(open(":no-such-display", once).ok());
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
    if (!order.toolkit_first) earlier = must_open(server_->display());
    XSetErrorHandler(foreign_handler);
    Display* toolkit = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(toolkit, nullptr);
    auto ours = must_open(server_->display());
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
  auto ours = must_open(server_->display());
  Display* plain = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(plain, nullptr);
  provoke_bad_window(plain);
  XCloseDisplay(plain);
}

// Every extension with events of its own (MIT-SHM here) enters a display it serves in a record that
// libXext keeps for the whole process and frees when the last display in it closes. Connections
// opened, used and closed on several threads at once leave the process whole: an open that added a
// display to the record while a close on another thread freed it corrupted the heap, and the process
// aborted within a few dozen rounds.
TEST_F(X11ConnectionTest, ConnectionsOpenedAndClosedOnSeveralThreadsAtOnceLeaveTheHeapWhole) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::atomic<int> used{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          auto c = open(server_->display());
          if (!c.ok()) continue;
          if (XShmQueryExtension((*c)->display)) used.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(used.load(), kThreads * kRounds);
}

// A connection's close waits while an open is under way on another thread (the open and the close
// take turns), so that a close never frees a record that the open is adding its display to.
TEST_F(X11ConnectionTest, AConnectionClosesOnlyOnceAnOpenUnderWayOnAnotherThreadIsDone) {
  auto first = must_open(server_->display());
  ASSERT_NE(first, nullptr);
  std::atomic<bool> attempting{false}, closing{false}, closed{false};
  bool closed_during_the_attempt = true;
  OpenRetry held;
  held.attempt = [&](const char* name) {
    attempting.store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!closing.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // Time for the close to end, were it not waiting for this open.
    std::this_thread::sleep_for(milliseconds(200));
    closed_during_the_attempt = closed.load();
    return XOpenDisplay(name);
  };
  std::jthread closer([&] {
    while (!attempting.load()) std::this_thread::yield();
    closing.store(true);
    first.reset();
    closed.store(true);
  });
  auto second = open(server_->display(), held);
  ASSERT_TRUE(second.ok()) << second.error().message;
  closer.join();
  EXPECT_FALSE(closed_during_the_attempt);
  EXPECT_TRUE(closed.load());
}

TEST(X11ConnectionLoss, ALostServerBreaksTheConnectionInsteadOfEndingTheProcess) {
  auto server = testsupport::XvfbServer::start(64, 64);
  ASSERT_TRUE(server.ok()) << server.error().message;
  std::unique_ptr<testsupport::XvfbServer> own(*server);
  auto conn = must_open(own->display());
  ASSERT_NE(conn, nullptr);
  own.reset();
  XSync(conn->display, False);  // the server is gone: Xlib's I/O error, which used to exit
  EXPECT_TRUE(conn->broken);
}

// The pauses double from the first and add up to the bound; an open that never gets through names the
// display and says how often it was tried.
TEST_F(X11ConnectionTest, AnOpenTheServerTurnsAwayIsTriedAgainUntilTheBound) {
  struct Case {
    const char* name;
    int refusals;  // attempts turned away before the real one
    bool opens;
    std::vector<long> pauses_ms;
  };
  const Case cases[] = {
      {"answered at once", 0, true, {}},
      {"turned away three times", 3, true, {25, 50, 100}},
      {"never answered", 1000, false, {25, 50, 100, 200, 400, 800, 800, 625}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    std::vector<long> pauses;
    OpenRetry retry;
    retry.attempt = [&](const char* name) -> Display* { return ++attempts <= c.refusals ? nullptr : XOpenDisplay(name); };
    retry.pause = [&](milliseconds pause) { pauses.push_back(static_cast<long>(pause.count())); };
    auto opened = open(server_->display(), retry);
    EXPECT_EQ(opened.ok(), c.opens);
    EXPECT_EQ(pauses, c.pauses_ms);
    EXPECT_EQ(attempts, static_cast<int>(c.pauses_ms.size()) + 1);
    if (!c.opens) {
      EXPECT_EQ(opened.error().message.rfind("cannot open display " + server_->display() + " after 9 attempts in ", 0), 0u)
          << opened.error().message;
    }
  }
}

// An empty name is the display $DISPLAY names, and messages say which one that is.
TEST(X11DisplayLabel, AnEmptyNameIsTheDisplayTheEnvironmentNames) {
  const char* before = getenv("DISPLAY");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::string label;
  } cases[] = {
      {":3", ":7", ":3"},
      {"", ":7", ":7 (from $DISPLAY)"},
      {"", std::nullopt, "$DISPLAY (not set)"},
      {"", "", "$DISPLAY (not set)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.env) {
      setenv("DISPLAY", c.env->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
    EXPECT_EQ(display_label(c.name), c.label);
  }
  if (saved) {
    setenv("DISPLAY", saved->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

// A server started without -noreset resets whenever its last client leaves and turns connections away
// until it is done: a connection opened right after the only one closed met a refusal one time in ten
// on an idle machine, more often on a loaded one. Each such open is tried again and gets through. The
// rounds go on until a few opens have met a refusal (or the rounds run out), so the test sees the
// retry at work without a count of rounds fixed for an idle machine (under sanitizers and load a
// round took up to 0.6 s).
TEST(X11ServerReset, AnOpenRightAfterTheLastClientLeftGetsThrough) {
  auto server = testsupport::XvfbServer::start(64, 64, {}, {}, testsupport::XvfbServer::Reset::WhenIdle);
  ASSERT_TRUE(server.ok()) << server.error().message;
  std::unique_ptr<testsupport::XvfbServer> own(*server);
  int refused = 0;
  OpenRetry counting;
  counting.attempt = [&](const char* name) {
    Display* display = XOpenDisplay(name);
    if (display == nullptr) ++refused;
    return display;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 100 && refused < 3 && std::chrono::steady_clock::now() < until; ++i) {
    SCOPED_TRACE(i);
    auto only = open(own->display());
    ASSERT_TRUE(only.ok()) << only.error().message;
    XSync((*only)->display, False);
    only->reset();  // the server starts its reset
    auto next = open(own->display(), counting);
    ASSERT_TRUE(next.ok()) << next.error().message;
  }
  RecordProperty("refused_opens", refused);
}

}  // namespace
}  // namespace media::x11
