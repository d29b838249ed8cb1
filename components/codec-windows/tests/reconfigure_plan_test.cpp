/*
 * Checks plan_live_reconfigure(), which yields either a string saying why the encoder must be
 * rebuilt or a LivePlan of property changes. Each row of one table gives a request, the
 * capabilities for bitrate and GOP, and the expected result, with a stream of 1920x1080 at 60 fps
 * as the starting point.
 */
#include <gtest/gtest.h>

#include "codec/mft_encoder.hpp"

namespace media {
namespace {

using Kind = LivePropertyCaps::Kind;

TEST(PlanLiveReconfigure, RebuildReasonsAndLiveChanges) {
  // `ranged` causes clamping: a request for 12'000'000 is cut to 8'000'000 and reported by field
  // name. `any` has no limits to apply.
  const LivePropertyCaps none{}, any{Kind::Supported}, ranged{Kind::Ranged, 100'000, 8'000'000};
  struct Case {
    const char* name;
    EncoderReconfigure request;
    LivePropertyCaps bitrate, gop;
    std::string reason;  // empty: a live plan
    std::vector<PropertyChange> changes;
    std::vector<std::string> clamped;
  } cases[] = {
      {"same width changes nothing", {.width = 1920}, any, any, "", {}, {}},
      {"width change", {.bitrate_bps = 3'000'000, .width = 1280}, any, any, "width 1920 -> 1280 is a media-type change", {}, {}},
      {"height change", {.height = 720}, any, any, "height 1080 -> 720 is a media-type change", {}, {}},
      {"fps change", {.fps = 30}, any, any, "fps 60 -> 30 is a media-type change", {}, {}},
      {"bitrate unsupported", {.bitrate_bps = 1, .gop_size = 5}, none, none, "bitrate property not supported for live set", {}, {}},
      {"gop unsupported", {.bitrate_bps = 2'000'000, .gop_size = 5}, any, none, "gop property not supported for live set", {}, {}},
      {"bitrate above range", {.bitrate_bps = 12'000'000}, ranged, any, "",
       {{CodecProperty::MeanBitRate, 8'000'000}, {CodecProperty::BufferSize, 8'000'000}}, {"bitrate_bps"}},
      {"same bitrate still sets", {.bitrate_bps = 6'000'000, .gop_size = 60}, any, any, "",
       {{CodecProperty::MeanBitRate, 6'000'000}, {CodecProperty::BufferSize, 6'000'000}, {CodecProperty::GopSize, 60}}, {}},
      {"gop below range", {.gop_size = 1}, any, {Kind::Ranged, 10, 1000}, "", {{CodecProperty::GopSize, 10}}, {"gop_size"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bitrate request expands into MeanBitRate and BufferSize with the same value, ahead of
    // GopSize. One obstacle turns the whole request into a rebuild, even where the bitrate alone
    // could be set live.
    auto plan = plan_live_reconfigure(1920, 1080, 60, c.bitrate, c.gop, c.request);
    if (!c.reason.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(plan));
      EXPECT_EQ(std::get<std::string>(plan), c.reason);
    } else {
      ASSERT_TRUE(std::holds_alternative<LivePlan>(plan));
      EXPECT_EQ(std::get<LivePlan>(plan).changes, c.changes);
      EXPECT_EQ(std::get<LivePlan>(plan).clamped, c.clamped);
    }
  }
}

}  // namespace
}  // namespace media
