// PictureAge: how old each picture the viewer shows is, measured on the controller from what the
// stream already carries.
//
// The host stamps each frame's RTP timestamp (90 kHz) from the frame's capture time on its own clock;
// this machine notes when the frame arrived and when it was shown, on its clock. The two clocks differ
// by a constant nobody knows, which is taken from the fastest frame so far: the one whose arrival
// came soonest after its capture. A picture's age is then its capture-to-present time beyond that
// fastest frame's capture-to-arrival time, so it leaves out the link's own least transit (a few
// milliseconds on a direct link) and counts every wait in the host, on the link and here. Owned by
// the controller's present thread.
#pragma once

#include <cstdint>
#include <optional>

namespace engine {

class PictureAge {
 public:
  // on_presented() learns from one presented frame (its RTP timestamp, and its arrival and
  // presentation on this machine's clock, in nanoseconds) and returns its age in milliseconds. RTP
  // timestamps wrap every 13 hours and may come out of order; both are taken into account.
  std::uint64_t on_presented(std::uint32_t rtp_timestamp, std::uint64_t recv_ns, std::uint64_t present_ns);

 private:
  std::optional<std::uint32_t> last_rtp_;
  std::int64_t extended_ = 0;                // the last RTP timestamp with its wraps counted
  std::optional<std::int64_t> fastest_ns_;   // the smallest arrival minus capture seen so far
};

}  // namespace engine
