// Where the picture lands in the back buffer, and the presenter's error texts.
#include "input/dest_rect.hpp"

#include <gtest/gtest.h>

#include "input/render_error.hpp"

namespace media {
namespace {

// The listed Fit cases keep the picture's shape, limited by the tighter side, and centre it with
// the halved gap rounded down: 1000 - 563 leaves 437, so y is 218. The OneToOne cases stay at 0,0
// and take the smaller of area and picture on each axis, without centring.
TEST(DestRect, FitAndOneToOneCases) {
  struct Case {
    PresenterScale scale;
    // cw x ch is the area to draw into, fw x fh the picture; the trace below prints them in that
    // relation.
    std::uint32_t cw, ch, fw, fh;
    DestRect expected;
  } cases[] = {
      {PresenterScale::Fit, 1000, 1000, 1920, 1080, {0, 218, 1000, 563}},  // 562.5 rounds away from zero
      {PresenterScale::Fit, 800, 600, 1920, 1080, {0, 75, 800, 450}},
      {PresenterScale::Fit, 0, 600, 1920, 1080, {0, 0, 0, 0}},
      {PresenterScale::Fit, 800, 600, 0, 1080, {0, 0, 0, 0}},
      {PresenterScale::Fit, 100, 100, 1, 10000, {49, 0, 1, 100}},    // never 0 wide
      {PresenterScale::Fit, 1920, 1200, 1280, 720, {0, 60, 1920, 1080}},  // scaled up, letterboxed
      {PresenterScale::Fit, 1000, 500, 640, 480, {166, 0, 667, 500}},      // pillarboxed
      {PresenterScale::OneToOne, 1280, 720, 1920, 1080, {0, 0, 1280, 720}},
      {PresenterScale::OneToOne, 1920, 1080, 800, 600, {0, 0, 800, 600}},
      {PresenterScale::OneToOne, 0, 0, 800, 600, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row failed.
    SCOPED_TRACE(::testing::Message() << to_string(c.scale) << " " << c.fw << "x" << c.fh << " in " << c.cw << "x"
                                      << c.ch);
    EXPECT_EQ(compute_dest_rect(c.scale, c.cw, c.ch, c.fw, c.fh), c.expected);
  }
}

TEST(RenderError, DisplayTexts) {
  EXPECT_EQ(RenderError::device_lost("x").to_string(), "render device lost: x");
  EXPECT_EQ(RenderError::surface_missing("no output view").to_string(), "render surface error: no output view");
  // The code is printed as eight hex digits, zero-padded: 1410 is 0x582, hence 0x00000582.
  EXPECT_EQ(RenderError::call_failed("window class", "RegisterClassW", 1410).to_string(),
            "RegisterClassW failed: hr=0x00000582 window class");
  // 0x887A0001 is above the int32 maximum, so it is passed as a negative value and must still
  // print as its unsigned bit pattern.
  EXPECT_EQ(RenderError::call_failed("present", "Present", static_cast<std::int32_t>(0x887A0001)).to_string(),
            "Present failed: hr=0x887A0001 present");
}

}  // namespace
}  // namespace media
