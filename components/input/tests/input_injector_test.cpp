// Injection records over the recording backend: mapping, held state, release order, errors.
#include "input/input_injector.hpp"

#include <gtest/gtest.h>

namespace media {
namespace {

using protocol::AllKeysUpReason;
using protocol::ButtonState;
using protocol::InputEvent;
using protocol::MouseButton;

// Drives InputInjector against a RecordingInputBackend and compares the batches it hands over with
// expected records. The fixture and the backend share one State object: a test sets the desktop
// size and the failure switches there before it acts, and reads the sent batches from it
// afterwards. Events go in through inject_input_event, while release_all_with and release_all let
// go of what is held. GoogleTest builds a new fixture for each test, so batches and held state do
// not carry over.
class SinkTest : public ::testing::Test {
 protected:
  // The desktop must be in state_ before create runs, because create already checks the monitor
  // against it. ASSERT macros cannot be used here: they return void, and this function returns a
  // value.
  InputInjector make(MonitorRect monitor, VirtualDesktop desktop = {0, 0, 1920, 1080}) {
    state_->desktop = desktop;
    auto sink = InputInjector::create(std::make_unique<RecordingInputBackend>(state_), monitor);
    EXPECT_TRUE(sink.ok()) << sink.error().to_string();
    return std::move(sink).value();
  }
  // Returns an empty vector when nothing was sent, since back() on an empty vector is undefined.
  std::vector<InputRecord> last_batch() { return state_->batches.empty() ? std::vector<InputRecord>{} : state_->batches.back(); }
  std::shared_ptr<RecordingInputBackend::State> state_ = std::make_shared<RecordingInputBackend::State>();
};

InputRecord key_rec(std::uint16_t scan, std::uint32_t flags) {
  return {.type = InputRecordType::Keyboard, .scan = scan, .key_flags = flags};
}
InputRecord char_rec(char32_t character) {
  return {.type = InputRecordType::Keyboard, .character = character, .key_flags = kKeyCharacter};
}
InputRecord mouse_rec(std::uint32_t flags, std::int32_t data = 0) { return {.mouse_data = data, .mouse_flags = flags}; }

// Each case maps one 16-bit coordinate to a desktop pixel. 32768 is half the range, so on a 1280
// wide monitor at 1920 it lands on 1920 + 640 = 2560, and 65535 must land on the last pixel, not
// one past it. The desktop starting at -1920 shows that pixels are desktop coordinates, not
// offsets from its left edge.
TEST_F(SinkTest, PointerMapping) {
  struct Case {
    MonitorRect monitor;
    VirtualDesktop desktop;
    std::uint16_t x;
    std::int32_t pixel;  // desktop x
  } cases[] = {
      {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0, 0},
      {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 32768, 960},
      {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 65535, 1919},
      {{0, 0, 1920, 1080}, {-1920, 0, 3840, 1080}, 0, 0},
      {{0, 0, 1920, 1080}, {-1920, 0, 3840, 1080}, 65535, 1919},
      {{1920, 0, 1280, 1024}, {0, 0, 3200, 1080}, 32768, 2560},
      // Partly off the desktop: clipped to 0..960, so the far edge is the desktop's middle.
      {{-960, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0, 0},
      {{-960, 0, 1920, 1080}, {0, 0, 1920, 1080}, 65535, 959},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "x " << c.x << " desktop x " << c.desktop.x << " monitor x " << c.monitor.x);
    auto sink = make(c.monitor, c.desktop);
    ASSERT_TRUE(inject_input_event(sink, InputEvent::MouseMove{1, c.x, c.x}).ok());
    // Must stop the test on a wrong count, because the batch is indexed next.
    ASSERT_EQ(last_batch().size(), 1u);
    const InputRecord r = last_batch()[0];
    EXPECT_EQ(r.x, c.pixel);
    EXPECT_EQ(r.mouse_flags, kMouseMove);
  }
}

TEST_F(SinkTest, MonitorMappingErrors) {
  state_->desktop = {0, 0, 1920, 1080};
  auto off = InputInjector::create(std::make_unique<RecordingInputBackend>(state_), {5000, 0, 100, 100});
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().kind, InputErrorKind::MonitorOffDesktop);
  EXPECT_EQ(off.error().to_string(), "monitor rectangle at (5000,0) does not intersect the virtual desktop");

  auto sink = make({0, 0, 1920, 1080});
  inject_input_event(sink, InputEvent::Key{1, 0x1E, false, ButtonState::Down}).ignore_error();
  // A zero width makes the desktop unusable when it is read again, so the refresh has to fail.
  state_->desktop = {0, 0, 0, 1080};
  auto refreshed = sink.set_monitor_info();
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().to_string(), "screen geometry unavailable (the display gave no root window size)");
  EXPECT_EQ(sink.monitor(), (MonitorRect{0, 0, 1920, 1080})) << "the old mapping stays";
  state_->desktop = {0, 0, 3840, 1080};
  // This monitor spans x 1920 to 3839, wholly outside the old desktop, so the call succeeds only
  // if set_monitor works from the new desktop size.
  ASSERT_TRUE(sink.set_monitor({1920, 0, 1920, 1080}).ok());
  EXPECT_EQ(sink.held_count(), 1u) << "held keys survive a re-map";
}

// Seven events give only two batches. The repeated press, the repeated release, the release of a
// button that was not down, the zero wheel and the empty text return ok but send nothing.
TEST_F(SinkTest, HeldStateFiltersRepeatsAndStrayReleases) {
  auto sink = make({0, 0, 1920, 1080});
  const InputEvent down = InputEvent::Key{1, 0x1E, false, ButtonState::Down};
  const InputEvent up = InputEvent::Key{2, 0x1E, false, ButtonState::Up};
  for (const auto& e : {down, down, up, up}) ASSERT_TRUE(inject_input_event(sink, e).ok());
  ASSERT_TRUE(inject_input_event(sink, InputEvent::MouseButton{3, MouseButton::Right, ButtonState::Up}).ok());
  ASSERT_TRUE(inject_input_event(sink, InputEvent::Wheel{4, 0, 0}).ok());
  ASSERT_TRUE(inject_input_event(sink, InputEvent::Text{5, ""}).ok());
  ASSERT_EQ(state_->batches.size(), 2u);
  EXPECT_EQ(state_->batches[0], std::vector{key_rec(0x1E, 0x8)});
  // 0xA is the press value 0x8 plus 0x2 for the release; releasing an extended key adds 0x1 as
  // well, giving 0xB.
  EXPECT_EQ(state_->batches[1], std::vector{key_rec(0x1E, 0xA)});
  EXPECT_EQ(sink.held_count(), 0u);
}

TEST_F(SinkTest, WheelAndText) {
  auto sink = make({0, 0, 1920, 1080});
  ASSERT_TRUE(inject_input_event(sink, InputEvent::Wheel{1, -120, 0}).ok());
  EXPECT_EQ(last_batch(), std::vector{mouse_rec(kMouseWheel, -120)});
  // Two nonzero axes make two records in one batch, vertical first; a zero axis, as in the event
  // before, makes none.
  ASSERT_TRUE(inject_input_event(sink, InputEvent::Wheel{2, 240, -120}).ok());
  EXPECT_EQ(last_batch(), (std::vector{mouse_rec(kMouseWheel, 240), mouse_rec(kMouseHWheel, -120)}));

  // Seven UTF-8 bytes become three records, one for each code point; the emoji is not split into
  // surrogates.
  ASSERT_TRUE(inject_input_event(sink, InputEvent::Text{3, "a\xC3\xA9\xF0\x9F\x98\x80"}).ok());
  EXPECT_EQ(last_batch(), (std::vector{char_rec('a'), char_rec(0xE9), char_rec(0x1F600)}));

  // The limit is 1,024 UTF-16 units: a character outside the basic plane counts twice.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // 1022 letters plus an emoji are 1024 units and pass as 1023 records; one more letter makes 1025
  // units and is refused.
  struct Case {
    std::string text;
    std::size_t records;  // 0: refused
  } limits[] = {
      {std::string(1024, 'x'), 1024},
      {std::string(1025, 'x'), 0},
      {std::string(1022, 'x') + emoji, 1023},
      {std::string(1023, 'x') + emoji, 0},
  };
  for (const Case& c : limits) {
    SCOPED_TRACE(c.text.size());
    // Taken before the send to prove that a refused text sends nothing, not even its first 1024
    // units.
    const auto batches = state_->batches.size();
    auto sent = inject_input_event(sink, InputEvent::Text{4, c.text});
    if (c.records != 0) {
      ASSERT_TRUE(sent.ok());
      EXPECT_EQ(last_batch().size(), c.records);
    } else {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().to_string(), "input injection failed: text event exceeds 1024 utf-16 units");
      EXPECT_EQ(state_->batches.size(), batches);
    }
  }
  ASSERT_TRUE(inject_input_event(sink, InputEvent::Text{6, "\xFF"}).ok());
  EXPECT_EQ(last_batch(), std::vector{char_rec(0xFFFD)}) << "malformed UTF-8 is replaced";
}

TEST_F(SinkTest, ReleaseOrderAndFailedRelease) {
  auto sink = make({0, 0, 1920, 1080});
  for (const InputEvent& e : {InputEvent(InputEvent::Key{1, 0x38, true, ButtonState::Down}),
                              InputEvent(InputEvent::MouseButton{2, MouseButton::X2, ButtonState::Down}),
                              InputEvent(InputEvent::Key{3, 0x1D, false, ButtonState::Down}),
                              InputEvent(InputEvent::MouseButton{4, MouseButton::Left, ButtonState::Down})}) {
    ASSERT_TRUE(inject_input_event(sink, e).ok());
  }
  EXPECT_EQ(sink.held_count(), 4u);
  // Buttons go before keys, and each group here reverses the presses: Left (fourth) before X2
  // (second), then 0x1D (third) before 0x38 (first).
  const std::vector expected{mouse_rec(kMouseLeftUp), mouse_rec(kMouseXUp, 2), key_rec(0x1D, 0xA), key_rec(0x38, 0xB)};

  state_->fail = true;  // inserts nothing
  state_->fail_reason = "the X server connection was lost";
  ReleaseOutcome blocked = sink.release_all_with(AllKeysUpReason::FocusLost);
  ASSERT_FALSE(blocked.result.ok());
  EXPECT_EQ(blocked.result.error().kind, InputErrorKind::PartialSend);
  EXPECT_EQ(blocked.result.error().to_string(), "injected 0/4 events: the X server connection was lost");
  // The counts cover what the release tried to let go, so they are 2 and 2 although nothing was
  // inserted.
  EXPECT_EQ(blocked.buttons_released, 2u);
  EXPECT_EQ(blocked.keys_released, 2u);
  EXPECT_EQ(blocked.reason, AllKeysUpReason::FocusLost);
  EXPECT_EQ(sink.held_count(), 4u);

  // An empty reason drops the colon and the text after it from the message.
  state_->fail_inserted = 3;
  state_->fail_reason = "";
  ReleaseOutcome partial = sink.release_all_with(AllKeysUpReason::Other);
  ASSERT_FALSE(partial.result.ok());
  EXPECT_EQ(partial.result.error().to_string(), "injected 3/4 events");
  EXPECT_TRUE(sink.release_all().ok()) << "release_all never reports";

  state_->fail = false;
  // All four records are sent again, so the earlier partial send of three took nothing off the
  // held list.
  ASSERT_TRUE(inject_input_event(sink, InputEvent::AllKeysUp{AllKeysUpReason::SessionEnding}).ok());
  EXPECT_EQ(last_batch(), expected);
  EXPECT_EQ(sink.held_count(), 0u);
  const auto batches = state_->batches.size();
  ReleaseOutcome empty = sink.release_all_with(AllKeysUpReason::SessionEnding);
  EXPECT_TRUE(empty.result.ok());
  EXPECT_EQ(empty.buttons_released + empty.keys_released, 0u);
  EXPECT_EQ(state_->batches.size(), batches);
}

// A press that failed still counts as held, since a reported 0 does not prove it never arrived:
// XTestBackend also reports 0 when the connection breaks in its final sync, after the records were
// issued.
TEST_F(SinkTest, FailedPressStaysHeldAndFailedReleaseStaysHeld) {
  auto sink = make({0, 0, 1920, 1080});
  state_->fail = true;
  state_->fail_reason = "the X server connection was lost";
  auto pressed = inject_input_event(sink, InputEvent::MouseButton{1, MouseButton::Middle, ButtonState::Down});
  ASSERT_FALSE(pressed.ok());
  EXPECT_EQ(pressed.error().to_string(), "injected 0/1 events: the X server connection was lost");
  EXPECT_EQ(sink.held_count(), 1u);
  EXPECT_FALSE(inject_input_event(sink, InputEvent::MouseButton{2, MouseButton::Middle, ButtonState::Up}).ok());
  EXPECT_EQ(sink.held_count(), 1u);
  state_->fail = false;
  // The retry gets through only because the failed release left the button held; otherwise it
  // would be dropped as a stray release.
  ASSERT_TRUE(inject_input_event(sink, InputEvent::MouseButton{3, MouseButton::Middle, ButtonState::Up}).ok());
  EXPECT_EQ(last_batch(), std::vector{mouse_rec(kMouseMiddleUp)});
  EXPECT_EQ(sink.held_count(), 0u);
}

}  // namespace
}  // namespace media
