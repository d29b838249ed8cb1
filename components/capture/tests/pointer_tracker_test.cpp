/*
 * Checks how pointer positions, visibility and shapes become cursor messages. One test feeds
 * numbers straight to the axis scaling; the others pass frames to a PointerTracker and look at
 * which message, if any, comes back. Order matters within a test, since a tracker remembers the
 * last position, the sequence number and the shape id between calls. Shapes come from a stub
 * callback, so no display is needed.
 */
#include "capture/pointer_tracker.hpp"

#include <gtest/gtest.h>

namespace media {
namespace {

using protocol::CursorMessage;

const CaptureRect kMonitor{0, 0, 1920, 1080};

// Captures by value, so the callback stays valid after this call returns. It fills whatever buffer
// it is given and reports success even when `info` describes more bytes than that, which lets a
// case pair a shape with a buffer too small for it.
PointerShapeFetch shape_of(PointerShapeInfo info, std::uint8_t fill = 0xAB) {
  return [info, fill](std::span<std::uint8_t> buffer, PointerShapeInfo& out) {
    std::fill(buffer.begin(), buffer.end(), fill);
    out = info;
    return true;
  };
}

// The result is (value - origin) * 65535 / extent, rounded down and held to 0..65535: 2500 on a
// monitor starting at 1920 and 1280 wide gives 580 * 65535 / 1280 = 29695. A zero extent yields 0.
TEST(NormaliseAxis, MapsTheMonitorOntoSixteenBits) {
  struct Case {
    std::int32_t value, origin, extent;
    std::uint16_t expected;
  } cases[] = {
      {1920, 0, 1920, 65535}, {1919, 0, 1920, 65500}, {-5, 0, 1920, 0},   {0, 0, 1920, 0},
      {2500, 1920, 1280, 29695}, {100, 0, 0, 0},  {5000, 0, 1920, 65535}, {960, 0, 1920, 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(normalise_axis(c.value, c.origin, c.extent), c.expected);
  }
}

TEST(PointerTracker, PositionsOnlyOnChangeAndHiddenKeepsTheSequence) {
  PointerTracker tracker;
  auto first = tracker.pointer_update({100, 200, true, 0}, {}, kMonitor);
  ASSERT_TRUE(first.has_value());
  auto pos = first->get_if<CursorMessage::Position>();
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(pos->seq, 1u);
  EXPECT_FALSE(tracker.pointer_update({100, 200, true, 0}, {}, kMonitor).has_value());
  auto hidden = tracker.pointer_update({100, 200, false, 0}, {}, kMonitor);
  ASSERT_TRUE(hidden.has_value());
  EXPECT_NE(hidden->get_if<CursorMessage::Hidden>(), nullptr);
  auto again = tracker.pointer_update({101, 200, true, 0}, {}, kMonitor);
  // 2, not 3: the hidden message in between used up no sequence number.
  EXPECT_EQ(again->get_if<CursorMessage::Position>()->seq, 2u);

  PointerTracker fresh;
  auto first_hidden = fresh.pointer_update({0, 0, false, 0}, {}, kMonitor);
  ASSERT_TRUE(first_hidden.has_value());
  EXPECT_NE(first_hidden->get_if<CursorMessage::Hidden>(), nullptr);
}

TEST(PointerTracker, ShapeIdsFollowBufferSizesAndShapesReplaceThePosition) {
  PointerTracker tracker;
  auto colour = shape_of({2, 32, 32, 128, 40, 40});
  auto first = tracker.pointer_update({10, 10, true, 4096}, colour, kMonitor);
  auto shape = first->get_if<CursorMessage::Shape>();
  ASSERT_NE(shape, nullptr);
  EXPECT_EQ(shape->id, 1u);
  EXPECT_EQ(shape->pixels.size(), 4096u);
  // The hotspot of 40 lies outside the 32-pixel shape and is held to 32.
  EXPECT_EQ(shape->hotspot_x, 32);
  EXPECT_EQ(shape->hotspot_y, 32);
  EXPECT_EQ(shape->format, protocol::CursorShapeFormat::Colour);

  // Same size, other picture: the id stays. The position moved meanwhile but a shape wins the frame.
  auto same_size = tracker.pointer_update({20, 20, true, 4096}, shape_of({4, 32, 32, 128, 0, 0}, 1), kMonitor);
  EXPECT_EQ(same_size->get_if<CursorMessage::Shape>()->id, 1u);
  EXPECT_EQ(same_size->get_if<CursorMessage::Shape>()->format, protocol::CursorShapeFormat::MaskedColour);
  // The position was remembered with the shape, so the next frame at the same place says nothing.
  EXPECT_FALSE(tracker.pointer_update({20, 20, true, 0}, {}, kMonitor).has_value());

  auto mono = tracker.pointer_update({20, 20, true, 512}, shape_of({1, 32, 64, 4, 3, 3}), kMonitor);
  auto m = mono->get_if<CursorMessage::Shape>();
  ASSERT_NE(m, nullptr);
  // The buffer size went from 4096 to 512, so the shape gets a new id.
  EXPECT_EQ(m->id, 2u);
  EXPECT_EQ(m->pixels.size(), 4u * 2 * 64);
}

TEST(PointerTracker, UnreadableShapesFallBackToThePositionRules) {
  struct Case {
    const char* name;
    PointerShapeFetch fetch;
    // 32 rows of 128 bytes need 4096, so 4095 is one byte short.
    std::uint32_t buffer_size;
  } cases[] = {
      {"short buffer", shape_of({2, 32, 32, 128, 0, 0}), 4095},
      {"unknown type", shape_of({3, 32, 32, 128, 0, 0}), 4096},
      {"zero width", shape_of({2, 0, 32, 128, 0, 0}), 4096},
      {"fetch fails", [](std::span<std::uint8_t>, PointerShapeInfo&) { return false; }, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracker for each case: one that had already reported (5, 5) would return nothing.
    PointerTracker tracker;
    auto r = tracker.pointer_update({5, 5, true, c.buffer_size}, c.fetch, kMonitor);
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->get_if<CursorMessage::Position>(), nullptr);
  }
}

}  // namespace
}  // namespace media
