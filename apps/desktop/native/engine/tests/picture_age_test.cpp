// The age of the pictures the viewer shows, from the host's RTP timestamps and this machine's own
// arrival and presentation times: the clocks' difference is learnt from the fastest frame.
#include "picture_age.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace engine {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

// A frame captured at `capture_ms` on the host's clock, arriving and shown at the given times on this
// machine's clock, whose reading is the host's plus an offset neither side knows.
struct Frame {
  std::int64_t capture_ms;
  std::uint64_t recv_ms;
  std::uint64_t present_ms;
  std::uint64_t age_ms;
};

std::uint32_t rtp_at(std::int64_t ms) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms * 90)); }

TEST(PictureAge, IsTheCaptureToPresentTimeBeyondTheFastestFramesTransit) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
  };
  const Case cases[] = {
      // The clocks 500 s apart; the fastest transit is 10 ms, the presentation 5 ms after arrival.
      {"fresh frames", {{0, 500'010, 500'015, 5}, {16, 500'026, 500'031, 5}, {33, 500'045, 500'050, 7}}},
      // Frames that waited in the host's queue: each arrives later after its capture than the first.
      {"a queue builds up in the host",
       {{0, 500'010, 500'012, 2}, {1000, 502'010, 502'012, 1002}, {2000, 513'910, 513'912, 11'902}}},
      // The first frame was slow; a faster one later corrects the offset from then on.
      {"a faster frame later lowers the baseline",
       {{0, 500'300, 500'301, 1}, {16, 500'026, 500'028, 2}, {33, 500'043, 500'044, 1}}},
      // Captured just before the RTP clock wraps (2^32 ticks at 90 kHz, about 13.25 hours) and after.
      {"the timestamps wrap",
       {{47'721'000, 500'010, 500'011, 1}, {47'722'000, 501'010, 501'011, 1}, {47'723'000, 502'110, 502'111, 101}}},
      // A frame captured earlier than the one before it (reordered): its age is its own.
      {"out of order", {{100, 500'110, 500'111, 1}, {90, 500'150, 500'151, 51}, {116, 500'126, 500'127, 1}}},
      // A picture shown before its arrival (clocks read apart by a thread) is of age 0, not negative.
      {"never below zero", {{0, 500'010, 500'005, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PictureAge age;
    for (const Frame& f : c.frames) {
      EXPECT_EQ(age.on_presented(rtp_at(f.capture_ms), f.recv_ms * kMs, f.present_ms * kMs), f.age_ms)
          << "frame captured at " << f.capture_ms << " ms";
    }
  }
}

}  // namespace
}  // namespace engine
