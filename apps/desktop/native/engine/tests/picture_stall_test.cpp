// A picture that stalls is told from a still screen: frames that never arrive (the key frames asked
// for among them) while the link still answers make the controller's status and viewer say so, and
// the picture's age grows from the moment it fell behind; a host screen that simply stays still sends
// nothing and stays live, and a screenshot of it comes from the last picture. Two engines over the
// memory network, whose video filter plays the path that loses every frame.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "two_engines.hpp"

namespace engine::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTitle = "Test viewer \u2014 host-1";

struct PictureStall : TwoEngines {
  void streaming() {
    net->set_transit(clock.source(), 0ms);  // frames arrive stamped on the engines' clock
    lose_every_frame(false);
    make();
    connected();
    ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= 5; }));
  }
  std::vector<std::string> titles() {
    std::lock_guard lock(ctl->media().mutex);
    return ctl->media().retitles;
  }
  std::string title() {
    const auto all = titles();
    return all.empty() ? kTitle : all.back();
  }
  // still_screen(): the host's screen stops changing, and the last frame it sent is shown: nothing
  // was encoded, decoded or presented for 1.5 s, so that no frame is left on its way and no key frame
  // asked for while the frames still came (a loaded machine's decoder falls behind) is still owed.
  void still_screen() {
    {
      std::lock_guard lock(host->media().mutex);
      host->media().pointer_only = true;
    }
    auto counts = [&] {
      std::tuple<std::size_t, std::size_t, int, std::uint64_t> c;
      {
        std::lock_guard lock(host->media().mutex);
        std::get<0>(c) = host->media().encoded_changes.size();
      }
      {
        std::lock_guard lock(ctl->media().mutex);
        std::get<1>(c) = ctl->media().decoded_ids.size();
        std::get<2>(c) = ctl->media().presented;
      }
      std::get<3>(c) = ctl->status().counters.frames_presented;
      return c;
    };
    auto seen = counts();
    base::Instant changed = clock.now();
    ASSERT_TRUE(media_until([&] {
      const auto now = counts();
      if (now != seen) {
        seen = now;
        changed = clock.now();
      }
      return clock.now() - changed >= 1500ms;
    }));
  }
  // lose_every_frame(): from now on, every frame the host sends is lost on the way (the controller's
  // transport reports each as a loss it could not repair); false: the path carries them again.
  void lose_every_frame(bool lose) {
    net->set_video_filter([arrivals = arrivals_, lose](node::ReceivedVideoFrame frame) {
      if (!lose) {
        std::lock_guard lock(arrivals->mutex);
        if (frame.received_at) arrivals->last = *frame.received_at;
        return std::vector{std::move(frame)};
      }
      node::ReceivedVideoFrame notice;
      notice.lost_packets = 3;
      return std::vector{std::move(notice)};
    });
  }
  // passed(): when the last frame that passed arrived.
  base::Instant passed() {
    std::lock_guard lock(arrivals_->mutex);
    return arrivals_->last;
  }
  // Shared with the filter, which the network keeps past this fixture's own members.
  struct Arrivals {
    std::mutex mutex;
    base::Instant last{};
  };
  std::shared_ptr<Arrivals> arrivals_ = std::make_shared<Arrivals>();
};

// A path that drops every video frame while everything else passes: within about a second the
// status says the picture is stalled and its age grows with the time since the frames stopped, the
// viewer's title says the picture is interrupted, and the link is not reported interrupted (it is
// not). Once frames pass again, the key frame asked for brings the picture back and all of it goes.
TEST_F(PictureStall, FramesThatNeverArriveStallThePictureAndBothSaySo) {
  streaming();
  EXPECT_FALSE(ctl->status().viewer_picture_stalled_ms);
  const std::uint64_t keys_before = host->status().counters.keyframes;
  lose_every_frame(true);
  const base::Instant cut = passed();  // the picture is current up to the last frame that came
  ASSERT_TRUE(media_until([&] { return ctl->status().viewer_picture_stalled_ms.has_value(); }));
  EXPECT_GE(clock.now() - cut, 1s) << "a second of lost frames is not yet a stall";
  EngineStatus first = ctl->status();
  ASSERT_TRUE(first.viewer_picture_age_ms);
  EXPECT_GT(*first.viewer_picture_stalled_ms, 1000u);
  EXPECT_FALSE(first.link_interrupted);
  EXPECT_EQ(first.controller_state, "Connected");
  ASSERT_TRUE(media_until([&] { return title() == kTitle + std::string(kPictureInterruptedTitleSuffix); }));

  // The age goes on growing with the stall, from the same base: the age the picture had when shown.
  wait(2000ms);
  const EngineStatus later = ctl->status();
  ASSERT_TRUE(later.viewer_picture_stalled_ms && later.viewer_picture_age_ms);
  EXPECT_GE(*later.viewer_picture_stalled_ms, *first.viewer_picture_stalled_ms + 1700);
  EXPECT_LE(*later.viewer_picture_stalled_ms, *first.viewer_picture_stalled_ms + 2300);
  EXPECT_EQ(*later.viewer_picture_age_ms - *later.viewer_picture_stalled_ms,
            *first.viewer_picture_age_ms - *first.viewer_picture_stalled_ms);
  EXPECT_GT(host->status().counters.keyframes, keys_before) << "the key frames asked for were sent, and lost";

  // A screenshot asked for now waits for a picture that is current: the stale one does not serve it.
  std::optional<Screenshot> shot;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    shot = ctl->handle().wait_screenshot(30s);
    done = true;
  });
  const base::Instant deadline = clock.now() + 600ms;
  media_until([&] { return clock.now() >= deadline || done.load(); });
  EXPECT_FALSE(done.load()) << "served from the stalled picture";

  const std::uint64_t presented = ctl->status().counters.frames_presented;
  lose_every_frame(false);
  ASSERT_TRUE(media_until([&] {
    const EngineStatus s = ctl->status();
    return s.counters.frames_presented > presented && !s.viewer_picture_stalled_ms && done.load();
  }));
  waiter.join();
  EXPECT_TRUE(shot);
  EXPECT_LT(*ctl->status().viewer_picture_age_ms, *later.viewer_picture_age_ms) << "the age of a new picture";
  ASSERT_TRUE(media_until([&] { return title() == kTitle; }));
  EXPECT_EQ(titles().front(), kTitle + std::string(kPictureInterruptedTitleSuffix));
}

// A host screen that does not change sends nothing: that is no stall. The status keeps the age the
// last picture had and never says the picture stalled, and the viewer's title stays as it was.
TEST_F(PictureStall, AStillScreenStaysLive) {
  streaming();
  still_screen();
  const EngineStatus before = ctl->status();
  ASSERT_TRUE(before.viewer_picture_age_ms);
  const base::Instant until = clock.now() + 3s;
  bool stalled = false;
  media_until([&] {
    stalled = stalled || ctl->status().viewer_picture_stalled_ms.has_value();
    return clock.now() >= until;
  });
  EXPECT_FALSE(stalled);
  EXPECT_EQ(ctl->status().viewer_picture_age_ms, before.viewer_picture_age_ms);
  EXPECT_EQ(ctl->status().counters.frames_presented, before.counters.frames_presented);
  EXPECT_TRUE(titles().empty());
}

// A screenshot of a still screen is made from the last picture decoded, though no new one comes.
TEST_F(PictureStall, AScreenshotOfAStillScreenComesFromTheLastPicture) {
  streaming();
  still_screen();
  const std::uint64_t encoded = host->status().counters.frames_encoded;
  std::optional<Screenshot> shot;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    shot = ctl->handle().wait_screenshot(10s);
    done = true;
  });
  ASSERT_TRUE(media_until([&] { return done.load(); }));
  waiter.join();
  ASSERT_TRUE(shot) << "no screenshot of the still screen";
  EXPECT_EQ(shot->frame_width_px, 64u);  // the host's screen, FAKE-1, which no preset enlarges
  EXPECT_EQ(shot->jpeg[0], 0xFF);
  EXPECT_EQ(host->status().counters.frames_encoded, encoded) << "a new picture served it: the screen was not still";
}

// The link goes silent and comes back while the host's screen stays still: the picture counted as
// behind meanwhile (its age grows), and once the link is back the key frame asked for comes from
// the host's last image, though the screen never changed, and the picture is current again.
TEST_F(PictureStall, ALinkBackOnAStillScreenBringsThePictureBack) {
  streaming();
  still_screen();
  const std::uint64_t presented = ctl->status().counters.frames_presented;
  net->cut_links();
  ASSERT_TRUE(until([&] { return ctl->status().link_interrupted; }));
  wait(3000ms);
  const EngineStatus cut = ctl->status();
  ASSERT_TRUE(cut.viewer_picture_stalled_ms);
  EXPECT_GE(*cut.viewer_picture_stalled_ms, 2500u);
  net->mend_links();
  ASSERT_TRUE(media_until([&] {
    const EngineStatus s = ctl->status();
    return !s.link_interrupted && s.counters.frames_presented > presented && !s.viewer_picture_stalled_ms;
  }));
  ASSERT_TRUE(media_until([&] { return title() == kTitle; }));
}

}  // namespace
}  // namespace engine::testing
