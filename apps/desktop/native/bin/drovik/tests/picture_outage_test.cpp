// What the controller's verdict makes of a silent link: two engines over the memory network, whose
// link goes silent for 7 s while the host's screen moves, and the picture watch fed with the
// controller's status as the script feeds it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "picture_watch.hpp"
#include "two_engines.hpp"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using engine::EngineStatus;
using engine::testing::TwoEngines;

// The controller's transport learns of the silence about 3 s in, as a real one does. From then on its
// status tells the picture's age from the last frame that came (the host's screen moved on from there),
// not from the report, and the verdict counts the picture stale from when that age passed 2 s: for
// the silence less 2 s at least, which the verdict's 5 s rule then holds against the run.
TEST_F(TwoEngines, ASilentLinkAgesThePictureFromTheLastFrameThatCame) {
  struct Arrivals {
    std::mutex mutex;
    base::Instant last{};
  };
  auto arrivals = std::make_shared<Arrivals>();
  net->set_transit(clock.source(), 0ms);
  net->set_video_filter([arrivals](node::ReceivedVideoFrame frame) {
    std::lock_guard lock(arrivals->mutex);
    if (frame.received_at) arrivals->last = *frame.received_at;
    return std::vector{std::move(frame)};
  });
  make();
  connected();
  ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= 5; }));

  constexpr auto kSilence = 7s;
  PictureWatch watch;
  std::optional<EngineStatus> told;  // the first status that says the link is interrupted
  base::Duration since_last_frame{};
  const auto sample = [&] {
    const EngineStatus s = ctl->status();
    watch.sample(clock.now(), s.viewer_picture_age_ms, s.viewer_picture_stalled_ms);
    if (!told && s.link_interrupted) {
      told = s;
      std::lock_guard lock(arrivals->mutex);
      since_last_frame = clock.now() - arrivals->last;
    }
  };
  const base::Instant cut = clock.now();
  net->cut_links(std::nullopt, 3000ms);
  ASSERT_TRUE(until([&] {
    sample();
    return clock.now() - cut >= kSilence;
  }));
  ASSERT_TRUE(told) << "the link was never told interrupted";
  ASSERT_TRUE(told->viewer_picture_age_ms);
  EXPECT_GE(std::chrono::milliseconds(*told->viewer_picture_age_ms), since_last_frame - 100ms)
      << "told " << *told->viewer_picture_age_ms << " ms old, "
      << std::chrono::duration_cast<std::chrono::milliseconds>(since_last_frame).count() << " ms after the last frame";

  const std::uint64_t presented = ctl->status().counters.frames_presented;
  net->mend_links();
  ASSERT_TRUE(media_until([&] {
    sample();
    const EngineStatus s = ctl->status();
    return s.counters.frames_presented > presented && !s.viewer_picture_stalled_ms &&
           s.viewer_picture_age_ms.value_or(UINT64_MAX) <= kStalePictureMs;
  }));
  sample();
  ASSERT_TRUE(watch.longest_stale_secs());
  EXPECT_GE(*watch.longest_stale_secs(), std::chrono::duration<double>(kSilence - 2s).count()) << watch.reason();
  EXPECT_TRUE(watch.stale());
}

}  // namespace
}  // namespace drovik
