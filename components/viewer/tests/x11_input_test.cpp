// The presenter window, viewer capture and XTest injection against a private Xvfb server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "viewer/window_input_source.hpp"
#include "viewer/presenter.hpp"
#include "input/input_injector.hpp"
#include "input/xtest_backend.hpp"
#include "x11_test_support.hpp"
#include "xvfb_server.hpp"

// Xlib last: its macros (None, Bool, Status) clash with test framework names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace media {
namespace {

using protocol::ButtonState;
using protocol::InputEvent;
using protocol::MouseButton;
using namespace std::chrono_literals;
using x11_test::expect_presents_in_rectangle;
using x11_test::pump_until;

// Drives the presenter window, its input source and the XTest injector on a private X server. In
// the fixture's tests the server is shared by the suite, while the window and a second client
// connection, the probe, are made anew for each test. The probe plays user and window manager: its
// requests, or those of the injector, reach the server, come back as window events when the
// presenter is pumped, and end up in the queue that ViewerInput::drain() empties. So a test first
// flushes its requests with XSync or hands them to the injector, then pumps, and only then
// compares. The lost-connection test at the end starts a server of its own because it destroys it.
constexpr int kScreenW = 640, kScreenH = 480;
// Smaller than the screen in both directions, so entering and leaving full screen shows up as a
// change of client size.
constexpr std::uint32_t kClientW = 320, kClientH = 240;

class X11InputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = testsupport::XvfbServer::start(kScreenW, kScreenH);
    ASSERT_TRUE(server.ok()) << server.error().message;
    // The result holds a plain pointer; server_ takes ownership of it here and ends the server in
    // TearDownTestSuite.
    server_.reset(*server);
  }
  static void TearDownTestSuite() { server_.reset(); }

  // The probe is a connection separate from the presenter's, so what it reads back is the server's
  // state and not something cached on the window's side.
  void SetUp() override {
    probe_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(probe_, nullptr);
    auto window = presenter_create("viewer", kClientW, kClientH, server_->display());
    ASSERT_TRUE(window.ok()) << window.error().to_string();
    window_.emplace(std::move(window).value());
  }
  // Runs even when an assertion in SetUp failed half way, hence the checks: window_ may be empty
  // and probe_ null. The window has to be destroyed here, because presenter_create refuses a
  // second one while it exists and the next test's SetUp would fail.
  void TearDown() override {
    if (window_) presenter_destroy(*window_);
    window_.reset();
    if (probe_) XCloseDisplay(probe_);
  }

  // Moves the focus from the probe's connection and waits until the window's own event handling
  // has noticed. XSync makes the server process the request before the pumping starts. The input
  // must come from a source that is still installed on window_, or focused() would not follow and
  // the result is false after the wait.
  bool focus_viewer(ViewerInput& input) {
    XSetInputFocus(probe_, window_->x_window(), RevertToParent, CurrentTime);
    XSync(probe_, False);
    return pump_until(*window_, [&] { return input.focused(); });
  }

  static inline std::unique_ptr<testsupport::XvfbServer> server_;
  Display* probe_ = nullptr;
  std::optional<PresenterWindow> window_;
};

TEST_F(X11InputTest, PresentsThePictureInItsRectangleAndBlackElsewhere) {
  auto second = presenter_create("other", 10, 10, server_->display());
  // A second window is refused while the first one exists. The presentation check below then runs
  // on the first window, which shows that the refused call left it working.
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().op, "presenter_create");
  expect_presents_in_rectangle(*window_, probe_);
}

// A new title is the window's name for window managers of both kinds: WM_NAME and UTF-8 _NET_WM_NAME.
TEST_F(X11InputTest, ARenamedWindowCarriesItsNewTitle) {
  // The escaped bytes are the UTF-8 form of U+2014, a character Latin-1 lacks, so a title that was
  // narrowed on the way would not compare equal.
  const std::string title = "viewer \xE2\x80\x94 host (connection interrupted)";
  presenter_set_title(*window_, title);
  XSync(probe_, False);
  char* name = nullptr;
  ASSERT_NE(XFetchName(probe_, window_->x_window(), &name), 0);
  EXPECT_EQ(std::string(name), title);
  XFree(name);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* utf8 = nullptr;
  // The length of 1024 counts 32-bit units, so up to 4096 bytes are read. Asking for UTF8_STRING
  // makes a property stored under another type come back without its contents, and the comparison
  // fails.
  ASSERT_EQ(XGetWindowProperty(probe_, window_->x_window(), XInternAtom(probe_, "_NET_WM_NAME", False), 0, 1024, False,
                               XInternAtom(probe_, "UTF8_STRING", False), &type, &format, &count, &after, &utf8),
            Success);
  ASSERT_NE(utf8, nullptr);
  // The property holds 8-bit items, so count is the length in bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(utf8), count), title);
  XFree(utf8);
}

TEST_F(X11InputTest, FullScreenCoversTheScreenAndTogglesBack) {
  // The condition is true at once, so this pumps a single time: events left from creating the
  // window are handled before the full screen switch.
  ASSERT_TRUE(pump_until(*window_, [] { return true; }));
  bool fullscreen = false;
  std::optional<WindowPlacement> saved;
  // Both variables are read and written by the call. Entering sets the flag and stores the old
  // placement; the second call below finds them set, restores the placement and empties it again.
  presenter_set_fullscreen(*window_, fullscreen, saved);
  EXPECT_TRUE(fullscreen);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, (WindowPlacement{64, 64, kClientW, kClientH}));
  EXPECT_TRUE(pump_until(*window_, [&] { return window_->resized(); }));
  EXPECT_EQ(window_->client_width(), static_cast<std::uint32_t>(kScreenW));
  EXPECT_EQ(window_->client_height(), static_cast<std::uint32_t>(kScreenH));
  // Without this the flag from entering would still be set, and the wait after leaving would end
  // before the window had its old size back.
  window_->clear_resized();

  presenter_set_fullscreen(*window_, fullscreen, saved);
  EXPECT_FALSE(fullscreen);
  EXPECT_FALSE(saved.has_value());
  EXPECT_TRUE(pump_until(*window_, [&] { return window_->resized(); }));
  EXPECT_EQ(window_->client_width(), kClientW);
  EXPECT_EQ(window_->client_height(), kClientH);
}

TEST_F(X11InputTest, CloseRequestEndsThePumpAndARemovedHandlerQueuesNothing) {
  // Holds the input beyond the inner block, in which the source is destroyed, so the queue can
  // still be examined once the handler is gone.
  std::shared_ptr<ViewerInput> input;
  {
    auto source = install_window_input_source(*window_);
    ASSERT_TRUE(source.ok());
    input = source->input();
  }
  XSetInputFocus(probe_, window_->x_window(), RevertToParent, CurrentTime);
  const KeyCode a = XKeysymToKeycode(probe_, XK_a);
  // The key events are sent before the close request, so they are ahead of it when the window is
  // pumped. An empty queue at the end therefore means they were ignored.
  XTestFakeKeyEvent(probe_, a, True, CurrentTime);
  XTestFakeKeyEvent(probe_, a, False, CurrentTime);
  // The message a window manager sends when the user closes a window: the protocol's atom travels
  // in the first of the 32-bit data items.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window_->x_window();
  close.xclient.message_type = XInternAtom(probe_, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(probe_, "WM_DELETE_WINDOW", False));
  // With an event mask of 0 the server delivers the event to the client that created the window,
  // whatever events it selected.
  XSendEvent(probe_, window_->x_window(), False, 0, &close);
  XSync(probe_, False);
  EXPECT_FALSE(pump_until(*window_, [] { return false; })) << "the pump ends on the close request";
  EXPECT_FALSE(input->focused());
  EXPECT_TRUE(input->drain().empty());
}

TEST_F(X11InputTest, ANewViewerHasTheKeyboardWithoutAWindowManagerAndAFocusOutReleasesKeys) {
  auto source = install_window_input_source(*window_);
  ASSERT_TRUE(source.ok());
  ViewerInput& input = *source->input();
  // focus_viewer is deliberately not used here: the focus has to come from the viewer itself.
  ASSERT_TRUE(pump_until(*window_, [&] { return input.focused(); })) << "nobody but the viewer gives it the focus";
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(probe_, &focus, &revert);
  EXPECT_EQ(focus, window_->x_window());

  // What a console peer's focus-loss probe sends from a connection of its own.
  XEvent out{};
  // A synthetic event only: the server's real focus stays on the window. The mode and detail are
  // those of an ordinary move of the focus to an unrelated window, and the viewer must treat it as
  // a real loss.
  out.xfocus.type = FocusOut;
  out.xfocus.window = window_->x_window();
  out.xfocus.mode = NotifyNormal;
  out.xfocus.detail = NotifyNonlinear;
  XSendEvent(probe_, window_->x_window(), False, FocusChangeMask, &out);
  XSync(probe_, False);
  ASSERT_TRUE(pump_until(*window_, [&] { return !input.focused(); }));
  const std::vector<ViewerEvent> lost{ViewerEvent::FocusLost{protocol::AllKeysUpReason::FocusLost}};
  EXPECT_EQ(input.drain(), lost);
}

TEST_F(X11InputTest, TypedKeysPointerAndWheelBecomeViewerEvents) {
  auto source = install_window_input_source(*window_);
  ASSERT_TRUE(source.ok());
  ViewerInput& input = *source->input();
  // The picture fills the client area, so pointer positions are scaled over the full 320 x 240
  // pixels.
  input.set_dest_rect(ViewerRect{0, 0, static_cast<std::int32_t>(kClientW), static_cast<std::int32_t>(kClientH)});
  ASSERT_TRUE(focus_viewer(input));

  const KeyCode a = XKeysymToKeycode(probe_, XK_a);
  const KeyCode right = XKeysymToKeycode(probe_, XK_Right);
  const KeyCode ctrl_r = XKeysymToKeycode(probe_, XK_Control_R);
  const KeyCode f11 = XKeysymToKeycode(probe_, XK_F11);
  for (KeyCode k : {a, right, ctrl_r, f11}) {
    XTestFakeKeyEvent(probe_, k, True, CurrentTime);
    XTestFakeKeyEvent(probe_, k, False, CurrentTime);
  }
  // Window pixel (319, 0) in screen coordinates, as the window lies at (64, 64). It is the right
  // end of the top row and so becomes (65535, 0), the far end of the horizontal range.
  XTestFakeMotionEvent(probe_, DefaultScreen(probe_), 64 + 319, 64 + 0, CurrentTime);
  XTestFakeButtonEvent(probe_, 3, True, CurrentTime);
  XTestFakeButtonEvent(probe_, 3, False, CurrentTime);
  // In X the wheel is a set of buttons. Button 5 is one step down, and its press and release
  // together yield a single Wheel of -120.
  XTestFakeButtonEvent(probe_, 5, True, CurrentTime);
  XTestFakeButtonEvent(probe_, 5, False, CurrentTime);
  XSync(probe_, False);

  // The flag after the scan code marks extended keys: it tells the right Ctrl (0x1D, true) from
  // the left one, which has the same code. F11 appears with its release alone, since its press is
  // taken as a toggle request and counted separately below.
  const std::vector<ViewerEvent> expected{
      ViewerEvent::Key{0x1E, false, ButtonState::Down}, ViewerEvent::Key{0x1E, false, ButtonState::Up},
      ViewerEvent::Key{0x4D, true, ButtonState::Down},  ViewerEvent::Key{0x4D, true, ButtonState::Up},
      ViewerEvent::Key{0x1D, true, ButtonState::Down},  ViewerEvent::Key{0x1D, true, ButtonState::Up},
      ViewerEvent::Key{0x57, false, ButtonState::Up},   ViewerEvent::MouseMove{65535, 0},
      ViewerEvent::MouseButton{MouseButton::Right, ButtonState::Down},
      ViewerEvent::MouseButton{MouseButton::Right, ButtonState::Up},
      ViewerEvent::Wheel{-120, 0},
  };
  std::vector<ViewerEvent> got;
  // drain() empties the queue, so the events are gathered over several pumps. The result of the
  // wait is ignored because the comparison after it shows what is missing.
  pump_until(*window_, [&] {
    for (auto& e : input.drain()) got.push_back(e);
    return got.size() >= expected.size();
  });
  EXPECT_EQ(got, expected);
  EXPECT_EQ(input.take_toggle_requests(), 1u);

  // This time the server's focus really moves away, and the outcome is the same single FocusLost
  // as for the synthetic event.
  XSetInputFocus(probe_, DefaultRootWindow(probe_), RevertToParent, CurrentTime);
  XSync(probe_, False);
  ASSERT_TRUE(pump_until(*window_, [&] { return !input.focused(); }));
  const std::vector<ViewerEvent> lost{ViewerEvent::FocusLost{protocol::AllKeysUpReason::FocusLost}};
  EXPECT_EQ(input.drain(), lost);
}

TEST_F(X11InputTest, InjectedKeysButtonsWheelAndTextReachTheWindow) {
  auto source = install_window_input_source(*window_);
  ASSERT_TRUE(source.ok());
  ViewerInput& input = *source->input();
  const ViewerRect rect{0, 0, static_cast<std::int32_t>(kClientW), static_cast<std::int32_t>(kClientH)};
  input.set_dest_rect(rect);
  ASSERT_TRUE(focus_viewer(input));

  auto backend = open_xtest_backend(server_->display());
  ASSERT_TRUE(backend.ok()) << backend.error().to_string();
  // The injector's target is the whole screen, not the window, so the middle position 32768 lands
  // on screen pixel (320, 240).
  auto sink = InputInjector::create(std::move(backend).value(), {0, 0, kScreenW, kScreenH});
  ASSERT_TRUE(sink.ok()) << sink.error().to_string();
  // The button and both keys are pressed and not released, so that the closing AllKeysUp has
  // something to let go. The text is one character each of one, two and three UTF-8 bytes.
  for (const InputEvent& e : {InputEvent(InputEvent::MouseMove{1, 32768, 32768}),
                              InputEvent(InputEvent::MouseButton{2, MouseButton::Left, ButtonState::Down}),
                              InputEvent(InputEvent::Key{3, 0x1E, false, ButtonState::Down}),
                              InputEvent(InputEvent::Key{4, 0x48, true, ButtonState::Down}),
                              InputEvent(InputEvent::Wheel{5, -240, 120}),
                              InputEvent(InputEvent::Text{6, "h\xC3\xA9\xE2\x82\xAC"}),
                              InputEvent(InputEvent::AllKeysUp{protocol::AllKeysUpReason::SessionEnding})}) {
    auto r = inject_input_event(*sink, e);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  // Checked on the sending side, before the window has read the releases: nothing may stay pressed
  // on the server after AllKeysUp.
  EXPECT_EQ(sink->held_count(), 0u);

  // Pixel (320, 240) of the screen is (256, 176) in the window at (64, 64).
  const ViewerEvent move = ViewerEvent::MouseMove{normalise_position(256, 0, rect.width), normalise_position(176, 0, rect.height)};
  // The vertical wheel amount of -240 arrives as two steps of -120, the horizontal 120 as one. The
  // text arrives as Char events although a key is held, and the releases follow in the order of
  // the presses.
  const std::vector<ViewerEvent> expected{
      move,
      ViewerEvent::MouseButton{MouseButton::Left, ButtonState::Down},
      ViewerEvent::Key{0x1E, false, ButtonState::Down},
      ViewerEvent::Key{0x48, true, ButtonState::Down},
      ViewerEvent::Wheel{-120, 0},
      ViewerEvent::Wheel{-120, 0},
      ViewerEvent::Wheel{0, 120},
      ViewerEvent::Char{u'h'},
      ViewerEvent::Char{0x00E9},
      ViewerEvent::Char{0x20AC},
      ViewerEvent::MouseButton{MouseButton::Left, ButtonState::Up},
      ViewerEvent::Key{0x1E, false, ButtonState::Up},
      ViewerEvent::Key{0x48, true, ButtonState::Up},
  };
  std::vector<ViewerEvent> got;
  pump_until(*window_, [&] {
    for (auto& e : input.drain()) got.push_back(e);
    return got.size() >= expected.size();
  });
  EXPECT_EQ(got, expected);
}

// Typed characters as text for comparison: each Char unit as "U+xxxx", any other event as "other".
std::string describe(const std::vector<ViewerEvent>& events) {
  std::string out;
  // Large enough: a 16-bit unit prints as seven characters, such as "U+20AC ", plus the
  // terminating zero.
  char unit[16];
  for (const auto& e : events) {
    const auto* c = std::get_if<ViewerEvent::Char>(&e.value);
    std::snprintf(unit, sizeof unit, c != nullptr ? "U+%04X " : "other ", c != nullptr ? unsigned(c->unit) : 0u);
    out += unit;
  }
  return out;
}

// UTF-16 units of UTF-8 text, as the viewer reports typed characters.
std::vector<ViewerEvent> char_events(const std::string& utf8) {
  std::vector<ViewerEvent> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the sequence length. The text must be well-formed UTF-8, as nothing here
    // checks the bytes that follow.
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For E4 B8 AD, n is 3 and cp goes from 0x4 to 0x138 to 0x4E2D.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += static_cast<std::size_t>(n);
    // Beyond the BMP a character becomes a surrogate pair. For U+1F600 the remainder is 0xF600:
    // its upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      out.push_back(ViewerEvent::Char{static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10))});
      out.push_back(ViewerEvent::Char{static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))});
    } else {
      out.push_back(ViewerEvent::Char{static_cast<std::uint16_t>(cp)});
    }
  }
  return out;
}

// Injected text arrives as typed, however many distinct characters it holds: more than the server
// has spare keycodes, characters outside Latin-1 and the BMP, and texts sent back to back. The
// window reads its events meanwhile, as an application does; the injector runs on its own thread.
// The window says how many characters it has read, so a spare is rebound only after its presses were
// read, however slowly a loaded machine runs the window (the grace time is a guess about other
// applications, not a fact this test can rely on).
TEST_F(X11InputTest, InjectedTextArrivesIntact) {
  auto source = install_window_input_source(*window_);
  ASSERT_TRUE(source.ok());
  ViewerInput& input = *source->input();
  ASSERT_TRUE(focus_viewer(input));
  // Guards characters_read, which the pumping thread raises and the backend's callback waits on.
  std::mutex read_mutex;
  std::condition_variable read_cv;
  std::uint64_t characters_read = 0;  // over all cases, as the backend counts what it typed
  // Blocks the injection until the window has read as many characters as were typed. The pumping
  // must therefore happen on another thread, or the wait could only end by its time limit.
  auto backend = open_xtest_backend(server_->display(), [&](std::uint64_t typed) {
    std::unique_lock lock(read_mutex);
    // The bound only ends a hang: the comparison below then shows what went missing.
    read_cv.wait_for(lock, 20s, [&] { return characters_read >= typed; });
  });
  ASSERT_TRUE(backend.ok()) << backend.error().to_string();
  auto sink = InputInjector::create(std::move(backend).value(), {0, 0, kScreenW, kScreenH});
  ASSERT_TRUE(sink.ok()) << sink.error().to_string();

  std::string pangram_mix;
  for (int i = 0; i < 4; ++i) pangram_mix += "Sphinx of black quartz, judge my vow! 0123456789 ~@#$%^&*()_+{}|:<>? ";
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  } cases[] = {
      {"thirty-six distinct characters", {"abcdefghijklmnopqrstuvwxyz0123456789"}},
      {"non-Latin characters", {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xB8\xAD\xE6\x96\x87 \xCE\xA9\xE2\x82\xAC "
                                "\xC3\xBC\xC3\xB1 \xF0\x9F\x98\x80\xF0\x9F\x8E\x89 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"}},
      {"two texts in a row", {"the quick brown fox", "JUMPS OVER 12 LAZY DOGS!"}},
      {"a long text", {pangram_mix}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ViewerEvent> expected;
    for (const auto& t : c.texts) {
      auto units = char_events(t);
      expected.insert(expected.end(), units.begin(), units.end());
    }
    // Declared before the thread that sets it. If an assertion leaves the loop early, the jthread
    // is joined by its destructor while this flag and the sink still exist.
    std::atomic<bool> sent{false};
    std::jthread injector([&] {
      std::uint64_t seq = 1;
      for (const auto& t : c.texts) {
        auto r = inject_input_event(*sink, InputEvent::Text{seq++, t});
        EXPECT_TRUE(r.ok()) << r.error().to_string();
      }
      sent = true;
    });
    std::vector<ViewerEvent> got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Both conditions are needed: the injector may still be inside its last call when all units
    // have arrived, and it may have finished while the last events are still on their way.
    while (std::chrono::steady_clock::now() < deadline && (!sent || got.size() < expected.size())) {
      ASSERT_TRUE(presenter_pump(*window_));
      for (auto& e : input.drain()) {
        // A character outside the BMP is two units, its second one a low surrogate.
        const auto* unit = std::get_if<ViewerEvent::Char>(&e.value);
        // Counts characters, not units, to match the backend's count. U+1F600 arrives as 0xD83D
        // and 0xDE00, and only the first raises the counter; counting both would release the
        // injector too early.
        if (unit != nullptr && (unit->unit < 0xDC00 || unit->unit > 0xDFFF)) {
          std::lock_guard lock(read_mutex);
          ++characters_read;
          read_cv.notify_all();
        }
        got.push_back(e);
      }
      std::this_thread::sleep_for(1ms);
    }
    // Ends this case's use of the sink before the next case starts a thread on it.
    injector.join();
    // Compared as text, so a failure prints the code units that differ.
    EXPECT_EQ(describe(got), describe(expected));
  }
}

// Xlib's default reaction to a broken connection is to exit the process. Here pumping, presenting
// and injecting must each report it as a result instead.
TEST(X11LostServer, ALostConnectionIsAnErrorNotAnExit) {
  auto server = testsupport::XvfbServer::start(200, 200);
  ASSERT_TRUE(server.ok()) << server.error().message;
  std::unique_ptr<testsupport::XvfbServer> owned(*server);
  auto window = presenter_create("doomed", 100, 100, owned->display());
  ASSERT_TRUE(window.ok()) << window.error().to_string();
  auto device = create_device();
  ASSERT_TRUE(device.ok());
  // The renderer and the injector are created while the server still runs, so the errors below
  // come from using them and not from setting them up.
  auto renderer = presenter_create_swap_chain(*device, *window, 100, 100);
  ASSERT_TRUE(renderer.ok());
  auto backend = open_xtest_backend(owned->display());
  ASSERT_TRUE(backend.ok());
  auto sink = InputInjector::create(std::move(backend).value(), {0, 0, 200, 200});
  ASSERT_TRUE(sink.ok());
  owned.reset();  // the server goes away

  bool gone = false;
  // Allows about two seconds, 200 rounds of 10 ms, for the pump to notice the loss.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !presenter_pump(*window);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  std::optional<FrameSurface> slot;
  // Uploading a picture must work without the server, so that the failure checked next belongs to
  // presenting.
  ASSERT_TRUE(upload_nv12(*device, CpuFrame::make_nv12(8, 8), slot).ok());
  auto presented = presenter_present(*renderer, DecodedFrame{1, 0, *slot, 8, 8});
  ASSERT_FALSE(presented.ok());
  EXPECT_EQ(presented.error().kind, RenderErrorKind::ConnectionLost);
  auto injected = inject_input_event(*sink, InputEvent::Key{1, 0x1E, false, ButtonState::Down});
  ASSERT_FALSE(injected.ok());
  // Injection reports the loss by its own kind, PartialSend, with the cause in the failure text,
  // unlike the presenter's ConnectionLost.
  EXPECT_EQ(injected.error().kind, InputErrorKind::PartialSend);
  EXPECT_EQ(injected.error().failure, "the X server connection was lost");
  presenter_destroy(*window);
}

}  // namespace
}  // namespace media
