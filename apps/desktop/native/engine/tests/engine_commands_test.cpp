// Engine commands: every refusal with its code and text, and what the accepted ones do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "base/log.hpp"
#include "base/utf16.hpp"
#include <unistd.h>
#include "two_engines.hpp"

namespace engine::testing {
namespace {

using namespace std::chrono_literals;
using node::MachineRole;

struct Refusal {
  const char* name;
  std::function<void(TwoEngines&)> setup;  // leaves the rig to command in a state
  bool host_rig;                           // which rig is commanded
  EngineCommand command;
  std::string code;
  std::string message;
};

class EngineRefusals : public TwoEngines {};

TEST_F(EngineRefusals, EachRefusalHasItsCodeAndText) {
  const Refusal rows[] = {
      {"sharing while controlling", [](TwoEngines& t) { t.connected(); }, false, EngineCommand::HostStart{},
       "role_conflict", "Finish the active control session before sharing this machine."},
      {"controlling while sharing", [](TwoEngines& t) { t.connected(); }, true, EngineCommand::ControllerStart{},
       "role_conflict", "Finish the active sharing session before controlling another machine."},
      {"connect while Registering", [](TwoEngines& t) { t.ctl->send(EngineCommand::ControllerStart{}); }, false,
       EngineCommand::Connect{"host-1"}, "not_online", "The controller role is not Online; enable it first."},
      {"connect while Idle", [](TwoEngines&) {}, false, EngineCommand::Connect{"host-1"}, "not_online",
       "The controller role is not Online; enable it first."},
      {"accept without a prompt", [](TwoEngines& t) { t.online(); }, true, EngineCommand::ConsentAccept{},
       "no_consent", "No consent prompt is pending."},
  };
  for (const Refusal& r : rows) {
    SCOPED_TRACE(r.name);
    hub = node::testing::SignalingHub{};
    net = MemoryNetwork::create();
    make();
    r.setup(*this);
    EngineRig& rig = r.host_rig ? *host : *ctl;
    rig.clear_events();
    rig.send(r.command);
    turns(1);
    const auto errors = rig.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, r.code);
    EXPECT_EQ(errors[0].message, r.message);
    EXPECT_FALSE(errors[0].hint);
    host.reset();
    ctl.reset();
  }
}

TEST_F(EngineRefusals, ARefusedShareLeavesTheHostIdle) {
  make();
  connected();
  ctl->send(EngineCommand::HostStart{});
  turns(50);
  EXPECT_EQ(ctl->status().host_state, "Idle");
  EXPECT_EQ(ctl->status().controller_state, "Connected");
}

TEST_F(EngineRefusals, ConnectingNeverTakesTheLiveSharingSessionsTransport) {
  make();
  host->send(EngineCommand::ControllerStart{});  // the host machine can control as well
  connected();
  ASSERT_TRUE(until([&] { return is(*host, MachineRole::Controller, "Online"); }));
  host->clear_events();
  host->send(EngineCommand::Connect{"someone-else"});
  turns(5);
  ASSERT_EQ(host->errors().size(), 1u);
  EXPECT_EQ(host->errors()[0].code, "role_conflict");
  EXPECT_EQ(host->loop().transport_role(), MachineRole::Host);
  EXPECT_EQ(host->status().host_state, "Connected");
}

TEST_F(EngineRefusals, APromptWhileControllingCannotBeAcceptedAndTheControlSessionGoesOn) {
  make();
  ctl->send(EngineCommand::HostStart{});  // the controlling machine also shares
  connected();
  EngineRig third("third", hub, net, clock);
  extra.push_back(&third);
  third.send(EngineCommand::ControllerStart{});
  ASSERT_TRUE(until([&] { return is(third, MachineRole::Controller, "Online") && is(*ctl, MachineRole::Host, "Online"); }));
  third.send(EngineCommand::Connect{"ctl-1"});
  ASSERT_TRUE(until([&] { return !ctl->all<EngineEvent::ConsentPrompt>().empty(); }));
  EXPECT_EQ(ctl->loop().transport_role(), MachineRole::Controller);  // the prompt did not take it
  ctl->clear_events();
  ctl->send(EngineCommand::ConsentAccept{});
  turns(5);
  ASSERT_EQ(ctl->errors().size(), 1u);
  EXPECT_EQ(ctl->errors()[0].code, "role_conflict");
  EXPECT_EQ(ctl->errors()[0].message, "Finish the active control session before sharing this machine.");
  EXPECT_EQ(ctl->status().controller_state, "Connected");
  EXPECT_EQ(ctl->loop().transport_role(), MachineRole::Controller);
  third.send(EngineCommand::CancelConnect{});
  ASSERT_TRUE(until([&] { return is(*ctl, MachineRole::Host, "Online"); }));
  EXPECT_EQ(ctl->status().controller_state, "Connected");
  extra.clear();
}

TEST_F(EngineRefusals, PlatformFailuresAreReportedAndTheRolesStillRegister) {
  struct Row {
    const char* name;
    std::function<void(FakeMedia&)> prepare;
    std::string code;
    std::string message;
    bool host_has_encoder;
  };
  const Row rows[] = {
      {"no encoder", [](FakeMedia& m) { m.encoder_error = "no usable H.264 encoder"; }, "host_caps_failed",
       "encoder probe failed: no usable H.264 encoder", false},
      {"no transport", [](FakeMedia& m) { m.transport_error = "socket refused"; }, "transport_init_failed",
       "transport build failed: socket refused", true},
      {"no device", [](FakeMedia& m) { m.device_error = ENODEV; }, "gpu_init_failed", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    hub = node::testing::SignalingHub{};
    RigOptions options;
    options.prepare = r.prepare;
    host = std::make_unique<EngineRig>("host-1", hub, net, clock, options);
    host->send(EngineCommand::HostStart{});
    ASSERT_TRUE(run_until({host.get()}, clock, [&] { return !host->errors().empty(); }));
    const auto e = host->errors()[0];
    EXPECT_EQ(e.code, r.code);
    if (!r.message.empty()) {
      EXPECT_EQ(e.message, r.message);
    }
    EXPECT_FALSE(e.hint);
    if (r.code == "host_caps_failed") {
      EXPECT_EQ(host->status().host_state, "Idle");  // the host role is not started
    } else {
      ASSERT_TRUE(run_until({host.get()}, clock, [&] { return is(*host, MachineRole::Host, "Online"); }));
      EXPECT_EQ(host->status().encoder.has_value(), r.host_has_encoder);
    }
    host.reset();
  }
}

// A host whose transport cannot be built accepts a prompt: the failure is reported once with its
// reason (no role conflict: no other session is active), and the build is retried at a growing
// interval, not once a turn, until it succeeds.
TEST_F(EngineRefusals, AFailingTransportBuildIsReportedOnceAndRetriedWithBackOff) {
  RigOptions failing;
  failing.prepare = [](FakeMedia& m) { m.transport_error = "socket refused"; };
  make(failing);
  online();
  request();
  host->clear_events();
  auto attempts = [&] {
    std::lock_guard lock(host->media().mutex);
    return host->media().transports.size();
  };
  const std::size_t before = attempts();
  host->send(EngineCommand::ConsentAccept{});
  wait(5s);
  const auto errors = host->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, "transport_init_failed");
  EXPECT_EQ(errors[0].message, "transport build failed: socket refused");
  EXPECT_EQ(host->status().host_state, "Exchanging");
  // The accept's build and the retries after 0.5 s, 1.5 s and 3.5 s: the wait doubles after each.
  EXPECT_GE(attempts() - before, 3u);
  EXPECT_LE(attempts() - before, 5u);
  {
    std::lock_guard lock(host->media().mutex);
    host->media().transport_error.reset();
  }
  ASSERT_TRUE(until([&] { return host->loop().transport_role() == MachineRole::Host; }));
  EXPECT_EQ(host->errors().size(), 1u);
}

TEST_F(EngineRefusals, AFailedSendIsReportedAsSendFailed) {
  make();
  connected();
  net->fail_links();  // the next send fails before the failure itself is noticed
  ctl->clear_events();
  ctl->send(EngineCommand::SetQuality{QualityPreset::High});
  ctl->send(EngineCommand::SelectMonitor{"FAKE-1"});
  turns(1);
  const auto e = ctl->errors();
  ASSERT_GE(e.size(), 2u);
  EXPECT_EQ(e[0].code, "send_failed");
  EXPECT_EQ(e[0].message, "quality change failed: control channel not open");
  EXPECT_EQ(e[1].message, "monitor select failed: control channel not open");
}

TEST_F(TwoEngines, HostQualityChangesApplyAtTheNextPipelineAndCountOneRebuildEach) {
  make();
  host->send(EngineCommand::SetQuality{QualityPreset::High});
  turns(200);
  EXPECT_TRUE(has_info(*host, "host quality preset set to high (applies at next pipeline rebuild)"));
  EXPECT_EQ(host->status().quality, "high");
  EXPECT_EQ(host->status().counters.encoder_rebuilds, 1u);
  host->send(EngineCommand::SetQuality{QualityPreset::Auto});
  host->send(EngineCommand::SetQuality{QualityPreset::Auto});
  turns(200);
  EXPECT_TRUE(has_info(*host, "host quality preset already auto (congestion-controlled)"));
  EXPECT_EQ(host->status().counters.encoder_rebuilds, 2u);
}

// The host's screens in the tests of quality changes: 16:10, larger than every preset's size, so that
// each preset scales it down and keeps its shape (balanced 1728x1080, high 2304x1440).
void wide_screen(FakeMedia& m) { m.monitors = {{"WQXGA", 0, 0, 2560, 1600, true}}; }
RigOptions on_wide_screen() {
  RigOptions o;
  o.prepare = wide_screen;
  return o;
}

// The host's screen fitted into the preset's size, at the preset's rate and bitrate.
TEST_F(TwoEngines, APeersQualityRequestRebuildsTheHostPipelineAtItsScreenFittedIntoThePresetsSize) {
  make(on_wide_screen());
  connected();
  ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= 2; }));
  host->media().encoders_created.clear();
  ctl->send(EngineCommand::SetQuality{QualityPreset::High});
  ASSERT_TRUE(media_until([&] {
    std::lock_guard lock(host->media().mutex);
    return !host->media().encoders_created.empty();
  }));
  EXPECT_TRUE(has_info(*ctl, "quality preset set to high"));
  {
    std::lock_guard lock(host->media().mutex);
    EXPECT_EQ(host->media().encoders_created[0].width, 2304u);
    EXPECT_EQ(host->media().encoders_created[0].height, 1440u);
    EXPECT_EQ(host->media().encoders_created[0].fps, 60u);
    EXPECT_EQ(host->media().encoders_created[0].bitrate_bps, 12'000'000u);
  }
  turns(150);
  EXPECT_EQ(host->status().counters.encoder_rebuilds, 1u);
  EXPECT_EQ(host->status().quality, "high");
  ASSERT_TRUE(media_until([&] { return host->status().encoder.value_or("").find("2304x1440") != std::string::npos; }));
}

// A session runs at the preset the controller shows, not at the host's own: the controller asks for it
// once the session's first picture is in. A host that streams it already rebuilds nothing. (Before, a
// controller that had chosen High with one host showed High with the next, which streamed Balanced.)
TEST_F(TwoEngines, ANewSessionRunsAtThePresetTheControllerShows) {
  make(on_wide_screen());
  EngineRig other("host-2", hub, net, clock, on_wide_screen());
  extra.push_back(&other);
  const auto encoder_of = [](EngineRig& r) { return r.status().encoder.value_or(""); };
  connected();
  ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= 2; }));
  turns(150);
  EXPECT_EQ(host->status().counters.encoder_rebuilds, 0u) << "both at Balanced: nothing to rebuild";
  EXPECT_NE(encoder_of(*host).find("1728x1080"), std::string::npos) << encoder_of(*host);
  ctl->send(EngineCommand::SetQuality{QualityPreset::High});
  ASSERT_TRUE(media_until([&] { return encoder_of(*host).find("2304x1440") != std::string::npos; }));
  ctl->send(EngineCommand::Disconnect{});
  ASSERT_TRUE(until([&] { return is(*ctl, MachineRole::Controller, "Online"); }));

  // The next host shares at its own Balanced; the session it gives this controller runs at High.
  other.send(EngineCommand::HostStart{});
  ASSERT_TRUE(until([&] { return is(other, MachineRole::Host, "Online"); }));
  ctl->send(EngineCommand::Connect{"host-2"});
  ASSERT_TRUE(until([&] { return !other.all<EngineEvent::ConsentPrompt>().empty(); }));
  other.send(EngineCommand::ConsentAccept{});
  ASSERT_TRUE(until([&] { return is(*ctl, MachineRole::Controller, "Connected"); }));
  EXPECT_EQ(ctl->status().quality, "high");
  ASSERT_TRUE(media_until([&] { return encoder_of(other).find("2304x1440") != std::string::npos; })) << encoder_of(other);
  EXPECT_EQ(other.status().quality, "high");
  EXPECT_EQ(ctl->status().quality, "high");
  ctl->send(EngineCommand::Disconnect{});
  ASSERT_TRUE(until([&] { return is(other, MachineRole::Host, "Online"); }));
  extra.clear();
}

// The controller knows the host's screens from its capabilities, and readies its decoder for the
// stream the host will send: the screen fitted into the preset's size.
TEST_F(TwoEngines, AControllersQualityRequestReadiesItsDecoderForTheHostsNextStream) {
  make(on_wide_screen());
  connected();
  ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= 2; }));
  ctl->send(EngineCommand::SetQuality{QualityPreset::High});
  ASSERT_TRUE(media_until([&] {
    std::lock_guard lock(ctl->media().mutex);
    return !ctl->media().decoders_prepared.empty();
  }));
  std::lock_guard lock(ctl->media().mutex);
  const media::EncoderConfig readied = ctl->media().decoders_prepared.begin()->second;
  EXPECT_EQ(readied.width, 2304u);
  EXPECT_EQ(readied.height, 1440u);
  EXPECT_EQ(readied.fps, 60u);
  EXPECT_EQ(readied.bitrate_bps, 12'000'000u);
}

// A quality change builds the new stream beside the running one: the old stream goes on while the
// new encoder is made and its first frame encoded, and then stops at once; the new stream begins with
// a key frame, and no frame of the old one follows it. So the viewer's last picture is still new when
// the new stream's first key frame leaves. (Before, the old stream stopped first, and the viewer
// froze for as long as the new encoder took to make.) The new encoder's first encodes, which take
// long, are spent on warming it up: the new stream's first picture was captured after them, not
// before, and so is no older than the old stream's last one.
TEST_F(TwoEngines, AQualityChangeKeepsTheOldStreamGoingUntilTheNewOnesFirstFrameIsEncoded) {
  struct Sent {
    std::uint32_t width;
    bool key;
    std::uint32_t rtp_timestamp;  // the capture time, 90 kHz
  };
  std::mutex mutex;
  std::vector<Sent> sent;
  net->set_video_filter([&](node::ReceivedVideoFrame f) {
    std::lock_guard lock(mutex);
    std::uint32_t width = 0;
    for (int i = 0; i < 4 && f.data.size() > 8; ++i) width |= std::uint32_t{f.data[5 + i]} << (8 * i);
    sent.push_back({width, f.keyframe, f.rtp_timestamp});
    return std::vector<node::ReceivedVideoFrame>{std::move(f)};
  });
  make(on_wide_screen());
  connected();
  ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= 2; }));
  {
    std::lock_guard lock(host->media().mutex);
    host->media().create_encoder_delay = 300ms;
    host->media().first_encodes_delay = 600ms;  // a first picture encoded cold would be 600 ms old
  }
  std::size_t before = 0;
  {
    std::lock_guard lock(mutex);
    before = sent.size();
  }
  ctl->send(EngineCommand::SetQuality{QualityPreset::High});
  ASSERT_TRUE(media_until([&] {
    std::lock_guard lock(mutex);
    return std::count_if(sent.begin(), sent.end(), [](const Sent& f) { return f.width == 2304; }) >= 5;
  }));
  std::lock_guard lock(mutex);
  std::size_t old_after = 0, first_new = 0;
  for (std::size_t i = before; i < sent.size() && sent[i].width == 1728; ++i) ++old_after;
  first_new = before + old_after;
  EXPECT_GE(old_after, 3u) << "frames of the old stream sent while the new encoder was made";
  EXPECT_TRUE(sent[first_new].key);
  const auto older_ms = static_cast<std::int32_t>(sent[first_new - 1].rtp_timestamp - sent[first_new].rtp_timestamp) / 90;
  // The old stream goes on while the new one's first picture is encoded, the longer on a loaded
  // machine (116 ms seen beside a busy build); a picture captured before the warm-up is 600 ms older.
  EXPECT_LT(older_ms, 300) << "the new stream's first picture against the old stream's last one";
  for (std::size_t i = first_new; i < sent.size(); ++i) EXPECT_EQ(sent[i].width, 2304u) << i;
}

TEST_F(TwoEngines, MonitorSelectionReachesTheHostPipeline) {
  RigOptions two;
  two.prepare = [](FakeMedia& m) { m.monitors.push_back(PlatformMonitor{"FAKE-2", 64, 0, 128, 48, false}); };
  make(two);
  connected();
  ASSERT_TRUE(until([&] { return ctl->status().peer_monitors.size() == 2; }));
  ctl->send(EngineCommand::SelectMonitor{"FAKE-2"});
  ASSERT_TRUE(media_until([&] { return host->status().counters.monitor_switches == 1; }));
  EXPECT_TRUE(has_info(*ctl, "monitor select sent: FAKE-2"));
  EXPECT_TRUE(has_info(*host, "controller selected monitor FAKE-2"));
  EXPECT_EQ(host->status().active_monitor, "FAKE-2");
}

TEST_F(TwoEngines, AgentInputKeepsTheLast512ActionsAndCutsTextForTheHost) {
  make();
  connected();
  std::vector<AgentInputAction> moves(600, AgentInputAction::MouseMove{1, 2});
  ctl->send(EngineCommand::AgentInput{moves});
  std::string text(1023, 'a');
  text += "\xF0\x9F\x98\x80";  // a pair that would straddle unit 1024
  text += std::string(8975, 'b');
  ctl->send(EngineCommand::AgentInput{{AgentInputAction::Text{text}}});
  turns(3);
  std::vector<std::u16string> pieces;
  std::size_t move_count = 0;
  for (const auto& [channel, message] : net->sent_by(MachineRole::Controller)) {
    const auto* input = message.get_if<protocol::ControlMessage::Input>();
    if (!input) continue;
    if (input->event.get_if<protocol::InputEvent::MouseMove>()) ++move_count;
    if (const auto* t = input->event.get_if<protocol::InputEvent::Text>()) pieces.push_back(base::utf16_from_string(t->text));
  }
  EXPECT_EQ(move_count, 512u);
  ASSERT_EQ(pieces.size(), 10u);
  EXPECT_EQ(pieces[0].size(), 1023u);  // the pair moved whole into the second piece
  EXPECT_EQ(pieces[1].substr(0, 2), (std::u16string{0xD83D, 0xDE00}));
  std::size_t total = 0;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 1024u);
    total += p.size();
  }
  EXPECT_EQ(total, 10000u);
  ASSERT_TRUE(media_until([&] { return host->status().input.applied == 522; }));
  EXPECT_EQ(ctl->status().counters.input_sent_fast, 512u);
  EXPECT_EQ(ctl->status().counters.input_sent_reliable, 10u);
  EXPECT_EQ(host->status().input.suppressed, 0u);
}

TEST_F(TwoEngines, AgentInputWithoutAViewerIsDropped) {
  make();
  online();
  ctl->send(EngineCommand::AgentInput{{AgentInputAction::MouseMove{1, 2}}});
  turns(150);
  EXPECT_EQ(ctl->status().counters.input_sent_fast, 0u);
  EXPECT_TRUE(ctl->errors().empty());
}

TEST_F(TwoEngines, ChatAndPairingReachThePeer) {
  make();
  connected();
  ctl->send(EngineCommand::ChatSend{"hello there", true});
  ctl->send(EngineCommand::ChatSend{"and again", false});  // the same turn, the same millisecond
  ctl->send(EngineCommand::Pairing{"0123abcd"});
  ASSERT_TRUE(until([&] { return !ctl->all<EngineEvent::PairingAckReceived>().empty(); }));
  const auto chats = host->all<EngineEvent::Chat>();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].peer, "ctl-1");
  EXPECT_EQ(chats[0].sender, "agent");
  EXPECT_EQ(chats[0].body, "hello there");
  EXPECT_EQ(chats[1].body, "and again");
  // Each line keeps an identity of its own: the receiving history drops a repeated one.
  EXPECT_LT(chats[0].id, chats[1].id);
  const auto offers = host->all<EngineEvent::PairingOfferReceived>();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].device_id, "ctl-1");
  EXPECT_EQ(offers[0].text, "0123abcd");
  EXPECT_EQ(ctl->all<EngineEvent::PairingAckReceived>()[0].device_id, "host-1");
}

TEST_F(TwoEngines, ViewerCommandsReachTheWindowAndTheStatus) {
  make();
  connected();
  ASSERT_TRUE(media_until([&] { return ctl->status().viewer_hwnd != 0 && ctl->status().viewer_client_w == 1280; }));
  ctl->send(EngineCommand::ViewerSetScale{true});
  ctl->send(EngineCommand::ViewerToggleFullscreen{});
  ASSERT_TRUE(media_until([&] { return ctl->status().viewer_fullscreen; }));
  EXPECT_EQ(ctl->status().viewer_scale, "one_to_one");
  {
    std::lock_guard lock(ctl->media().mutex);
    ctl->media().resize_to = std::make_pair(1600u, 1000u);
  }
  ASSERT_TRUE(media_until([&] {
    const EngineStatus s = ctl->status();
    return s.viewer_client_w == 1600 && s.viewer_swapchain_w == 1600 && s.viewer_swapchain_h == 1000;
  }));
}

TEST_F(TwoEngines, AScreenshotOfTheRemoteScreenArrivesThroughTheHandle) {
  RigOptions hd;
  hd.prepare = [](FakeMedia& m) { m.monitors = {{"HD", 0, 0, 1920, 1080, true}}; };
  make(hd);
  connected();
  ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= 1; }));
  std::optional<Screenshot> shot;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    shot = ctl->handle().wait_screenshot(30s);
    done = true;
  });
  ASSERT_TRUE(media_until([&] { return done.load(); }));
  waiter.join();
  ASSERT_TRUE(shot);
  // The host encodes its 1080p screen as it is at the balanced preset; the screenshot is limited to
  // 1600 pixels.
  EXPECT_EQ(shot->frame_width_px, 1920u);
  EXPECT_EQ(shot->width_px, 1600u);
  EXPECT_EQ(shot->height_px, 900u);
  EXPECT_EQ(shot->jpeg[0], 0xFF);
}

TEST_F(TwoEngines, AShutdownBehindFortyCommandsIsHandledInTheSecondTurn) {
  make();
  for (int i = 0; i < 40; ++i) host->send(EngineCommand::ConsentReject{});
  host->send(EngineCommand::Shutdown{});
  EXPECT_TRUE(host->turn());
  EXPECT_FALSE(host->turn());
  EXPECT_TRUE(has_info(*host, "engine stopped"));
  EXPECT_EQ(host->handle().send(EngineCommand::HostStart{}).error().message, "engine stopped");
}

TEST_F(TwoEngines, ShutdownWhileConnectedSaysGoodbyeAndReleasesTheKeys) {
  make();
  connected();
  ctl->send(EngineCommand::Shutdown{});
  ctl->turn();
  const auto sent = net->sent_by(MachineRole::Controller);
  ASSERT_GE(sent.size(), 2u);
  const auto& up = sent[sent.size() - 2].second;
  ASSERT_TRUE(up.get_if<protocol::ControlMessage::Input>());
  EXPECT_TRUE(up.get_if<protocol::ControlMessage::Input>()->event.get_if<protocol::InputEvent::AllKeysUp>());
  EXPECT_TRUE(sent.back().second.get_if<protocol::ControlMessage::Goodbye>());
  ASSERT_TRUE(run_until({host.get()}, clock, [&] { return !host->all<EngineEvent::SessionEnded>().empty(); }));
}

TEST_F(TwoEngines, TheStatusFileHoldsTheSnapshotAndIsReplacedWhole) {
  const auto dir = std::filesystem::temp_directory_path() / ("engine-status-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A link planted where a predictable temporary name would be must not be written through.
  std::ofstream(dir / "victim") << "keep";
  std::filesystem::create_symlink(dir / "victim", dir / "status.tmp");
  RigOptions options;
  options.status_file = dir / "status.json";
  host = std::make_unique<EngineRig>("host-1", hub, net, clock, options);
  RigOptions missing;
  missing.status_file = dir / "no" / "such" / "status.json";
  ctl = std::make_unique<EngineRig>("ctl-1", hub, net, clock, missing);
  online();
  turns(150);
  std::ifstream in(dir / "status.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, status_json(host->status()));
  EXPECT_EQ(text.rfind("{\"device_id\":\"host-1\",\"host_state\":\"Online\",", 0), 0u);
  std::ifstream victim(dir / "victim");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(victim)), {}), "keep");
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 3u);  // status.json, the planted link, its target: no temporary left behind
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
  std::filesystem::remove_all(dir);
}

TEST_F(TwoEngines, TransportsAreReusedForTheSameRoleAndReplacedForTheOther) {
  make();
  host->send(EngineCommand::HostStart{});
  turns(5);
  host->send(EngineCommand::HostStart{});
  turns(5);
  EXPECT_EQ(host->media().transports, std::vector<MachineRole>{MachineRole::Host});
  host->send(EngineCommand::ControllerStart{});
  ASSERT_TRUE(until([&] { return is(*host, MachineRole::Controller, "Online"); }));
  host->send(EngineCommand::Connect{"ctl-1"});
  turns(2);
  EXPECT_EQ(host->media().transports, (std::vector<MachineRole>{MachineRole::Host, MachineRole::Controller}));
  EXPECT_EQ(net->transports_closed(), 1);
  EXPECT_EQ(host->loop().transport_role(), MachineRole::Controller);
}

TEST_F(TwoEngines, DiagnosticsComeOnceASecondWithTheEncoderAndStages) {
  make();
  connected();
  host->clear_events();
  ctl->clear_events();
  wait(3000ms);
  const auto d = host->all<EngineEvent::Diagnostics>();
  EXPECT_GE(d.size(), 2u);
  EXPECT_LE(d.size(), 4u);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back().snapshot.encoder_kind, "software");
  EXPECT_EQ(d.back().snapshot.session_id, host->status().session_id.value_or(""));
}

}  // namespace
}  // namespace engine::testing

namespace engine::testing {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// frame_ids() is the frame ids of the report's frame_timing records from one origin, in file order.
std::vector<std::uint64_t> frame_ids(const std::string& report, std::string_view origin) {
  const std::string marker = "\"origin\":\"" + std::string(origin) + "\",\"frame_id\":";
  std::vector<std::uint64_t> ids;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("{\"kind\":\"frame_timing\"")) continue;
    const std::size_t at = line.find(marker);
    if (at != std::string::npos) ids.push_back(std::stoull(line.substr(at + marker.size())));
  }
  return ids;
}

TEST_F(TwoEngines, MetricsReportsHoldEachSidesFrameTimesWhenTheEngineHasStopped) {
  const auto dir = std::filesystem::temp_directory_path() / ("engine-metrics-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  RigOptions options;
  options.metrics_dir = dir;
  make(options, options);
  connected();
  ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= 5; }));
  wait(std::chrono::milliseconds(1100));  // one link sample
  host->send(EngineCommand::Shutdown{});
  ctl->send(EngineCommand::Shutdown{});
  turns(1);
  // The engines are gone and their writers joined: the reports are complete.
  const std::string h = read_file(dir / "m4-app-host-1.jsonl");
  const std::string c = read_file(dir / "m4-app-ctl-1.jsonl");
  // The host writes a frame's times when it sends the frame. Which frame goes first is not fixed: the
  // encoder may fill the send queue while this thread (the engine's) is held up, and the oldest
  // unsent frames are then replaced.
  ASSERT_FALSE(h.empty());
  EXPECT_NE(h.find("{\"kind\":\"frame_timing\",\"session_id\":\"host-1-pre-session\",\"origin\":\"host\",\"frame_id\":"),
            std::string::npos);
  EXPECT_NE(h.find("\"queue\":\"capture_to_encode\""), std::string::npos);
  EXPECT_NE(h.find("{\"kind\":\"resource_sample\""), std::string::npos);
  EXPECT_NE(h.find("{\"kind\":\"link_sample\""), std::string::npos);
  EXPECT_NE(c.find("\"queue\":\"decode_to_present\""), std::string::npos);
  EXPECT_EQ(h.back(), '\n');
  // Every frame the controller showed was sent, so the host's report holds its times too.
  const std::vector<std::uint64_t> sent = frame_ids(h, "host");
  const std::vector<std::uint64_t> shown = frame_ids(c, "controller");
  ASSERT_GE(shown.size(), 5u);
  const std::set<std::uint64_t> sent_set(sent.begin(), sent.end());
  for (const std::uint64_t id : shown) EXPECT_TRUE(sent_set.contains(id)) << "frame " << id << " has no host record";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace engine::testing
