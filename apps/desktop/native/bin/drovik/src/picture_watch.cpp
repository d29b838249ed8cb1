#include "picture_watch.hpp"

#include <algorithm>
#include <cstdio>

namespace drovik {

void PictureWatch::sample(base::Instant now, std::optional<std::uint64_t> age_ms) {
  if (!age_ms) return;
  max_age_ms_ = std::max(max_age_ms_.value_or(0), *age_ms);
  if (*age_ms <= kStalePictureMs) {
    stale_since_.reset();
    return;
  }
  if (!stale_since_) {
    stale_since_ = now;
    run_max_ms_ = 0;
  }
  run_max_ms_ = std::max(run_max_ms_, *age_ms);
  if (now - *stale_since_ >= longest_) {
    longest_ = now - *stale_since_;
    longest_max_ms_ = run_max_ms_;
  }
}

std::optional<double> PictureWatch::longest_stale_secs() const {
  if (!max_age_ms_) return std::nullopt;
  return std::chrono::duration<double>(longest_).count();
}

bool PictureWatch::stale() const { return longest_ >= std::chrono::duration<double>(kStaleForSecs); }

std::string PictureWatch::reason() const {
  char buf[128];
  std::snprintf(buf, sizeof buf, "the picture stayed more than %llu ms old for %.1f s (up to %llu ms)",
                static_cast<unsigned long long>(kStalePictureMs), std::chrono::duration<double>(longest_).count(),
                static_cast<unsigned long long>(longest_max_ms_));
  return buf;
}

}  // namespace drovik
