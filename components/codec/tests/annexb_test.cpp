/*
 * Checks how Annex B streams are split into NAL units and searched for an IDR.
 */
#include "codec/annexb.hpp"

#include <gtest/gtest.h>

namespace media {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(AnnexB, SplitsAtBothStartCodeLengths) {
  struct Case {
    const char* name;
    Bytes stream;
    // Offset of the header byte, NAL type (its low five bits) and size without the start code:
    // 0x65 at offset 3 has type 5.
    std::vector<NalUnit> units;
  } cases[] = {
      {"one IDR", {0, 0, 1, 0x65, 0xAA, 0xBB}, {{3, 5, 3}}},
      {"SPS PPS IDR",
       {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5},
       {{4, 7, 3}, {11, 8, 2}, {16, 5, 3}}},
      {"start code at the very end is ignored", {0, 0, 1, 0x41, 9, 0, 0, 1}, {{3, 1, 2}}},
      {"no start code", {0x65, 1, 2, 3}, {}},
      {"empty", {}, {}},
      {"leading garbage skipped", {7, 7, 0, 0, 1, 0x06, 1}, {{5, 6, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(annexb_split_nal_units(c.stream), c.units);
  }
  // These cases are picked by position, so keep the table's order.
  EXPECT_TRUE(annexb_has_idr(cases[1].stream));
  EXPECT_FALSE(annexb_has_idr(Bytes{0, 0, 1, 0x67, 0, 0, 1, 0x68}));
  EXPECT_FALSE(annexb_has_idr(cases[3].stream));
}

}  // namespace
}  // namespace media
