// Whether the picture shown is the host's screen as it is: a loss falls behind from the moment it
// came, a picture shown from a later unit catches up, and more than a second behind is a stall.
#include "picture_liveness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace engine {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

// One step of a script: at `at_ms`, a sign that the units after `place` are newer ('b'), or the
// picture of unit `place` shown ('s'); then what the picture's state is.
struct Step {
  std::uint64_t at_ms;
  char kind;
  std::uint64_t place;
  std::optional<std::uint64_t> since_ms;    // behind_since_ns() in ms
  std::optional<std::uint64_t> stalled_ms;  // stalled_ms() at at_ms
};

TEST(PictureLiveness, FallsBehindAtALossAndCatchesUpWithALaterPicture) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"pictures shown without a loss are current",
       {{0, 's', 1, std::nullopt, std::nullopt}, {5000, 's', 2, std::nullopt, std::nullopt}}},
      {"a loss recovered within a second never stalls",
       {{100, 'b', 4, 100, std::nullopt}, {1100, 's', 5, std::nullopt, std::nullopt}}},
      {"a second behind is not yet a stall; past it, the stall counts from the loss",
       {{100, 'b', 4, 100, std::nullopt}, {1100, 's', 4, 100, std::nullopt}, {1101, 's', 3, 100, 1001},
        {16100, 's', 4, 100, 16000}, {16200, 's', 5, std::nullopt, std::nullopt}}},
      {"a picture queued before the loss does not catch up",
       {{0, 'b', 10, 0, std::nullopt}, {10, 's', 9, 0, std::nullopt}, {20, 's', 10, 0, std::nullopt},
        {30, 's', 11, std::nullopt, std::nullopt}}},
      {"later losses keep the first one's moment until a picture newer than it is shown",
       {{0, 'b', 10, 0, std::nullopt}, {400, 'b', 20, 0, std::nullopt}, {500, 'b', 15, 0, std::nullopt},
        {1500, 's', 12, 400, 1100}, {1600, 's', 21, std::nullopt, std::nullopt}}},
      {"a clock that reads earlier than the loss is not behind long",
       {{1000, 'b', 1, 1000, std::nullopt}, {900, 's', 1, 1000, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PictureLiveness live;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at_ms);
      if (s.kind == 'b') {
        live.on_behind(s.place, s.at_ms * kMs);
      } else {
        live.on_shown(s.place);
      }
      const auto since = live.behind_since_ns();
      EXPECT_EQ(since ? std::optional(*since / kMs) : std::nullopt, s.since_ms);
      EXPECT_EQ(live.stalled_ms(s.at_ms * kMs), s.stalled_ms);
    }
  }
}

// Signs beyond the kept number merge into the newest: the picture stays behind until one newer than
// all of them is shown, and still from the first one's moment.
TEST(PictureLiveness, ManyLossesMergeAndStillNeedANewerPicture) {
  PictureLiveness live;
  for (std::uint64_t i = 1; i <= 3 * PictureLiveness::kMaxSigns; ++i) live.on_behind(i * 2, i * kMs);
  live.on_shown(2 * PictureLiveness::kMaxSigns + 1);
  ASSERT_TRUE(live.behind_since_ns());
  live.on_shown(6 * PictureLiveness::kMaxSigns);
  ASSERT_TRUE(live.behind_since_ns());
  live.on_shown(6 * PictureLiveness::kMaxSigns + 1);
  EXPECT_FALSE(live.behind_since_ns());
}

}  // namespace
}  // namespace engine
