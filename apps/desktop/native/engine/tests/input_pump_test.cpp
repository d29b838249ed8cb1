// The host input pump: sequence, gap and stale handling on both streams, and the recording sink.
#include "input_pump.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

using protocol::ButtonState;
using protocol::InputEvent;

// Every key event carries the same code, 0x1E, so the held counts in the table follow the number
// of Downs applied: two Downs in a row give held 2, not 1.
InputEvent key(std::uint64_t seq, ButtonState state = ButtonState::Down) {
  return InputEvent::Key{seq, 0x1E, false, state};
}
InputEvent move(std::uint64_t seq) { return InputEvent::MouseMove{seq, 10, 20}; }
InputEvent text(std::uint64_t seq) { return InputEvent::Text{seq, "abc"}; }
// Carries no sequence number, so it can neither open a gap nor be stale; the table expects it in
// all_keys_up and not in applied.
InputEvent all_up() { return InputEvent::AllKeysUp{protocol::AllKeysUpReason::FocusLost}; }

TEST(InputPump, SequencesGapsAndStaleEventsOnBothStreams) {
  struct Row {
    const char* name;
    std::vector<InputEvent> events;
    InputStat want;  // applied, suppressed, gaps, all_keys_up, held, inject_errors
  };
  // In the 1, 2, 4 row, held climbs to 2, the gap at 4 releases everything, and 4 is then pressed,
  // which leaves held at 1 with one gap and one all_keys_up.
  const Row rows[] = {
      {"first reliable event whatever its number", {key(41)}, {1, 0, 0, 0, 1, 0}},
      {"1, 2, 4 releases at the gap before applying 4", {key(1), key(2), key(4)}, {3, 0, 1, 1, 1, 0}},
      {"a repeat is dropped silently", {key(4), key(4)}, {1, 0, 0, 0, 1, 0}},
      {"an older one is stale", {key(4), key(3)}, {1, 1, 0, 0, 1, 0}},
      {"moves have their own numbers", {key(1), move(1), move(2), key(2)}, {4, 0, 0, 0, 2, 0}},
      {"a repeated move is stale", {move(5), move(5), move(3)}, {1, 2, 0, 0, 0, 0}},
      {"text takes part in the reliable sequence", {text(1), key(3)}, {2, 0, 1, 1, 1, 0}},
      {"all keys up whatever came before", {key(1), key(2, ButtonState::Down), all_up()}, {2, 0, 0, 1, 0, 0}},
      {"ups never take held below zero", {key(1, ButtonState::Up), key(2, ButtonState::Up)}, {2, 0, 0, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh pump for each row: the counters start at zero and the row's first event sets the
    // starting number.
    InputPump pump(std::make_unique<RecordingSink>());
    for (const auto& e : r.events) pump.handle(e);
    EXPECT_EQ(pump.stats(), r.want);
  }
}

TEST(InputPump, ANewSessionStartsTheSequencesAfresh) {
  InputPump pump(std::make_unique<RecordingSink>());
  // Odd numbers press and even ones release, so the 50 events end with nothing held.
  for (std::uint64_t s = 1; s <= 50; ++s) pump.handle(key(s, s % 2 ? ButtonState::Down : ButtonState::Up));
  pump.handle(move(70));
  // Without this, key 1 after 50 and move 1 after 70 would both count as suppressed.
  pump.reset_sequences();
  // The next controller numbers from 1 again; nothing it sends is stale.
  pump.handle(key(1));
  pump.handle(move(1));
  const InputStat s = pump.stats();
  // 50 keys and one move before the reset, then one of each after it.
  EXPECT_EQ(s.applied, 53u);
  EXPECT_EQ(s.suppressed, 0u);
  EXPECT_EQ(s.gaps, 0u);
}

TEST(InputPump, StatsWithoutAPumpAreZero) { EXPECT_EQ(input_stats(nullptr), InputStat{}); }

TEST(InputPump, InjectionErrorsAreCountedAndTheEventStillCountsAsApplied) {
  // The test keeps a share of the state because the backend itself moves into the injector;
  // failures are switched on through it later.
  auto backend = std::make_shared<media::RecordingInputBackend::State>();
  auto sink = media::InputInjector::create(std::make_unique<media::RecordingInputBackend>(backend),
                                           media::MonitorRect{0, 0, 1920, 1080});
  ASSERT_TRUE(sink.ok());
  auto shared = std::make_shared<base::Guarded<media::InputInjector>>("send sink", std::move(sink).value());
  InputPump pump(std::make_unique<SendSinkAdapter>(shared));
  pump.handle(key(1));
  EXPECT_EQ(pump.stats().held, 1u);
  backend->fail = true;
  backend->fail_inserted = 0;
  backend->fail_reason = "the X server refused the events";
  pump.handle(key(2, ButtonState::Up));
  pump.handle(move(1));
  const InputStat s = pump.stats();
  // The Down that worked, plus the Up and the move that failed.
  EXPECT_EQ(s.applied, 3u);
  EXPECT_EQ(s.inject_errors, 2u);
}

}  // namespace
}  // namespace engine
