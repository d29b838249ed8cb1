// Viewer input capture driven by scripted window events: normalisation, focus, F11, text, the queue.
#include "viewer/viewer_input.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace media {
namespace {

using protocol::AllKeysUpReason;
using protocol::ButtonState;
using protocol::MouseButton;
using Kind = WindowEvent::Kind;

// X keycodes are the kernel's key numbers plus 8, so A is 38, F11 is 95 and Right is 114. The
// expected events carry scan codes instead: 0x1E for A, 0x57 for F11 and 0x4D with the extended
// flag for Right.
constexpr std::uint32_t kKeyA = 30 + 8;    // X keycode of A
constexpr std::uint32_t kKeyF11 = 87 + 8;
constexpr std::uint32_t kKeyRight = 106 + 8;

WindowEvent motion(int x, int y) { return {Kind::PointerMotion, 0, 0, x, y, {}}; }
// The default position 200,200 lies inside the fixture's rectangle, so tests that are not about
// position do not lose their button events to the bounds check.
WindowEvent button(Kind kind, std::uint32_t b, int x = 200, int y = 200) { return {kind, 0, b, x, y, {}}; }
WindowEvent key(Kind kind, std::uint32_t keycode, std::u16string_view text = {}) {
  return {kind, keycode, 0, 0, 0, text};
}

// Gives each test a focused input with a 1280x720 picture at 100,50, which covers x 100 to 1379
// and y 50 to 769. Both are needed: without focus, or without a usable rectangle, pointer events
// are dropped. Gaining focus queues no event itself, so the first drain() in a test holds just
// what that test sent.
class ViewerInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_.set_dest_rect(ViewerRect{100, 50, 1280, 720});
    viewer_handle_event(input_, WindowEvent{Kind::GotFocus, 0, 0, 0, 0, {}});
  }
  ViewerInput input_;
};

// The offset into the rectangle is multiplied by 65535 and divided by the size minus one, so the
// last pixel reaches exactly 65535. For x = 739 that is 639 * 65535 / 1279 = 32741.9, cut to
// 32741; for y = 410 it is 360 * 65535 / 719, giving 32813. One pixel outside on either axis, both
// the move and the press are dropped.
TEST_F(ViewerInputTest, PointerNormalisedOverDestinationRectangle) {
  struct Case {
    int x, y;
    std::optional<ViewerEvent::MouseMove> expected;
  } cases[] = {
      {100, 50, ViewerEvent::MouseMove{0, 0}},
      {1379, 769, ViewerEvent::MouseMove{65535, 65535}},
      {739, 410, ViewerEvent::MouseMove{32741, 32813}},
      {99, 50, std::nullopt},
      {1380, 50, std::nullopt},
      {100, 770, std::nullopt},
      {-5, -5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    viewer_handle_event(input_, motion(c.x, c.y));
    viewer_handle_event(input_, button(Kind::ButtonDown, 1, c.x, c.y));
    // Draining in each round empties the queue, so no case sees the events of the one before.
    const auto events = input_.drain();
    if (!c.expected) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], ViewerEvent(*c.expected));
    EXPECT_EQ(events[1], ViewerEvent(ViewerEvent::MouseButton{MouseButton::Left, ButtonState::Down}));
  }
}

TEST(ViewerNormalise, DegenerateRectangles) {
  // With a size of 1 the divisor, size minus one, would be zero; the middle of the range is the
  // answer instead.
  EXPECT_EQ(normalise_position(7, 7, 1), 32767);
  // 40000 * 65535 is 2,621,400,000, more than a signed 32-bit integer holds, so the product needs
  // a wider type.
  EXPECT_EQ(normalise_position(40000, 0, 40001), 65535);  // wide pictures do not overflow
  EXPECT_EQ(normalise_position(20000, 0, 40001), 32767);

  ViewerInput input;
  viewer_handle_event(input, WindowEvent{Kind::GotFocus, 0, 0, 0, 0, {}});
  // No rectangle, zero width and zero height must act alike: the move and the right press have no
  // position to map and vanish, while button 4 still gives a wheel step.
  for (std::optional<ViewerRect> rect : {std::optional<ViewerRect>{}, std::optional<ViewerRect>{{0, 0, 0, 10}},
                                          std::optional<ViewerRect>{{0, 0, 10, 0}}}) {
    input.set_dest_rect(rect);
    viewer_handle_event(input, motion(0, 0));
    viewer_handle_event(input, button(Kind::ButtonDown, 3, 0, 0));
    viewer_handle_event(input, button(Kind::ButtonDown, 4, 0, 0));
    const auto events = input.drain();
    ASSERT_EQ(events.size(), 1u) << "only the wheel ignores the position";
    EXPECT_EQ(events[0], ViewerEvent(ViewerEvent::Wheel{120, 0}));
  }
}

// X reports wheel steps as buttons: 4 and 5 are vertical, 6 and 7 horizontal, each worth 120 in
// one of the two Wheel fields. The step is sent on the press, so the release of button 4 must give
// nothing, or each notch would count twice. Buttons 8 and 9 are the extra mouse buttons, and 10
// has no mapping.
TEST_F(ViewerInputTest, ButtonsAndWheel) {
  struct Case {
    Kind kind;
    std::uint32_t button;
    std::optional<ViewerEvent> expected;
  } cases[] = {
      {Kind::ButtonDown, 1, ViewerEvent::MouseButton{MouseButton::Left, ButtonState::Down}},
      {Kind::ButtonUp, 1, ViewerEvent::MouseButton{MouseButton::Left, ButtonState::Up}},
      {Kind::ButtonDown, 2, ViewerEvent::MouseButton{MouseButton::Middle, ButtonState::Down}},
      {Kind::ButtonDown, 3, ViewerEvent::MouseButton{MouseButton::Right, ButtonState::Down}},
      {Kind::ButtonUp, 8, ViewerEvent::MouseButton{MouseButton::X1, ButtonState::Up}},
      {Kind::ButtonDown, 9, ViewerEvent::MouseButton{MouseButton::X2, ButtonState::Down}},
      {Kind::ButtonDown, 4, ViewerEvent::Wheel{120, 0}},
      {Kind::ButtonDown, 5, ViewerEvent::Wheel{-120, 0}},
      {Kind::ButtonDown, 6, ViewerEvent::Wheel{0, -120}},
      {Kind::ButtonDown, 7, ViewerEvent::Wheel{0, 120}},
      {Kind::ButtonUp, 4, std::nullopt},
      {Kind::ButtonDown, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "button " << c.button);
    viewer_handle_event(input_, button(c.kind, c.button));
    const auto events = input_.drain();
    if (!c.expected) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], *c.expected);
  }
}

TEST_F(ViewerInputTest, KeysTextAndF11) {
  viewer_handle_event(input_, key(Kind::KeyDown, kKeyA, u"a"));  // a forwarded key sends no text
  viewer_handle_event(input_, key(Kind::KeyDown, kKeyA, u"a"));  // repeat
  viewer_handle_event(input_, key(Kind::KeyUp, kKeyA));
  viewer_handle_event(input_, key(Kind::KeyDown, kKeyRight));
  // Keycode 0 marks text without a key. Each UTF-16 unit becomes its own Char, so U+1F600 arrives
  // as the surrogates 0xD83D and 0xDE00, in that order.
  viewer_handle_event(input_, key(Kind::KeyDown, 0, u"\u00e9\U0001F600"));  // an input-method result
  // An F11 press raises the toggle count and is not queued, and a second press without a release
  // counts again. The release is queued like that of another key.
  viewer_handle_event(input_, key(Kind::KeyDown, kKeyF11));
  viewer_handle_event(input_, key(Kind::KeyDown, kKeyF11));
  viewer_handle_event(input_, key(Kind::KeyUp, kKeyF11));
  const std::vector<ViewerEvent> expected{
      ViewerEvent::Key{0x1E, false, ButtonState::Down}, ViewerEvent::Key{0x1E, false, ButtonState::Down},
      ViewerEvent::Key{0x1E, false, ButtonState::Up},   ViewerEvent::Key{0x4D, true, ButtonState::Down},
      ViewerEvent::Char{0x00E9},                        ViewerEvent::Char{0xD83D},
      ViewerEvent::Char{0xDE00},                        ViewerEvent::Key{0x57, false, ButtonState::Up},
  };
  EXPECT_EQ(input_.drain(), expected);
  EXPECT_EQ(input_.take_toggle_requests(), 2u);
  // Taking the requests resets the count, so a toggle is not acted on twice.
  EXPECT_EQ(input_.take_toggle_requests(), 0u);
}

TEST_F(ViewerInputTest, FocusLossQueuesOneReleaseAndSilencesInput) {
  viewer_handle_event(input_, WindowEvent{Kind::LostFocus, 0, 0, 0, 0, {}});
  // The second loss finds the input already unfocused and must not queue another release.
  viewer_handle_event(input_, WindowEvent{Kind::LostFocus, 0, 0, 0, 0, {}});
  EXPECT_FALSE(input_.focused());
  viewer_handle_event(input_, key(Kind::KeyDown, kKeyA));
  viewer_handle_event(input_, key(Kind::KeyUp, kKeyF11));
  viewer_handle_event(input_, motion(200, 200));
  // The wheel ignores the position but still needs focus.
  viewer_handle_event(input_, button(Kind::ButtonDown, 4));
  viewer_handle_event(input_, key(Kind::KeyDown, 0, u"x"));
  viewer_handle_event(input_, key(Kind::KeyDown, kKeyF11));  // still toggles
  const std::vector<ViewerEvent> expected{ViewerEvent::FocusLost{AllKeysUpReason::FocusLost}};
  EXPECT_EQ(input_.drain(), expected);
  EXPECT_EQ(input_.take_toggle_requests(), 1u);
}

// The queue holds 256 events. Pushing 1 to 257 drops the 1, which leaves 2 at the front. Losing a
// Char does not call for a release, so the drain returns 256 events and no FocusLost.
TEST(ViewerQueue, FullQueueDropsOldestWhenNoMoveIsQueued) {
  ViewerInput input;
  for (std::uint16_t i = 1; i <= 257; ++i) input.push(ViewerEvent::Char{i});
  EXPECT_EQ(input.dropped_count(), 1u);
  const auto events = input.drain();
  ASSERT_EQ(events.size(), 256u);
  EXPECT_EQ(events.front(), ViewerEvent(ViewerEvent::Char{2}));
  EXPECT_EQ(events.back(), ViewerEvent(ViewerEvent::Char{257}));
  EXPECT_TRUE(input.drain().empty());
}

TEST(ViewerQueue, MouseMovesGoBeforeKeysAndALostKeyQueuesARelease) {
  ViewerInput input;
  const ViewerEvent down = ViewerEvent::Key{0x1E, false, ButtonState::Down};
  input.push(down);
  input.push(ViewerEvent::MouseMove{1, 1});
  // One key, one move and 254 characters make 256, so the next push has to displace something.
  for (int i = 0; i < 254; ++i) input.push(ViewerEvent::Char{7});
  input.push(ViewerEvent::Wheel{120, 0});  // full: the move goes, the key stays
  auto events = input.drain();
  ASSERT_EQ(events.size(), 256u);
  EXPECT_EQ(events.front(), down);
  EXPECT_EQ(events.back(), ViewerEvent(ViewerEvent::Wheel{120, 0}));
  EXPECT_EQ(std::count(events.begin(), events.end(), ViewerEvent(ViewerEvent::MouseMove{1, 1})), 0);

  for (int i = 0; i < 256; ++i) input.push(down);
  input.push(ViewerEvent::MouseMove{5, 5});  // full of keys: the new move is the one dropped
  input.push(ViewerEvent::Char{9});          // a key must go: the host is told to release everything
  // The count runs on across drain(): the move displaced before it, the new move refused, and one
  // key lost.
  EXPECT_EQ(input.dropped_count(), 3u);
  events = input.drain();
  // The release is added on top of the 256 queued events: 1 FocusLost, 255 presses and the Char.
  // It comes first so that it does not undo the presses still queued behind it.
  ASSERT_EQ(events.size(), 257u);
  EXPECT_EQ(events.front(), ViewerEvent(ViewerEvent::FocusLost{AllKeysUpReason::Other}));
  EXPECT_EQ(events[1], down);
  EXPECT_EQ(events.back(), ViewerEvent(ViewerEvent::Char{9}));
  EXPECT_EQ(input.drain().size(), 0u) << "the release is sent once";
}

}  // namespace
}  // namespace media
