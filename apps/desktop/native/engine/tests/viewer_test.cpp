// The viewer: numbering captured input for the channels, and the window's step over a fake window.
#include "viewer.hpp"

#include <gtest/gtest.h>

#include "fake_platform.hpp"

namespace engine {
namespace {

using media::ViewerEvent;
using protocol::InputEvent;
using Channel = node::ChannelKind;

// Tests the viewer in two parts: translate_viewer_events as a table of inputs and expected channel
// messages, and Viewer::step against FakeMedia. The step tests create a viewer, change the fake
// window or the shared state, call step and then look at what came out. ViewerShared carries
// requests towards the window and brings its sizes and fullscreen state back, while FakeMedia
// counts toggles and exposes the rectangle used for mouse mapping.
ViewerEvent ch(char16_t u) { return ViewerEvent::Char{static_cast<std::uint16_t>(u)}; }

TEST(TranslateViewerEvents, NumbersEachStreamAndGathersTypedTextBetweenOtherEvents) {
  struct Row {
    const char* name;
    // A Char event is one UTF-16 unit, so a character beyond U+FFFF takes two of them: 0xD83D then
    // 0xDE00 is U+1F600, the four UTF-8 bytes F0 9F 98 80 in the expected text.
    std::vector<ViewerEvent> events;
    std::vector<ChannelInput> want;
    std::uint64_t fast, reliable;  // counters afterwards, from 10 and 20
  };
  const Row rows[] = {
      {"two characters, a move, one character",
       {ch(u'a'), ch(u'b'), ViewerEvent::MouseMove{1, 2}, ch(u'c')},
       {{Channel::InputReliable, InputEvent::Text{21, "ab"}}, {Channel::InputFast, InputEvent::MouseMove{11, 1, 2}},
        {Channel::InputReliable, InputEvent::Text{22, "c"}}},
       11, 22},
      {"text comes before the focus loss, which is unnumbered",
       {ch(u'x'), ViewerEvent::FocusLost{protocol::AllKeysUpReason::FocusLost}},
       {{Channel::InputReliable, InputEvent::Text{21, "x"}},
        {Channel::InputReliable, InputEvent::AllKeysUp{protocol::AllKeysUpReason::FocusLost}}},
       10, 21},
      {"keys, buttons and wheel share the reliable counter",
       {ViewerEvent::Key{0x1E, false, protocol::ButtonState::Down},
        ViewerEvent::MouseButton{protocol::MouseButton::Right, protocol::ButtonState::Up}, ViewerEvent::Wheel{120, 0}},
       {{Channel::InputReliable, InputEvent::Key{21, 0x1E, false, protocol::ButtonState::Down}},
        {Channel::InputReliable, InputEvent::MouseButton{22, protocol::MouseButton::Right, protocol::ButtonState::Up}},
        {Channel::InputReliable, InputEvent::Wheel{23, 120, 0}}},
       10, 23},
      {"an unpaired surrogate becomes U+FFFD", {ch(0xD83D), ch(u'!')},
       {{Channel::InputReliable, InputEvent::Text{21, "\xEF\xBF\xBD!"}}}, 10, 21},
      {"a pair stays one character", {ch(0xD83D), ch(0xDE00)},
       {{Channel::InputReliable, InputEvent::Text{21, "\xF0\x9F\x98\x80"}}}, 10, 21},
      {"nothing", {}, {}, 10, 20},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each counter holds the last number used, so the first reliable message after 20 is 21. In
    // the first row "ab" shares number 21, the move takes 11 from the fast counter and "c" takes
    // 22, which leaves 11 and 22. The counters are declared inside the loop because the call
    // advances them in place, and every row must start from 10 and 20.
    std::uint64_t fast = 10, reliable = 20;
    EXPECT_EQ(translate_viewer_events(r.events, fast, reliable), r.want);
    EXPECT_EQ(fast, r.fast);
    EXPECT_EQ(reliable, r.reliable);
  }
}

struct ViewerFixture : ::testing::Test {
  // Shared with platform, so a field set here is what the viewer meets at its next step. It must
  // be declared before platform, whose initialiser uses it.
  std::shared_ptr<testing::FakeMedia> media = std::make_shared<testing::FakeMedia>();
  testing::FakePlatform platform{testing::MemoryNetwork::create(), media};
  media::FrameDevice device = media::create_device().value();
  ViewerShared shared{false};

  media::DecodedFrame frame(std::uint32_t w, std::uint32_t h) {
    return media::DecodedFrame{1, 0, media::FrameSurface::create(device, w, h, media::PixelFormat::Nv12).value(), w, h};
  }
};

TEST_F(ViewerFixture, BeforeTheWindowExistsTheSharedStateIsInert) {
  shared.request_fullscreen_toggle();  // lost, not deferred
  EXPECT_TRUE(shared.drain_input().empty());
  EXPECT_EQ(shared.input_dropped(), 0u);
  EXPECT_FALSE(shared.focused());
  auto viewer = Viewer::create(platform, device, "t", 1280, 720, shared);
  ASSERT_TRUE(viewer.ok());
  // A deferred request would be carried out by this first step, so a toggle count of zero after it
  // shows that the early request was dropped.
  ASSERT_TRUE(viewer->step(nullptr, shared));
  EXPECT_EQ(media->fullscreen_toggles, 0);
}

TEST_F(ViewerFixture, ManyToggleRequestsBetweenStepsToggleOnce) {
  auto viewer = Viewer::create(platform, device, "t", 1280, 720, shared);
  ASSERT_TRUE(viewer.ok());
  // One request comes through the shared state and one through the window's own input. The step
  // merges them into a single toggle, since two would cancel each other out, and uses them up, so
  // the second step leaves the count at 1.
  shared.request_fullscreen_toggle();
  media->viewer_input->request_toggle();  // F11 in the window
  ASSERT_TRUE(viewer->step(nullptr, shared));
  EXPECT_EQ(media->fullscreen_toggles, 1);
  EXPECT_TRUE(shared.fullscreen());
  ASSERT_TRUE(viewer->step(nullptr, shared));
  EXPECT_EQ(media->fullscreen_toggles, 1);
}

TEST_F(ViewerFixture, BackBuffersFollowTheClientSizeAndMouseMappingFollowsThem) {
  auto viewer = Viewer::create(platform, device, "t", 1280, 720, shared);
  ASSERT_TRUE(viewer.ok());
  EXPECT_EQ(shared.swapchain_size(), (std::pair<std::int32_t, std::int32_t>{1280, 720}));
  // 1920×1080 and 1280×720 have the same shape: both ratios are 2/3, so the fitted picture fills
  // the window without bars.
  auto f = frame(1920, 1080);
  ASSERT_TRUE(viewer->step(&f, shared));
  EXPECT_EQ(media->viewer_input->dest_rect(), (media::ViewerRect{0, 0, 1280, 720}));

  // No new frame comes with this step, so the mapping has to be worked out again from the size of
  // the frame shown earlier.
  media->resize_to = std::make_pair(1600u, 1000u);
  ASSERT_TRUE(viewer->step(nullptr, shared));
  EXPECT_EQ(shared.client_size(), (std::pair<std::int32_t, std::int32_t>{1600, 1000}));
  EXPECT_EQ(shared.swapchain_size(), (std::pair<std::int32_t, std::int32_t>{1600, 1000}));
  // Fit: 1600 / 1920 is the smaller ratio; 1080 × 0.8333 = 900, centred in 1000.
  EXPECT_EQ(media->viewer_input->dest_rect(), (media::ViewerRect{0, 50, 1600, 900}));

  // The client size is reported as it is, 0 by 0, but the back buffers are kept at no less than 1
  // by 1.
  media->resize_to = std::make_pair(0u, 0u);  // minimised
  ASSERT_TRUE(viewer->step(nullptr, shared));
  EXPECT_EQ(shared.client_size(), (std::pair<std::int32_t, std::int32_t>{0, 0}));
  EXPECT_EQ(shared.swapchain_size(), (std::pair<std::int32_t, std::int32_t>{1, 1}));

  // Fitting would give 800 / 1920 = 0.4167 and a picture 450 high, placed 75 down. With scale set,
  // the 1920×1080 picture keeps its size and the rectangle is the part that the 800×600 window can
  // show.
  shared.set_scale(true);
  media->resize_to = std::make_pair(800u, 600u);
  ASSERT_TRUE(viewer->step(nullptr, shared));
  EXPECT_EQ(media->viewer_input->dest_rect(), (media::ViewerRect{0, 0, 800, 600}));  // one to one, cropped
}

TEST_F(ViewerFixture, AClosedWindowEndsTheViewerAndCreationFailuresNameTheirStep) {
  auto viewer = Viewer::create(platform, device, "t", 1280, 720, shared);
  ASSERT_TRUE(viewer.ok());
  // A false return from step is how the caller learns that the window has gone and its loop should
  // end.
  media->close_window = true;
  EXPECT_FALSE(viewer->step(nullptr, shared));

  media->window_error = "no display";
  ViewerShared other(false);
  auto failed = Viewer::create(platform, device, "t", 1280, 720, other);
  ASSERT_FALSE(failed.ok());
  // The text set in window_error comes last, after the step that failed, so the message tells both
  // where creation stopped and why.
  EXPECT_EQ(failed.error().message, "viewer window: XCreateWindow failed: no display");
}

}  // namespace
}  // namespace engine
