// PictureWatch: whether the controller's picture was fresh enough for the session to count as usable.
//
// The controller's script reads the engine's status in every round of its stream window and hands the
// age of the picture last shown (EngineStatus::viewer_picture_age_ms) and how long it has been stalled
// (viewer_picture_stalled_ms: behind the host's screen for more than a second, while frames the host
// sent never came) to the watch. A picture older than kStalePictureMs, or stalled, for kStaleForSecs
// running, without one fresh picture in between, makes the run fail: a remote-control picture seconds
// behind the host's screen cannot be worked with, however many frames arrive, and a stalled one is
// behind it however old it looks. A still screen (nothing sent, nothing lost) is neither. Plain value;
// the script's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"

namespace drovik {

inline constexpr std::uint64_t kStalePictureMs = 2000;
inline constexpr double kStaleForSecs = 5.0;

class PictureWatch {
 public:
  // sample() takes the age of the picture shown at `now` and how long it has been stalled (none while
  // it is not); without either (no picture shown yet) it neither starts nor ends a stale run. A run
  // that a stalled picture already more than kStalePictureMs old starts is dated from when its age
  // passed that bound (a stalled picture's age grows with the time), no earlier than the first sample
  // or the end of the run before.
  void sample(base::Instant now, std::optional<std::uint64_t> age_ms, std::optional<std::uint64_t> stalled_ms);

  // The largest age seen, the longest stall, and the longest run of stale samples, in seconds; none
  // before the first sample with an age or a stall.
  std::optional<std::uint64_t> max_age_ms() const { return max_age_ms_; }
  std::optional<std::uint64_t> max_stalled_ms() const;
  std::optional<double> longest_stale_secs() const;
  // stale(): the picture stayed stale for kStaleForSecs or more.
  bool stale() const;
  // reason(): "the picture stayed more than 2000 ms old for 6.5 s (up to 13900 ms)", or, when the
  // picture stalled in that time, "the picture was stuck for 15.1 s (stale for 14.1 s, up to 15240 ms
  // old)".
  std::string reason() const;

 private:
  // The largest age and stall of a run of stale samples.
  struct Run {
    std::uint64_t max_age_ms = 0;
    std::uint64_t max_stalled_ms = 0;
  };
  bool seen_ = false;  // a sample with an age or a stall came
  std::optional<std::uint64_t> max_age_ms_;
  std::uint64_t max_stalled_ms_ = 0;
  std::optional<base::Instant> stale_since_;
  base::Instant floor_{};  // no run starts before this: the first sample, or the end of the last run
  Run run_;                  // the current stale run
  base::Duration longest_{};  // the longest stale run so far
  Run longest_run_;           // and its figures
};

}  // namespace drovik
