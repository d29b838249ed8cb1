#include "picture_watch.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace drovik {

void PictureWatch::sample(base::Instant now, std::optional<std::uint64_t> age_ms,
                          std::optional<std::uint64_t> stalled_ms) {
  if (!age_ms && !stalled_ms) return;
  if (!seen_) floor_ = now;
  seen_ = true;
  if (age_ms) max_age_ms_ = std::max(max_age_ms_.value_or(0), *age_ms);
  if (stalled_ms) max_stalled_ms_ = std::max(max_stalled_ms_, *stalled_ms);
  if (!stalled_ms && age_ms.value_or(0) <= kStalePictureMs) {
    if (std::exchange(stale_since_, std::nullopt)) floor_ = now;
    return;
  }
  if (!stale_since_) {
    // A stalled picture ages as time passes, and the status may tell it only seconds into the stall
    // (a silent link is known for one after about 3 s, and until then the picture looked current):
    // its run began when its age passed the bound, though not before the first sample nor before the
    // last run ended.
    base::Instant since = now;
    if (stalled_ms && age_ms && *age_ms > kStalePictureMs) {
      since = std::max(floor_, now - std::chrono::milliseconds(*age_ms - kStalePictureMs));
    }
    stale_since_ = since;
    run_ = Run{};
  }
  run_.max_age_ms = std::max(run_.max_age_ms, age_ms.value_or(0));
  run_.max_stalled_ms = std::max(run_.max_stalled_ms, stalled_ms.value_or(0));
  if (now - *stale_since_ >= longest_) {
    longest_ = now - *stale_since_;
    longest_run_ = run_;
  }
}

std::optional<std::uint64_t> PictureWatch::max_stalled_ms() const {
  if (!seen_) return std::nullopt;
  return max_stalled_ms_;
}

std::optional<double> PictureWatch::longest_stale_secs() const {
  if (!seen_) return std::nullopt;
  return std::chrono::duration<double>(longest_).count();
}

bool PictureWatch::stale() const { return longest_ >= std::chrono::duration<double>(kStaleForSecs); }

std::string PictureWatch::reason() const {
  char buf[160];
  const double secs = std::chrono::duration<double>(longest_).count();
  if (longest_run_.max_stalled_ms > 0) {
    std::snprintf(buf, sizeof buf, "the picture was stuck for %.1f s (stale for %.1f s, up to %llu ms old)",
                  static_cast<double>(longest_run_.max_stalled_ms) / 1000.0, secs,
                  static_cast<unsigned long long>(longest_run_.max_age_ms));
    return buf;
  }
  std::snprintf(buf, sizeof buf, "the picture stayed more than %llu ms old for %.1f s (up to %llu ms)",
                static_cast<unsigned long long>(kStalePictureMs), secs,
                static_cast<unsigned long long>(longest_run_.max_age_ms));
  return buf;
}

}  // namespace drovik
