// Where the picture lands in the back buffer, and the presenter's error texts.
#include "viewer/dest_rect.hpp"

#include <gtest/gtest.h>

#include "viewer/render_error.hpp"

namespace media {
namespace {

// Fit scales by the tighter side, rounds the other one and centres with a halving that drops the
// remainder: 1920x1080 in 1000x1000 gives a height of 562.5, so 563, and y = (1000 - 563) / 2 =
// 218. A zero client or picture width gives an all-zero rectangle. OneToOne neither scales nor
// centres: the picture starts at 0,0 and is cut to the client area, as 1920x1080 in 1280x720
// shows.
TEST(DestRect, FitAndOneToOneCases) {
  struct Case {
    PresenterScale scale;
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
    SCOPED_TRACE(::testing::Message() << to_string(c.scale) << " " << c.fw << "x" << c.fh << " in " << c.cw << "x"
                                      << c.ch);
    EXPECT_EQ(compute_dest_rect(c.scale, c.cw, c.ch, c.fw, c.fh), c.expected);
  }
}

// call_failed takes the message first and the call's name second, while its text puts the name
// first, so the order of the arguments is pinned here too.
TEST(RenderError, DisplayTexts) {
  EXPECT_EQ(RenderError::connection_lost("x").to_string(), "render connection lost: x");
  EXPECT_EQ(RenderError::surface_missing("no back buffer").to_string(), "render surface error: no back buffer");
  EXPECT_EQ(RenderError::call_failed("a presenter window is already open", "presenter_create").to_string(),
            "presenter_create failed: a presenter window is already open");
}

}  // namespace
}  // namespace media
