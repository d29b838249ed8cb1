// PictureLiveness: whether the picture the viewer shows is still the host's screen as it is now, or a
// picture that stalled.
//
// A still screen and a stalled picture look the same on the viewer: no new picture comes. They differ
// in what the controller knows. The host sends nothing while its screen does not change, so no frame
// means nothing changed; but a frame that was lost or never completed (a loss the transport could
// not repair), a gap in the frame numbers, a picture the decoder refused, or a direct link that went
// silent each say that the host's screen has moved on past the picture shown, and the key frame then
// asked for has to come and be shown before the picture is current again. From that moment the
// picture is behind; once it has been behind for more than kStallAfter (about a second, longer than
// ordinary recovery takes) it is stalled, and the viewer, the status and the window say so.
//
// Each such sign is tied to a place in the stream (the count of access units handed to the decoder
// when it came): a picture shown from a later unit answers it. Signs that come while the picture is
// already behind keep the moment it first fell behind, until a picture newer than the first answers
// that one; the next outstanding sign then says since when the picture is behind.
//
// Sans-IO: times are nanoseconds on the engine's metrics clock, passed in. Shared by the threads
// that hand frames in, "decode", "present" and the engine thread, behind one lock (ControllerLinks).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace engine {

class PictureLiveness {
 public:
  static constexpr std::chrono::milliseconds kStallAfter{1000};
  // Outstanding signs kept; more merge into the newest (it then answers for them all).
  static constexpr std::size_t kMaxSigns = 64;

  // on_behind() notes at `now_ns` that the units after `place` carry a picture newer than any of the
  // units up to it.
  void on_behind(std::uint64_t place, std::uint64_t now_ns);
  // on_shown() notes that the picture of unit `place` is on the viewer.
  void on_shown(std::uint64_t place);

  // behind_since_ns() is when the picture shown fell behind the host's screen; none while nothing
  // says it did.
  std::optional<std::uint64_t> behind_since_ns() const;
  // stalled_ms() is how long the picture has been behind at `now_ns`, once that is more than
  // kStallAfter; none before and while it is current.
  std::optional<std::uint64_t> stalled_ms(std::uint64_t now_ns) const;

 private:
  struct Sign {
    std::uint64_t place = 0;
    std::uint64_t since_ns = 0;
  };
  std::deque<Sign> signs_;  // places rising; the first one's time is when the picture fell behind
};

// stalled_age_ms() is the age that a stalled picture has at `now`: its age when it was shown, plus
// the time since it fell behind (before that it was as current as when it was shown).
inline std::uint64_t stalled_age_ms(std::uint64_t age_when_shown_ms, std::uint64_t stalled_ms) {
  return age_when_shown_ms + stalled_ms;
}

}  // namespace engine
