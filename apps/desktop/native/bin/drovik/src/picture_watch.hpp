// PictureWatch: whether the controller's picture was fresh enough for the session to count as usable.
//
// The controller's script reads the engine's status in every round of its stream window and hands the
// age of the picture last shown (EngineStatus::viewer_picture_age_ms) to the watch. A picture older
// than kStalePictureMs for kStaleForSecs running, without one fresher picture in between, makes the
// run fail: a remote-control picture seconds behind the host's screen cannot be worked with, however
// many frames arrive. Plain value; the script's thread only.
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
  // sample() takes the age of the picture shown at `now`; none while no picture has been shown (that
  // neither starts nor ends a stale run).
  void sample(base::Instant now, std::optional<std::uint64_t> age_ms);

  // The largest age seen, and the longest run of samples older than the bound, in seconds; none before
  // the first age.
  std::optional<std::uint64_t> max_age_ms() const { return max_age_ms_; }
  std::optional<double> longest_stale_secs() const;
  // stale(): the picture stayed older than the bound for kStaleForSecs or more.
  bool stale() const;
  // reason(): "the picture stayed more than 2000 ms old for 6.5 s (up to 13900 ms)".
  std::string reason() const;

 private:
  std::optional<std::uint64_t> max_age_ms_;
  std::optional<base::Instant> stale_since_;
  std::uint64_t run_max_ms_ = 0;      // the largest age of the current stale run
  base::Duration longest_{};          // the longest stale run so far
  std::uint64_t longest_max_ms_ = 0;  // the largest age of that run
};

}  // namespace drovik
