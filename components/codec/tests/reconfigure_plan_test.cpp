/*
 * Checks how plan_live_reconfigure() sorts a request against a 1920x1080, 60 fps configuration:
 * into a string with the reason for a rebuild, or into a LivePlan of values to set. One table
 * feeds one loop, and SCOPED_TRACE adds the row's name to a failure.
 */
#include <gtest/gtest.h>

#include "codec/h264_encoder.hpp"

namespace media {
namespace {

TEST(PlanLiveReconfigure, RebuildReasonsAndLiveChanges) {
  const EncoderConfig current{.width = 1920, .height = 1080, .fps = 60};
  struct Case {
    const char* name;
    EncoderReconfigure request;
    std::string reason;  // empty: a live plan
    // Compared only when reason is empty; nullopt then demands that the plan leaves the value
    // unset.
    std::optional<std::uint32_t> bitrate_bps, gop_size;
  } cases[] = {
      {"same width changes nothing", {.width = 1920}, "", std::nullopt, std::nullopt},
      {"width change", {.bitrate_bps = 3'000'000, .width = 1280}, "width 1920 -> 1280 is a media-type change", {}, {}},
      {"height change", {.height = 720}, "height 1080 -> 720 is a media-type change", {}, {}},
      {"fps change", {.fps = 30}, "fps 60 -> 30 is a media-type change", {}, {}},
      {"same bitrate still sets", {.bitrate_bps = 6'000'000, .gop_size = 60}, "", 6'000'000, 60},
      {"gop alone", {.gop_size = 1}, "", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_live_reconfigure(current, c.request);
    if (!c.reason.empty()) {
      // ASSERT ends the whole test here, before std::get could throw on the wrong alternative.
      ASSERT_TRUE(std::holds_alternative<std::string>(plan));
      EXPECT_EQ(std::get<std::string>(plan), c.reason);
    } else {
      ASSERT_TRUE(std::holds_alternative<LivePlan>(plan));
      EXPECT_EQ(std::get<LivePlan>(plan).bitrate_bps, c.bitrate_bps);
      EXPECT_EQ(std::get<LivePlan>(plan).gop_size, c.gop_size);
    }
  }
}

}  // namespace
}  // namespace media
