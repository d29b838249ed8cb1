/*
 * Drives the screen capture through a scripted display, so monitor choice, frame delivery, surface
 * reuse and recovery are checked without a real screen. A test queues frames or errors in one
 * shared state, calls next_frame() or reinit(), and compares what comes out. The scripted backend
 * takes one queued entry per call, and an empty queue means a time-out for frames and success for
 * opening. Time in the recovery tests is a variable the test moves forward itself. The retry
 * policy is also checked alone, as a plain function of error kind and failure count.
 */
#include "capture/screen_capture.hpp"

#include <gtest/gtest.h>

#include "scripted_display.hpp"

namespace media {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedDisplay;
using testing::ScriptedFrame;
using testing::ScriptState;

// The scripted displays keep a reference to `state`, so it has to outlive each capture. Captures
// are locals of the test bodies and are gone before the fixture's members.
class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() {
    // Deliberately not in the order capture lists them: the monitor at the origin comes first,
    // then the rest by name, giving DP-1, DP-0, HDMI-2. DP-0 lies left of the origin, so negative
    // coordinates are covered too.
    state.outputs = {{"HDMI-2", 1920, 0, 3840, 1080}, {"DP-1", 0, 0, 1920, 1080}, {"DP-0", -1280, 0, 0, 1024}};
  }
  // Each call builds a new display over the same `state`, so frames and errors queued after
  // opening still reach the capture. A failed open is recorded as a test failure and yields null.
  std::unique_ptr<ScreenCapture> open(const std::string& id) {
    auto c = capture_open(device, id, std::make_shared<ScriptedDisplay>(state));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().to_string());
    return c.ok() ? std::move(c).value() : nullptr;
  }
  // Leaves `tells_dirty` false, so the backend does not say which parts of the image changed.
  static ScriptedFrame image_frame(std::uint8_t fill) {
    ScriptedFrame f;
    f.has_image = true;
    f.fill = fill;
    return f;
  }
  ScriptState state;
  FrameDevice device = *create_device();
};

TEST_F(CaptureTest, MonitorSelection) {
  // Numbers index the sorted list, not the order in `state.outputs`: "+1" is DP-0 and "2" is
  // HDMI-2. With three monitors "3" is one past the end, and a sign without digits is no number,
  // so both end as not found.
  struct Case {
    const char* id;
    const char* output;  // nullptr: not found
  } cases[] = {
      {"primary", "DP-1"}, {"", "DP-1"}, {"0", "DP-1"}, {"+1", "DP-0"}, {"2", "HDMI-2"},
      {"HDMI-2", "HDMI-2"}, {"3", nullptr}, {"+", nullptr}, {"-", nullptr}, {"VGA-9", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = capture_open(device, c.id, std::make_shared<ScriptedDisplay>(state));
    if (c.output) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r.value()->output_name(), c.output);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), std::string("invalid capture state: monitor ") + c.id +
                                           " not found among [\"DP-1\", \"DP-0\", \"HDMI-2\"]");
    }
  }
  state.outputs = {{"screen", 0, 0, 1920, 1080}};
  EXPECT_EQ(capture_open(device, "3", std::make_shared<ScriptedDisplay>(state)).error().to_string(),
            "invalid capture state: monitor 3 not found among [\"screen\"]");
  // No monitor covers the origin here, since this one ends at x = 0, yet "primary" must still
  // resolve to something.
  state.outputs = {{"left", -1920, 0, 0, 1080}};
  EXPECT_EQ(capture_open(device, "primary", std::make_shared<ScriptedDisplay>(state)).value()->output_name(), "left");
}

// A failure to start or list the capture reaches the caller as the backend reported it.
TEST_F(CaptureTest, OpenFailuresKeepTheBackendsError) {
  const CaptureError errors[] = {
      CaptureError::of(CaptureErrorKind::ResourceLimit, "shmget: No space left on device (errno 28)"),
      CaptureError::of(CaptureErrorKind::DisplayChanged, "no monitor DP-1"),
      CaptureError::call_failed("XShmAttach", "X error 10 (BadAccess) on request 130.1"),
  };
  for (const CaptureError& error : errors) {
    SCOPED_TRACE(error.to_string());
    // Just one error is queued, so a silent second attempt inside capture_open() would succeed and
    // trip the check below.
    state.open_errors = {error};
    auto r = capture_open(device, "primary", std::make_shared<ScriptedDisplay>(state));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_EQ(CaptureError::call_failed("XShmAttach", "X error 10 (BadAccess) on request 130.1").to_string(),
            "XShmAttach failed: X error 10 (BadAccess) on request 130.1");
  // Unlike the queued open errors this one is not consumed: every later listing fails as well, so
  // it comes last.
  state.enumerate_error = CaptureError::of(CaptureErrorKind::ConnectionLost, "the X server connection was lost");
  EXPECT_EQ(capture_open(device, "primary", std::make_shared<ScriptedDisplay>(state)).error().to_string(),
            "display connection lost (end the session): the X server connection was lost");
}

TEST_F(CaptureTest, TimeoutPointerOnlyAndImageFrames) {
  auto capture = open("primary");
  // Replaces the source of frame timestamps; the 777 must come back in `timestamp_ns`.
  capture->set_hook([] { return std::uint64_t{777}; });
  // Nothing queued: time-out.
  EXPECT_FALSE(capture->next_frame(16ms)->has_value());
  // Pointer-only before any image: no frame, and the position is remembered.
  ScriptedFrame pointer_only;
  pointer_only.info.pointer = {100, 100, true, 0};
  state.frames.push_back(pointer_only);
  EXPECT_FALSE(capture->next_frame(16ms)->has_value());

  auto image = image_frame(0x11);
  // Same position as in the pointer-only frame above, so the image must arrive without a cursor
  // message.
  image.info.pointer = {100, 100, true, 0};
  image.tells_dirty = true;
  image.dirty = {{0, 0, 8, 4}};
  state.frames.push_back(image);
  auto first = capture->next_frame(16ms);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  const CapturedFrame& f = **first;
  EXPECT_FALSE(f.pointer_only);
  // The time-out and the pointer-only frame before it used up no sequence number.
  EXPECT_EQ(f.frame_seq, 0u);
  EXPECT_EQ(f.timestamp_ns, 777u);
  EXPECT_EQ(f.dirty_rects, (std::vector<Rect>{{0, 0, 8, 4}}));
  EXPECT_FALSE(f.cursor.has_value());  // the position did not change since the lost pointer-only frame
  EXPECT_EQ(f.surface.pixels()[0], 0x11);

  ScriptedFrame moved;
  // The last column of the 1920 pixel wide DP-1.
  moved.info.pointer = {1919, 0, true, 0};
  state.frames.push_back(moved);
  auto second = capture->next_frame(16ms);
  ASSERT_TRUE(second->has_value());
  EXPECT_TRUE((*second)->pointer_only);
  // A pointer-only frame repeats the number and the surface of the latest image instead of taking
  // new ones.
  EXPECT_EQ((*second)->frame_seq, 0u);
  EXPECT_TRUE((*second)->surface.same_texture(f.surface));
  auto pos = (*second)->cursor->get_if<protocol::CursorMessage::Position>();
  ASSERT_NE(pos, nullptr);
  // Positions are scaled to 0..65535 over the monitor's width on the desktop, not over the 8x4
  // image: 1919 * 65535 / 1920 = 65500, rounded down.
  EXPECT_EQ(pos->x, 65500);
}

TEST_F(CaptureTest, PoolNeverOverwritesAHeldSurface) {
  auto capture = open("primary");
  std::vector<FrameSurface> held;
  for (int i = 0; i < 6; ++i) {
    // Fill values 1 to 6 tell the images apart, so an overwritten surface shows whose bytes it
    // received.
    state.frames.push_back(image_frame(static_cast<std::uint8_t>(i + 1)));
    auto frame = capture->next_frame(16ms);
    ASSERT_TRUE(frame.ok() && frame->has_value());
    held.push_back((*frame)->surface);
  }
  // Every image is still intact although six were captured into a pool of four.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(held[i].pixels()[0], i + 1) << i;
  held.clear();
  state.frames.push_back(image_frame(9));
  // The six held images took numbers 0 to 5, so counting goes on at 6 whichever buffer is used.
  EXPECT_EQ(capture->next_frame(16ms)->value().frame_seq, 6u);
}

// Pool slots are brought up to date from the rectangles that changed since each was last written.
// Every captured surface must still be the whole desktop image, whichever slot it came from and
// however long a consumer held the others.
TEST_F(CaptureTest, EverySurfaceIsTheWholeImageWhateverSlotItComesFrom) {
  auto capture = open("primary");
  const std::uint32_t w = state.mode.width, h = state.mode.height;
  // Model of the desktop, four bytes per pixel without row padding. Each step paints its change
  // here, and the captured surface must match it byte for byte.
  std::vector<std::uint8_t> screen(std::size_t(w) * h * 4, 0x10);
  struct Step {
    const char* name;
    Rect change;
    bool with_rects;  // the frame reports its dirty rectangle
    bool hold;        // the consumer keeps this surface to the end
  } steps[] = {
      {"first image", {0, 0, 8, 4}, true, false},
      {"one pixel", {1, 1, 2, 2}, true, true},
      {"a column", {7, 0, 8, 4}, true, false},
      {"a row", {0, 3, 8, 4}, true, true},
      {"no rectangles", {2, 0, 5, 3}, false, false},
      {"top left", {0, 0, 3, 2}, true, false},
      {"corner", {6, 2, 8, 4}, true, true},
      {"centre", {3, 1, 5, 3}, true, false},
      {"everything", {0, 0, 8, 4}, true, false},
      {"last pixel", {7, 3, 8, 4}, true, false},
  };
  std::vector<std::pair<FrameSurface, std::vector<std::uint8_t>>> held;
  // Each step paints with its own values, from 0x20..0x23 up to 0xB0..0xB3 in the tenth, none
  // equal to the 0x10 background. A pixel left over from an earlier step therefore cannot pass as
  // current.
  std::uint8_t value = 0x20;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (auto y = step.change.top; y < step.change.bottom; ++y) {
      for (auto x = step.change.left; x < step.change.right; ++x) {
        for (int c = 0; c < 4; ++c) screen[(std::size_t(y) * w + x) * 4 + c] = static_cast<std::uint8_t>(value + c);
      }
    }
    value = static_cast<std::uint8_t>(value + 0x10);
    // The fill of 0 is not used, because `pixels` is set and takes precedence.
    auto frame = image_frame(0);
    frame.pixels = screen;
    if (step.with_rects) {
      // The rectangle covers only the change since the previous frame. A slot last written several
      // frames ago also needs the rectangles of the frames it missed. Without rectangles, the
      // changed area is unknown and the image must still come out whole.
      frame.tells_dirty = true;
      frame.dirty = {step.change};
    }
    state.frames.push_back(frame);
    auto captured = capture->next_frame(16ms);
    ASSERT_TRUE(captured.ok() && captured->has_value());
    auto px = (*captured)->surface.pixels();
    ASSERT_TRUE(std::equal(screen.begin(), screen.end(), px.begin()));
    // Stores a copy of the model as it is now, since later steps go on painting over `screen`.
    if (step.hold) held.emplace_back((*captured)->surface, screen);
  }
  // The held surfaces were never written after they were handed out.
  for (const auto& [surface, image] : held) {
    EXPECT_TRUE(std::equal(image.begin(), image.end(), surface.pixels().begin()));
  }
}

TEST_F(CaptureTest, ReinitBacksOffThenGivesUp) {
  auto capture = open("primary");
  base::Instant now{};
  // The clock reads `now` by reference, so back-offs run out only when the test advances it.
  capture->set_monotonic_clock([&] { return now; });
  capture->release();
  EXPECT_EQ(capture->next_frame(1ms).error().to_string(),
            "capture lost (reopen): capture released for reinit; retry pending");
  const CaptureError lost = CaptureError::of(CaptureErrorKind::CaptureLost, "XShmGetImage: no image");

  std::chrono::milliseconds total{0};
  for (int i = 0; i < 8; ++i) {
    // The first reinit() below uses up this error. Were the second one to reach the display, it
    // would find the queue empty and succeed.
    state.open_errors = {lost};
    auto r = capture->reinit();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CaptureErrorKind::CaptureLost);
    EXPECT_EQ(capture->failures(), static_cast<std::uint32_t>(i + 1));
    // Before the back-off runs out the same error comes back without touching the display.
    const int calls = state.open_calls;
    EXPECT_EQ(capture->reinit().error(), r.error());
    EXPECT_EQ(state.open_calls, calls);
    // Doubles with each failure: 100 ms, 200 ms, up to 12800 ms for i = 7. The sum is 100 * (2^8 -
    // 1) = 25500 ms.
    const auto backoff = std::chrono::milliseconds(100 << i);
    total += backoff;
    // Advances by exactly the back-off, so a retry must be allowed at the moment it ends, not only
    // after it.
    now += backoff;
  }
  EXPECT_EQ(total, 25500ms);
  state.open_errors = {lost};
  // The count already stands at 8, the point where the policy stops retrying, so this failure is
  // final.
  auto last = capture->reinit();
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().to_string(),
            "capture dead (end the session): reinit failed 8 times (last: capture lost (reopen): "
            "XShmGetImage: no image); giving up after 25.5s");
  EXPECT_TRUE(capture->dead());
  EXPECT_EQ(capture->next_frame(1ms).error().kind, CaptureErrorKind::CaptureDead);
}

TEST_F(CaptureTest, SuccessfulReinitResetsTheFailureCount) {
  auto capture = open("primary");
  base::Instant now{};
  capture->set_monotonic_clock([&] { return now; });
  state.open_errors = {CaptureError::of(CaptureErrorKind::AccessDenied, "XShmAttach: X error 10 (BadAccess)")};
  EXPECT_EQ(capture->reinit().error().kind, CaptureErrorKind::AccessDenied);
  EXPECT_EQ(capture->failures(), 0u);  // a lock screen is waited out without counting
  // The fixed wait for a denied access; before it ends reinit() would only repeat the stored
  // error.
  now += 500ms;
  ASSERT_TRUE(capture->reinit().ok());
  state.frames.push_back(image_frame(3));
  EXPECT_TRUE(capture->next_frame(1ms)->has_value());
}

TEST(CapturePolicy, ClassifiesEveryKind) {
  // `failures` counts the failures before this one. The back-off is 100 ms shifted left by it, so
  // 3 gives 800 ms and 7 gives 12800 ms, and 8 gives up. A denied access waits 500 ms at any count
  // shown, even 100, while a lost connection or a dead capture gives up at once.
  struct Case {
    CaptureErrorKind kind;
    std::uint32_t failures;
    std::optional<std::chrono::milliseconds> backoff;  // nullopt: give up
    const char* give_up;
  } cases[] = {
      {CaptureErrorKind::CaptureLost, 0, 100ms, nullptr},
      {CaptureErrorKind::DisplayChanged, 3, 800ms, nullptr},
      {CaptureErrorKind::ResourceLimit, 7, 12800ms, nullptr},
      {CaptureErrorKind::InvalidState, 8, std::nullopt, "reinit failed 8 times"},
      {CaptureErrorKind::AccessDenied, 100, 500ms, nullptr},
      {CaptureErrorKind::ConnectionLost, 0, std::nullopt, "display connection lost: x"},
      {CaptureErrorKind::CaptureDead, 0, std::nullopt, "capture already dead: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto d = classify_capture_error(CaptureError::of(c.kind, "x"), c.failures);
    if (c.backoff) {
      ASSERT_TRUE(std::holds_alternative<ReinitRetry>(d));
      EXPECT_EQ(std::get<ReinitRetry>(d).backoff, *c.backoff);
    } else {
      ASSERT_TRUE(std::holds_alternative<ReinitGiveUp>(d));
      // rfind() from position 0 can match only at the start, so this is a prefix check and the
      // message may continue after it.
      EXPECT_EQ(std::get<ReinitGiveUp>(d).message.rfind(c.give_up, 0), 0u) << std::get<ReinitGiveUp>(d).message;
    }
  }
  // A failed system call is retried too; std::get would throw if the decision were to give up.
  auto call = classify_capture_error(CaptureError::call_failed("shmat", "Invalid argument (errno 22)"), 0);
  EXPECT_EQ(std::get<ReinitRetry>(call).message, "shmat failed: Invalid argument (errno 22)");
}

}  // namespace
}  // namespace media
