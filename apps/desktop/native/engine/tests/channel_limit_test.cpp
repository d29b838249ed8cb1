// Messages against the data channel's limit, and pointer shapes made to fit it.
#include "channel_limit.hpp"

#include <gtest/gtest.h>

#include "protocol/wire_codec.hpp"

namespace engine {
namespace {

using protocol::CursorMessage;
using protocol::CursorShapeFormat;

CursorMessage::Shape shape(std::uint16_t w, std::uint16_t h, CursorShapeFormat format = CursorShapeFormat::Colour) {
  CursorMessage::Shape s;
  s.id = 7;
  s.width = w;
  s.height = h;
  s.hotspot_x = 5;
  s.hotspot_y = 11;
  s.format = format;
  // Monochrome rows are rounded up to whole bytes and stored as two planes: 1024 x 600 takes 128 *
  // 600 * 2 = 153600 bytes. Colour takes four bytes a pixel.
  const std::size_t bytes = format == CursorShapeFormat::Monochrome ? std::size_t(w + 7) / 8 * h * 2 : std::size_t(w) * h * 4;
  s.pixels.resize(bytes);
  for (std::size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = static_cast<std::uint8_t>(i * 37);
  return s;
}

TEST(FitCursor, ShapesThatDoNotFitAreHalvedUntilTheyDoOrDropped) {
  struct Row {
    const char* name;
    CursorMessage message;
    std::optional<std::pair<int, int>> sent;  // the size of the shape sent; none: nothing sent
    std::string note;
  };
  // Pixel bytes decide most rows: 96 x 160 is 61440, under the limit of 65536. 256 x 256 halves to
  // 128 x 128, whose pixels alone fill all 65536 bytes and leave no room for the other fields, so
  // it is halved again to 64 x 64. 181 becomes (181 + 1) / 2 = 91.
  const Row rows[] = {
      {"a position", CursorMessage::Position{1, 2, 3}, std::pair{0, 0}, ""},
      {"a usual shape", shape(32, 32), std::pair{32, 32}, ""},
      {"the largest that fits", shape(96, 160), std::pair{96, 160}, ""},
      {"256 x 256 needs two halvings", shape(256, 256), std::pair{64, 64},
       "pointer shape 256x256 shrunk to 64x64 to fit the data channel"},
      {"odd sizes round up", shape(181, 181), std::pair{91, 91}, "pointer shape 181x181 shrunk to 91x91 to fit the data channel"},
      {"a mask shape is not scaled", shape(1024, 600, CursorShapeFormat::Monochrome), std::nullopt,
       "pointer shape 1024x600 (monochrome) too large for the data channel; not sent"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string note;
    const auto fitted = fit_cursor(r.message, note);
    // The note stays empty unless the shape was shrunk or dropped.
    EXPECT_EQ(note, r.note);
    ASSERT_EQ(fitted.has_value(), r.sent.has_value());
    if (!fitted) continue;
    // The limit applies to the whole encoded message, not to the pixels alone.
    EXPECT_LE(protocol::encode_wire(protocol::ControlMessage::Cursor{*fitted})->size(), kChannelMessageLimit);
    if (const auto* s = fitted->get_if<CursorMessage::Shape>()) {
      EXPECT_EQ(s->width, r.sent->first);
      EXPECT_EQ(s->height, r.sent->second);
      EXPECT_EQ(s->pixels.size(), std::size_t(s->width) * s->height * 4);
      EXPECT_EQ(s->id, 7u);
    } else {
      // A position passes unchanged; its {0, 0} in the table only says that something is sent.
      EXPECT_EQ(*fitted, r.message);
    }
  }
}

TEST(FitCursor, AHalvedShapeAveragesEachBlockAndScalesTheHotspot) {
  CursorMessage::Shape s = shape(2, 3);
  // The helper's hotspot of 5, 11 would lie outside a 2 x 3 shape.
  s.hotspot_x = 1;
  s.hotspot_y = 2;
  // Pixel bytes (one channel shown; the others alike): rows 10 20 / 30 40 / 50 60.
  const std::uint8_t rows[3][2] = {{10, 20}, {30, 40}, {50, 60}};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 2; ++x) {
      // Adding the channel's index makes the four channels differ, so an average that mixed them
      // would show.
      for (int c = 0; c < 4; ++c) s.pixels[(y * 2 + x) * 4 + c] = static_cast<std::uint8_t>(rows[y][x] + c);
    }
  }
  std::string note;
  // A channel one byte short of the shape as it is.
  const std::size_t limit = protocol::encode_wire(protocol::ControlMessage::Cursor{CursorMessage{s}})->size() - 1;
  const auto fitted = fit_cursor(CursorMessage{s}, note, limit);
  ASSERT_TRUE(fitted);
  const auto* half = fitted->get_if<CursorMessage::Shape>();
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width, 1);
  EXPECT_EQ(half->height, 2);
  // The hotspot is halved rounding down: 1 becomes 0 and 2 becomes 1.
  EXPECT_EQ(half->hotspot_x, 0);
  EXPECT_EQ(half->hotspot_y, 1);
  // (10+20+30+40)/4 = 25; the last row pairs with itself: (50+60+50+60)/4 = 55.
  EXPECT_EQ(half->pixels, (std::vector<std::uint8_t>{25, 26, 27, 28, 55, 56, 57, 58}));
}

TEST(ChannelSize, LargerMessagesAreRefusedWithTheirSize) {
  EXPECT_TRUE(check_channel_size(protocol::ControlMessage::KeyframeRequest{}).ok());
  protocol::ChatMessage chat;
  chat.body = std::string(70000, 'x');
  const auto refused = check_channel_size(protocol::ControlMessage::Chat{chat});
  ASSERT_FALSE(refused.ok());
  // Only the text around the number is compared, since the encoded size includes more than the
  // 70000 characters of the body.
  EXPECT_NE(refused.error().message.find("message too large for the data channel ("), std::string::npos);
  EXPECT_NE(refused.error().message.find(" bytes, at most 65536)"), std::string::npos);
  chat.body = std::string(2'000'000, 'x');  // beyond the wire format itself
  // Here the encoding itself fails, so there is no exact size to report and the message gives the
  // wire format's maximum with "over".
  EXPECT_EQ(check_channel_size(protocol::ControlMessage::Chat{chat}).error().message,
            "message too large for the data channel (over 1048576 bytes, at most 65536)");
}

}  // namespace
}  // namespace engine
