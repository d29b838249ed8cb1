#include "picture_liveness.hpp"

namespace engine {

void PictureLiveness::on_behind(std::uint64_t place, std::uint64_t now_ns) {
  // A sign at or before the newest one's place is answered by whatever answers that one.
  if (!signs_.empty() && place <= signs_.back().place) return;
  if (signs_.size() >= kMaxSigns) {
    signs_.back().place = place;  // keeps its earlier time: the picture is no less behind
    return;
  }
  signs_.push_back(Sign{place, now_ns});
}

void PictureLiveness::on_shown(std::uint64_t place) {
  while (!signs_.empty() && signs_.front().place < place) signs_.pop_front();
}

std::optional<std::uint64_t> PictureLiveness::behind_since_ns() const {
  if (signs_.empty()) return std::nullopt;
  return signs_.front().since_ns;
}

std::optional<std::uint64_t> PictureLiveness::stalled_ms(std::uint64_t now_ns) const {
  const std::optional<std::uint64_t> since = behind_since_ns();
  if (!since || now_ns <= *since) return std::nullopt;
  const std::uint64_t behind_ms = (now_ns - *since) / 1'000'000;
  if (behind_ms <= static_cast<std::uint64_t>(kStallAfter.count())) return std::nullopt;
  return behind_ms;
}

}  // namespace engine
