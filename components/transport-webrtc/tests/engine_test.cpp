// The transport engine over a scripted peer connection on a virtual clock: construction, the
// operation frame, negotiation, candidates, channels, video and statistics.
#include "transport_engine.hpp"

#include <gtest/gtest.h>

#include "fake_peer.hpp"
#include "h264_rtp.hpp"
#include "manual_executor.hpp"
#include "protocol/wire_codec.hpp"
#include "transport_event_handler.hpp"
#include "video_framing.hpp"

namespace transport {
namespace {

using testing::FakeChannel;
using testing::FactoryScript;
using testing::FakeFactory;
using testing::FakePeer;
using testing::FakeRemoteTrack;
using testing::ManualExecutor;
using testing::VirtualWaiter;
using node::ChannelKind;
using node::TransportEvent;

// Just enough SDP to parse: version, origin, session name and time, with no media section. Tests
// append attribute lines where they need them.
const char* kValidSdp = "v=0\r\no=- 7 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

// One engine over a FakePeer; `script` adjusts the peer and the factory before construction.
struct Rig {
  // Sets up the fakes, lets the script change them, then builds the engine. A failed construction
  // is not an error here: `built` holds it and the test looks at it.
  explicit Rig(TransportRole role, TransportConfig config = TransportConfig::loopback(),
               const std::function<void(FakePeer&, FactoryScript&)>& script = {}) {
    auto owned = std::make_unique<ManualExecutor>();
    // A plain pointer to an executor that the engine's runtime comes to own, so use it only while
    // the engine exists.
    executor = owned.get();
    waiter = std::make_shared<VirtualWaiter>(*executor);
    peer = std::make_shared<FakePeer>(*executor);
    factory = std::make_shared<FactoryScript>();
    auto owned_factory = std::make_unique<FakeFactory>(peer, factory);
    // Must come before create(), which already drives the factory and the peer; a later change
    // would miss the construction steps.
    if (script) script(*peer, *factory);
    EngineDeps deps;
    // The executor is moved out of the lambda when the runtime starts, hence `mutable`, and the
    // lambda can serve only one start.
    deps.start_runtime = [this, owned = std::shared_ptr<ManualExecutor>(std::move(owned))]() mutable
        -> base::Result<std::unique_ptr<Executor>> {
      ++runtimes_started;
      if (runtime_error) return base::internal_error(*runtime_error);
      return std::unique_ptr<Executor>(new ForwardingExecutor(std::move(owned)));
    };
    deps.waiter = waiter;
    deps.factory = std::move(owned_factory);
    // The engine reads the virtual clock, so due times and bitrates follow advance() and not real
    // time.
    deps.now = [this] { return executor->now(); };
    built = TransportEngine::create(role, std::move(config), std::move(deps));
  }

  // The engine goes first, while its fakes still stand. Then the callbacks and readers that the
  // fakes still hold are let go, so nothing they captured stays alive through them. The reset does
  // no harm if a test has already destroyed the engine.
  ~Rig() {
    if (built.ok()) built.value().reset();
    peer->drop_held();
    factory->held.reset();
    for (auto& channel : peer->channels) channel->drop_reader();
    for (auto& channel : extra_channels) channel->drop_reader();
    for (auto& track : remote_tracks) track->drop_reader();
  }

  // Valid only when `built` is ok; tests that expect a failed construction must not call it.
  TransportEngine& engine() { return *built.value(); }
  // The handler through which the peer reports to the engine; tests call it to play the peer's
  // part.
  PeerEventHandler& events() { return *factory->events; }

  // Takes the events out, so a second call returns only what came since.
  std::vector<TransportEvent> drain_events() {
    std::vector<TransportEvent> out;
    while (auto e = engine().poll_event()) out.push_back(std::move(*e));
    return out;
  }
  // Runs what is ready without moving the clock; timers need advance().
  void settle() { executor->run_ready(); }

  // The executor is shared with the peer; the engine owns its runtime, so it gets a forwarder.
  struct ForwardingExecutor final : Executor {
    // Shares the executor instead of owning it alone, so the engine can destroy its runtime object
    // in the usual way.
    explicit ForwardingExecutor(std::shared_ptr<ManualExecutor> e) : inner(std::move(e)) {}
    void post(Task task) override { inner->post(std::move(task)); }
    std::shared_ptr<TimerHandle> post_after(base::Duration d, Task task) override { return inner->post_after(d, std::move(task)); }
    std::shared_ptr<ManualExecutor> inner;
  };

  ManualExecutor* executor = nullptr;
  std::shared_ptr<VirtualWaiter> waiter;
  std::shared_ptr<FakePeer> peer;
  std::shared_ptr<FactoryScript> factory;
  int runtimes_started = 0;
  std::optional<std::string> runtime_error;
  // Fakes that tests make themselves are kept here so that the destructor can drop their readers.
  std::vector<std::shared_ptr<FakeChannel>> extra_channels;
  std::vector<std::shared_ptr<FakeRemoteTrack>> remote_tracks;
  // Holds an error until the constructor assigns the real outcome.
  base::Result<std::unique_ptr<TransportEngine>> built = base::internal_error("not built");
};

// For messages known to encode; value() is taken without a check.
base::Bytes wire(const protocol::ControlMessage& message) { return protocol::encode_wire(message).value(); }

// One delta picture in a single slice, which starts at macroblock 0 as a picture's first slice does.
base::Bytes one_slice(std::size_t size) {
  // `size` is the length of the slice with its header byte but without the four-byte start code,
  // so one_slice(10) is 14 bytes long.
  base::Bytes au{0, 0, 0, 1};
  au.push_back(0x41);
  au.resize(4 + size, 0x55);
  // The top bit of 0x88 is the code for macroblock 0. The filler 0x55 starts with a 0 bit and
  // would read as a later macroblock, so the slice would not look like the start of a picture. A
  // slice of one byte has no such position.
  if (size > 1) au[5] = 0x88;
  return au;
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(TransportConstruction, ChecksRunBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::function<void(TransportConfig&)> edit;
    const char* error;
  };
  // The tuning is written as initial, min, max: {200'000, 300'000, 12'000'000} has its initial
  // rate below its minimum, which the error prints in the order min, initial, max.
  const Case cases[] = {
      {"turn url", [](TransportConfig& c) { c.ice_server_urls = {"stun:a:1", "TURN:b:3478"}; },
       "TURN server configured (TURN:b:3478): relay is forbidden in MVP (invariant 4)"},
      {"other scheme", [](TransportConfig& c) { c.ice_server_urls = {"Http://x"}; }, "unsupported ICE server scheme http in Http://x"},
      {"tuning out of order", [](TransportConfig& c) { c.tuning = CongestionTuning{200'000, 300'000, 12'000'000}; },
       "congestion tuning must satisfy min<=initial<=max (got 300000..200000..12000000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportConfig config = TransportConfig::loopback();
    c.edit(config);
    Rig rig(TransportRole::Host, config);
    ASSERT_FALSE(rig.built.ok());
    EXPECT_EQ(rig.built.error().message, c.error);
    // A bad configuration is refused before a runtime is started or the factory prepared, so there
    // is nothing to undo.
    EXPECT_EQ(rig.runtimes_started, 0);
    EXPECT_FALSE(rig.factory->prepared);
  }
  TransportConfig fine = TransportConfig::loopback();
  // Only the scheme is checked, whatever its letter case: a bare "stun" passes, although it names
  // no host.
  fine.ice_server_urls = {"stun", "STUNS:x:5349"};
  EXPECT_TRUE(Rig(TransportRole::Controller, fine).built.ok());
}

TEST(TransportConstruction, StepFailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    TransportRole role;
    std::function<void(FakePeer&, FactoryScript&)> script;
    const char* error;
    base::Duration waited;  // the virtual wait of the failing step
  };
  // Error keys name a peer call, and "create_data_channel:input-reliable" fails that one channel
  // only. Channels and transceiver form one step, so their errors share the prefix "role setup
  // failed". A silent call shows up as that step's timeout.
  const Case cases[] = {
      {"prepare fails", TransportRole::Host,
       [](FakePeer&, FactoryScript& f) { f.prepare_error = "codec registration failed: full"; },
       "codec registration failed: full", {}},
      {"build fails", TransportRole::Host, [](FakePeer&, FactoryScript& f) { f.build_error = "boom"; },
       "peer connection build failed: boom", {}},
      {"build never answers", TransportRole::Host, [](FakePeer&, FactoryScript& f) { f.build_silent = true; },
       "peer connection build failed: peer connection build timed out after 15s", kStepLimit},
      {"a channel is refused", TransportRole::Controller,
       [](FakePeer& p, FactoryScript&) { p.errors["create_data_channel:input-reliable"] = "refused"; },
       "role setup failed: create_data_channel: refused", {}},
      {"the transceiver is refused", TransportRole::Controller,
       [](FakePeer& p, FactoryScript&) { p.errors["add_transceiver"] = "nope"; }, "role setup failed: add_transceiver: nope", {}},
      {"role setup never answers", TransportRole::Controller,
       [](FakePeer& p, FactoryScript&) { p.silent.insert("create_data_channel"); },
       "role setup failed: role setup timed out after 15s", kStepLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.role, TransportConfig::loopback(), c.script);
    ASSERT_FALSE(rig.built.ok());
    EXPECT_EQ(rig.built.error().message, c.error);
    // A failure before the first waiting step leaves no entry. Otherwise the last entry belongs to
    // the step that failed: zero for an immediate refusal, the full limit for silence.
    if (!rig.waiter->waited.empty()) {
      EXPECT_EQ(rig.waiter->waited.back(), c.waited);
    }
  }
}

TEST(TransportConstruction, RuntimeThatCannotStart) {
  // The rig's runtime factory reads runtime_error at call time, after construction began.
  auto executor = std::make_shared<ManualExecutor>();
  // The dependencies are put together by hand, because the rig's runtime starts successfully and
  // this one has to refuse.
  EngineDeps deps;
  deps.start_runtime = []() -> base::Result<std::unique_ptr<Executor>> { return base::internal_error("no threads"); };
  deps.waiter = std::make_shared<VirtualWaiter>(*executor);
  deps.factory = std::make_unique<FakeFactory>(std::make_shared<FakePeer>(*executor), std::make_shared<FactoryScript>());
  auto built = TransportEngine::create(TransportRole::Host, TransportConfig::loopback(), std::move(deps));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message, "runtime start failed: no threads");
}

TEST(TransportConstruction, WhatEachRoleGets) {
  struct Case {
    const char* name;
    TransportRole role;
    std::optional<CongestionTuning> tuning;
    bool congestion;
  };
  // The congestion stack needs both the host role and a tuning: a controller ignores its tuning,
  // since it sends no video.
  const Case cases[] = {
      {"host with a tuning", TransportRole::Host, CongestionTuning{}, true},
      {"host without a tuning", TransportRole::Host, std::nullopt, false},
      {"controller with a tuning", TransportRole::Controller, CongestionTuning{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportConfig config = TransportConfig::loopback();
    config.tuning = c.tuning;
    Rig rig(c.role, config);
    ASSERT_TRUE(rig.built.ok()) << rig.built.error().message;
    // The engine's own answer and what it gave the factory must agree: with the stack there are a
    // tuning and a place for its figures, without it neither.
    EXPECT_EQ(rig.engine().has_congestion_stack(), c.congestion);
    EXPECT_EQ(rig.factory->prepared->tuning.has_value(), c.congestion);
    EXPECT_EQ(rig.factory->prepared->gcc_stats != nullptr, c.congestion);
  }

  Rig host(TransportRole::Host);
  // The host creates nothing up front: its channels come from the peer, and its video track is
  // made with the answer.
  EXPECT_TRUE(host.peer->channels_created.empty());
  EXPECT_TRUE(host.peer->calls.empty());

  Rig controller(TransportRole::Controller);
  const auto& created = controller.peer->channels_created;
  // The controller creates all five channels itself, in the order of the kind numbers that the
  // rest of the engine uses as indexes.
  ASSERT_EQ(created.size(), 5u);
  const char* labels[] = {"control", "input-fast", "input-reliable", "cursor", "chat"};
  const bool ordered[] = {true, false, true, false, true};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(labels[i]);
    EXPECT_EQ(created[i].first, labels[i]);
    EXPECT_EQ(created[i].second.ordered, ordered[i]);
    // The ordered channels have no retransmission limit and so are reliable; the unordered ones
    // get zero retransmits, so a lost message is not sent again.
    EXPECT_EQ(created[i].second.max_retransmits, ordered[i] ? std::nullopt : std::optional<std::uint16_t>(0));
    EXPECT_FALSE(created[i].second.max_packet_life_time_ms);
    EXPECT_EQ(created[i].second.protocol, "");
  }
  // The direction is logged just before the call: the controller only receives video, and the
  // transceiver is the last thing that role setup does.
  EXPECT_EQ(controller.peer->calls.back(), "add_transceiver");
  EXPECT_EQ(controller.peer->calls[controller.peer->calls.size() - 2], "transceiver:recvonly");
}

TEST(TransportConstruction, BindAddressAndCandidateFilter) {
  struct Case {
    bool all;
    std::optional<std::string> address;
    const char* expected;
  };
  // A given address wins even when all interfaces are asked for. Without one, the flag chooses
  // between every interface and loopback.
  for (const auto& c : {Case{true, std::nullopt, "0.0.0.0"}, Case{false, std::nullopt, "127.0.0.1"},
                        Case{true, std::string("127.0.0.2"), "127.0.0.2"}}) {
    TransportConfig config = TransportConfig::loopback();
    config.bind_all_interfaces = c.all;
    config.bind_address = c.address;
    Rig rig(TransportRole::Host, config);
    EXPECT_EQ(rig.factory->prepared->bind_address, c.expected);
    EXPECT_EQ(rig.factory->prepared->candidate_filter, CandidateFilter::LoopbackOnly);
  }
  // The ordinary configuration, in contrast to loopback(): it has STUN servers and binds every
  // interface, with emulation off unless it is asked for.
  const TransportConfig defaults = TransportConfig::defaults();
  EXPECT_EQ(defaults.ice_server_urls.size(), 2u);
  for (const auto& url : defaults.ice_server_urls) EXPECT_TRUE(url.starts_with("stun:") && url.ends_with(":19302")) << url;
  EXPECT_TRUE(defaults.bind_all_interfaces);
  EXPECT_FALSE(defaults.link_emulation);
  EXPECT_EQ(defaults.tuning->initial_bps, 4'000'000u);
  EXPECT_TRUE(TransportConfig::loopback().ice_server_urls.empty());
}

// ---------------------------------------------------------------------------------------------
// The operation frame and the lifecycle

TEST(TransportFrame, SilentPeerTimesOutEveryWaitingOperation) {
  struct Case {
    // The peer call left without an answer, which need not be the engine's operation: composing an
    // answer hangs on its first call, set_remote_description.
    const char* peer_op;
    TransportRole role;
    std::function<base::Status(TransportEngine&)> call;
    const char* error;
  };
  // Reduces results of different types to a plain status, so that operations with and without a
  // value fit one table.
  const auto status_of = [](auto result) -> base::Status {
    if (result.ok()) return {};
    return std::move(result).error();
  };
  const Case cases[] = {
      {"create_offer", TransportRole::Controller, [&](TransportEngine& e) { return status_of(e.compose_offer()); },
       "compose_offer failed: compose_offer timed out after 15s"},
      {"set_remote_description", TransportRole::Host, [&](TransportEngine& e) { return status_of(e.compose_answer(kValidSdp)); },
       "compose_answer failed: compose_answer timed out after 15s"},
      {"set_remote_description", TransportRole::Controller, [](TransportEngine& e) { return e.apply_answer(kValidSdp); },
       "apply_answer failed: apply_answer timed out after 15s"},
      {"add_ice_candidate", TransportRole::Controller,
       [](TransportEngine& e) { return e.add_remote_candidate("candidate:1 1 udp 1 127.0.0.1 9 typ host", {}, {}); },
       "add_remote_candidate failed: add_remote_candidate timed out after 15s"},
      {"get_stats", TransportRole::Controller, [&](TransportEngine& e) { return status_of(e.stats()); },
       "stats failed: stats timed out after 15s"},
      {"restart_ice", TransportRole::Controller, [](TransportEngine& e) { return e.restart_ice(); },
       "restart_ice failed: restart_ice timed out after 15s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Only the operation under test is silenced. Construction does not depend on it and must still
    // succeed.
    Rig rig(c.role, TransportConfig::loopback(), [&](FakePeer& p, FactoryScript&) { p.silent.insert(c.peer_op); });
    ASSERT_TRUE(rig.built.ok());
    auto status = c.call(rig.engine());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.error);
    // `limits` has what the engine allowed and `waited` what passed on the virtual clock. Both at
    // the step limit means that the operation used its whole time, neither less nor more.
    EXPECT_EQ(rig.waiter->limits.back(), kStepLimit);
    EXPECT_EQ(rig.waiter->waited.back(), kStepLimit);
  }
}

TEST(TransportFrame, SendVideoTimesOutWhenTheTrackNeverAnswers) {
  Rig rig(TransportRole::Host);
  ASSERT_TRUE(rig.engine().compose_answer(kValidSdp).ok());
  // The track exists only after the answer, so it can be silenced only here and not in the rig's
  // script.
  rig.peer->track->silent = true;
  // A frame is its data, its id, its capture time in nanoseconds and a flag.
  auto status = rig.engine().send_video({one_slice(10), 1, 0, false});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "send_video failed: send_video timed out after 15s");
  EXPECT_EQ(rig.waiter->waited.back(), kStepLimit);
}

TEST(TransportLifecycle, CloseWaitsAtMostFiveSecondsOnce) {
  Rig rig(TransportRole::Controller, TransportConfig::loopback(), [](FakePeer& p, FactoryScript&) { p.silent.insert("close"); });
  ASSERT_TRUE(rig.built.ok());
  // Construction has waited too, so the test compares with this count instead of with zero.
  const std::size_t waits_before = rig.waiter->waited.size();
  rig.engine().shutdown();
  // Exactly one more wait, ended by the close limit because the peer never confirms.
  ASSERT_EQ(rig.waiter->waited.size(), waits_before + 1);
  EXPECT_EQ(rig.waiter->limits.back(), kCloseLimit);
  EXPECT_EQ(rig.waiter->waited.back(), kCloseLimit);
  // The second call finds the transport closed already: it adds no wait and no second "close" at
  // the peer.
  rig.engine().shutdown();
  rig.built.value().reset();  // destruction after close waits no more
  EXPECT_EQ(rig.waiter->waited.size(), waits_before + 1);
  EXPECT_EQ(std::count(rig.peer->calls.begin(), rig.peer->calls.end(), "close"), 1);
}

TEST(TransportLifecycle, AfterCloseWaitingOperationsRefuseAndTheRestKeepAnswering) {
  Rig rig(TransportRole::Host);
  ASSERT_TRUE(rig.built.ok());
  // State 3 is connected. The event is queued before the shutdown and must still be there to poll
  // afterwards.
  rig.events().on_connection_state(3, std::nullopt);
  // Applied while open, so its text is remembered and a repeat after the close needs no peer.
  ASSERT_TRUE(rig.engine().add_remote_candidate("candidate:seen", {}, {}).ok());
  rig.engine().shutdown();

  struct Case {
    std::function<base::Status()> call;
    const char* error;  // nullptr: succeeds
  };
  auto& e = rig.engine();
  // The order of checks decides each outcome. Parsing, the blank test and the duplicate test run
  // before the closing check, so bad SDP, a blank candidate and a known candidate are answered as
  // usual. Whatever needs the peer is refused. Sending on a channel only queues the bytes and
  // still succeeds.
  const Case cases[] = {
      {[&] { auto r = e.compose_offer(); return r.ok() ? base::Status{} : r.error(); },
       "compose_offer failed: compose_offer: transport is closing"},
      {[&] { return e.restart_ice(); }, "restart_ice failed: restart_ice: transport is closing"},
      {[&] { auto r = e.compose_answer("not sdp"); return r.ok() ? base::Status{} : r.error(); }, nullptr},
      {[&] { auto r = e.compose_answer(kValidSdp); return r.ok() ? base::Status{} : r.error(); },
       "compose_answer failed: compose_answer: transport is closing"},
      {[&] { return e.apply_answer(kValidSdp); }, "apply_answer failed: apply_answer: transport is closing"},
      {[&] { return e.add_remote_candidate("candidate:seen", {}, {}); }, nullptr},
      {[&] { return e.add_remote_candidate("candidate:new", {}, {}); },
       "add_remote_candidate failed: add_remote_candidate: transport is closing"},
      {[&] { return e.add_remote_candidate(" \t", {}, {}); }, "empty ICE candidate"},
      {[&] { auto r = e.stats(); return r.ok() ? base::Status{} : r.error(); }, "stats failed: stats: transport is closing"},
      {[&] { return e.send_on_channel(ChannelKind::Control, base::Bytes{1}); }, nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto status = cases[i].call();
    if (cases[i].error == nullptr) {
      // Case 2 has no expected text but does not succeed: the rest of its message comes from the
      // SDP parser, so only the prefix is compared.
      if (i == 2) {
        ASSERT_FALSE(status.ok());
        EXPECT_TRUE(status.error().message.starts_with("invalid offer: ")) << status.error().message;
      } else {
        EXPECT_TRUE(status.ok()) << status.error().message;
      }
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, cases[i].error);
    }
  }
  auto events = rig.drain_events();
  // The event from before the close is all there is: neither the shutdown nor the refused calls
  // add one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], TransportEvent(TransportEvent::StateChanged{node::TransportState::Connected}));
}

TEST(TransportLifecycle, NowNsIsOneClockForEveryTransport) {
  Rig a(TransportRole::Host);
  const std::uint64_t t1 = a.engine().now_ns();
  // Each rig has a virtual clock of its own, yet the readings keep their order across both
  // engines, so times from different transports can be compared. Equal readings are allowed.
  Rig b(TransportRole::Controller);
  const std::uint64_t t2 = b.engine().now_ns();
  const std::uint64_t t3 = a.engine().now_ns();
  EXPECT_LE(t1, t2);
  EXPECT_LE(t2, t3);
  EXPECT_GT(t1, 0u);
}

// ---------------------------------------------------------------------------------------------
// Negotiation

TEST(TransportNegotiation, ComposeOfferReturnsTheTextAsCreated) {
  // The extra extmap line would reveal any rewriting: the caller must get the same text that was
  // set as the local description.
  Rig rig(TransportRole::Controller);
  rig.peer->offer_sdp = std::string(kValidSdp) + "a=extmap:1 urn:ov:frame-id\r\n";
  auto offer = rig.engine().compose_offer();
  ASSERT_TRUE(offer.ok());
  EXPECT_EQ(*offer, rig.peer->offer_sdp);
  ASSERT_TRUE(rig.peer->local);
  EXPECT_EQ(rig.peer->local->sdp, rig.peer->offer_sdp);

  // The offer itself is still created; the next step fails, and the peer's text comes through with
  // just the operation's name in front.
  rig.peer->errors["set_local_description"] = "wrong state";
  auto refused = rig.engine().compose_offer();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "compose_offer failed: wrong state");
}

TEST(TransportNegotiation, UnparsableDescriptionsFailBeforeTheFrame) {
  Rig host(TransportRole::Host);
  auto answer = host.engine().compose_answer("this is not sdp");
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().message.starts_with("invalid offer: ")) << answer.error().message;
  Rig controller(TransportRole::Controller);
  // The controller's role setup has logged calls already, so "no new call" is a comparison of
  // counts; the host's log is still empty.
  const std::size_t calls = controller.peer->calls.size();
  auto applied = controller.engine().apply_answer("garbage");
  ASSERT_FALSE(applied.ok());
  EXPECT_TRUE(applied.error().message.starts_with("invalid answer: ")) << applied.error().message;
  EXPECT_TRUE(host.peer->calls.empty());
  EXPECT_EQ(controller.peer->calls.size(), calls);
  EXPECT_TRUE(host.waiter->waited.size() == 2u);  // only the two construction steps waited
}

TEST(TransportNegotiation, ComposeAnswerMakesTheVideoTrack) {
  Rig rig(TransportRole::Host);
  rig.peer->answer_sdp = std::string(kValidSdp) + "a=answer\r\n";
  auto answer = rig.engine().compose_answer(kValidSdp);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(*answer, rig.peer->answer_sdp);
  // The order is part of the contract: the track goes in after the offer and before the answer, so
  // that the answer can describe it. The parameters are read last, once the payload type has been
  // negotiated.
  const std::vector<std::string> order = {"set_remote_description", "add_track", "create_answer", "set_local_description",
                                          "get_parameters"};
  EXPECT_EQ(rig.peer->calls, order);
  ASSERT_EQ(rig.peer->tracks_added.size(), 1u);
  const auto& spec = rig.peer->tracks_added[0];
  EXPECT_EQ(spec.stream_id, "ov-video-stream");
  EXPECT_EQ(spec.track_id, "ov-video-track");
  EXPECT_EQ(spec.label, "ov-video");
  EXPECT_EQ(spec.mime_type, "video/H264");
  EXPECT_EQ(spec.clock_rate, 90000u);
  EXPECT_EQ(spec.fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  // With its lowest bit set the number can never be 0.
  EXPECT_EQ(spec.ssrc & 1u, 1u);
  auto events = rig.drain_events();
  ASSERT_EQ(events.size(), 1u);
  // The event carries the same answer text that the call returned.
  EXPECT_EQ(events[0], TransportEvent(TransportEvent::VideoTrackReady{*answer}));
  // Once the answer is out, the host can send at once.
  EXPECT_TRUE(rig.engine().send_video({one_slice(10), 1, 0, false}).ok());
}

TEST(TransportNegotiation, AnswerNeedsANegotiatedH264PayloadType) {
  struct Case {
    const char* name;
    std::function<void(FakePeer&)> script;
    const char* error;  // nullptr: succeeds with payload type 120
  };
  // The MIME type is compared without regard to case. Errors of get_parameters and add_track carry
  // the step's name, while errors of the description steps come through as they are.
  const Case cases[] = {
      {"letter case does not matter", [](FakePeer& p) { p.codecs = {{"video/VP8", 96}, {"VIDEO/h264", 120}}; }, nullptr},
      {"no h264", [](FakePeer& p) { p.codecs = {{"video/VP8", 96}}; }, "compose_answer failed: no negotiated H264 payload type"},
      {"parameters fail", [](FakePeer& p) { p.errors["get_parameters"] = "gone"; }, "compose_answer failed: get_parameters: gone"},
      {"track refused", [](FakePeer& p) { p.errors["add_track"] = "no sender"; }, "compose_answer failed: add_track: no sender"},
      {"offer refused", [](FakePeer& p) { p.errors["set_remote_description"] = "bad role"; }, "compose_answer failed: bad role"},
      {"answer refused", [](FakePeer& p) { p.errors["create_answer"] = "no offer"; }, "compose_answer failed: no offer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(TransportRole::Host);
    c.script(*rig.peer);
    auto answer = rig.engine().compose_answer(kValidSdp);
    if (c.error == nullptr) {
      ASSERT_TRUE(answer.ok());
      ASSERT_TRUE(rig.engine().send_video({one_slice(10), 1, 0, false}).ok());
      // 120 is the negotiated number, not a fixed default, and ends up in the header of each
      // packet sent.
      EXPECT_EQ(rig.peer->track->written.at(0).packet.header.payload_type, 120);
      continue;
    }
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, c.error);
    // A failed answer leaves nothing half done: no event is queued, and video is refused as if no
    // answer had been tried.
    EXPECT_TRUE(rig.drain_events().empty());
    auto video = rig.engine().send_video({one_slice(10), 1, 0, false});
    ASSERT_FALSE(video.ok());
    EXPECT_EQ(video.error().message, "video track not established (host role only)");
  }
}

TEST(TransportNegotiation, ASecondAnswerReplacesTheVideoTrack) {
  Rig rig(TransportRole::Host);
  ASSERT_TRUE(rig.engine().compose_answer(kValidSdp).ok());
  auto first_track = rig.peer->track;
  ASSERT_TRUE(rig.engine().compose_answer(kValidSdp).ok());
  ASSERT_NE(first_track, rig.peer->track);
  // The new track has an identity of its own, so a receiver cannot take its packets for the old
  // stream.
  EXPECT_NE(rig.peer->tracks_added[0].ssrc, rig.peer->tracks_added[1].ssrc);
  EXPECT_EQ(rig.drain_events().size(), 2u);
  ASSERT_TRUE(rig.engine().send_video({one_slice(10), 1, 0, false}).ok());
  // The whole switch is in the sender: the next frame goes to the new track and the old one gets
  // nothing.
  EXPECT_TRUE(first_track->written.empty());
  ASSERT_EQ(rig.peer->track->written.size(), 1u);
  EXPECT_EQ(rig.peer->track->written[0].packet.header.ssrc, rig.peer->tracks_added[1].ssrc);
}

TEST(TransportNegotiation, ApplyAnswerLearnsTheFrameIdExtension) {
  struct Case {
    const char* name;
    std::string answer;
    std::string offer;
    std::uint8_t id;
  };
  const std::string base = kValidSdp;
  // The answer's number wins (7 over 1). If the answer has none, the number from the own offer is
  // used, and 0 stands for no extension.
  const Case cases[] = {
      {"from the answer", base + "a=extmap:7 urn:ov:frame-id\r\n", base + "a=extmap:1 urn:ov:frame-id\r\n", 7},
      {"from the own offer", base, base + "a=extmap:1 urn:ov:frame-id\r\n", 1},
      {"from neither", base, base, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(TransportRole::Controller);
    rig.peer->offer_sdp = c.offer;
    // The offer has to be made first: the fallback looks in the text that this engine offered.
    ASSERT_TRUE(rig.engine().compose_offer().ok());
    ASSERT_TRUE(rig.engine().apply_answer(c.answer).ok());
    EXPECT_EQ(rig.engine().frame_id_ext_id(), c.id);
  }
  Rig rig(TransportRole::Controller);
  ASSERT_TRUE(rig.engine().apply_answer(base + "a=extmap:9 urn:ov:frame-id\r\n").ok());
  rig.peer->errors["set_remote_description"] = "stable";
  // The peer refuses this answer, so its number 4 must not replace the 9 learned from the accepted
  // one. Packets would otherwise be read with a number that was never agreed.
  auto refused = rig.engine().apply_answer(base + "a=extmap:4 urn:ov:frame-id\r\n");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "apply_answer failed: stable");
  EXPECT_EQ(rig.engine().frame_id_ext_id(), 9);
}

// ---------------------------------------------------------------------------------------------
// Candidates and states

TEST(TransportCandidates, RemoteCandidatesAreAppliedOnce) {
  Rig rig(TransportRole::Controller);
  auto& e = rig.engine();
  // Counts what reached the peer, which tells an applied candidate from one that was merely
  // answered with success.
  const auto applied = [&] { return rig.peer->candidates.size(); };

  // Blank texts are refused without asking the peer. The last one is not ASCII, so the blank test
  // covers more than the usual space characters.
  for (const char* empty : {"", "   ", " \t\r\n", "\xC2\xA0\xE3\x80\x80"}) {
    auto status = e.add_remote_candidate(empty, {}, {});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "empty ICE candidate");
  }
  EXPECT_EQ(applied(), 0u);

  ASSERT_TRUE(e.add_remote_candidate("candidate:a", std::string(""), 0).ok());
  ASSERT_EQ(applied(), 1u);
  EXPECT_EQ(rig.peer->candidates[0].sdp_mid, std::string(""));  // an empty mid stays empty
  EXPECT_EQ(rig.peer->candidates[0].sdp_mline_index, 0);
  // The text alone decides: the same candidate with another mid and index counts as known and
  // succeeds without a second call.
  ASSERT_TRUE(e.add_remote_candidate("candidate:a", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(applied(), 1u);
  // A trailing space makes it a different text. Trimming serves the blank test only; the peer gets
  // the text as given.
  ASSERT_TRUE(e.add_remote_candidate("candidate:a ", std::nullopt, std::nullopt).ok());
  ASSERT_EQ(applied(), 2u);
  EXPECT_EQ(rig.peer->candidates[1].candidate, "candidate:a ");  // untrimmed
  EXPECT_FALSE(rig.peer->candidates[1].sdp_mid);

  // A candidate the peer connection refused is applied when it comes again.
  rig.peer->errors["add_ice_candidate"] = "remote description is not set";
  // A candidate is remembered only after the peer took it. If it were remembered earlier, the
  // retry below would succeed without ever being applied.
  auto early = e.add_remote_candidate("candidate:early", {}, {});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message, "add_remote_candidate failed: remote description is not set");
  rig.peer->errors.clear();
  ASSERT_TRUE(e.add_remote_candidate("candidate:early", {}, {}).ok());
  EXPECT_EQ(rig.peer->candidates.back().candidate, "candidate:early");

  // Past 128 texts the set starts over: the first one is applied again.
  for (int i = 0; i < 129; ++i) ASSERT_TRUE(e.add_remote_candidate("candidate:n" + std::to_string(i), {}, {}).ok());
  // Three texts were known, so n0 to n124 fill the set to 128; n125 clears it, and n125 to n128
  // are what it holds now.
  const std::size_t before = applied();
  // Forgotten with the rest, so it reaches the peer again; this is harmless repetition, the price
  // of a bounded set.
  ASSERT_TRUE(e.add_remote_candidate("candidate:a", {}, {}).ok());
  EXPECT_EQ(applied(), before + 1);
  // Added after the set started over, so still known and not applied again.
  ASSERT_TRUE(e.add_remote_candidate("candidate:n128", {}, {}).ok());
  EXPECT_EQ(applied(), before + 1);
}

TEST(TransportCandidates, LocalCandidatesAndStatesBecomeEvents) {
  Rig rig(TransportRole::Host);
  auto& events = rig.events();
  // The number in front is the candidate's type. An empty mid is reported as no mid at all, unlike
  // a remote candidate's, which stays empty.
  events.on_local_candidate({1, CandidateInit{"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", std::string(""), 0}});
  // Type 4 is a relay: it becomes an error event, and the candidate itself is not passed on to be
  // sent to the other side.
  events.on_local_candidate({4, CandidateInit{"candidate:2 1 udp 1 10.0.0.1 5000 typ relay", std::string(""), 0}});
  // A candidate that could not be converted is skipped without an event.
  events.on_local_candidate({1, base::internal_error("unknown candidate type")});
  events.on_local_candidate({2, CandidateInit{"candidate:3", std::string("0"), 1}});
  // Only a disconnected link carries the silence that made it so.
  for (std::uint8_t s : {0, 1, 2, 3, 4, 5, 6}) events.on_connection_state(s, std::chrono::milliseconds(2900));

  using S = node::TransportState;
  // State codes 0 to 6 in turn. Code 0 is reported as connecting, like 2. The 2900 ms passed with
  // each code survive only for disconnected. Failed gives two events, the state and then an error.
  // The eight state events and errors follow the candidates in the order of the calls.
  const std::vector<TransportEvent> expected = {
      TransportEvent::LocalCandidate{"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", std::nullopt, 0},
      TransportEvent::Error{"relayed ICE candidate gathered (TURN is forbidden in MVP)"},
      TransportEvent::LocalCandidate{"candidate:3", std::string("0"), 1},
      TransportEvent::StateChanged{S::Connecting},
      TransportEvent::StateChanged{S::New},
      TransportEvent::StateChanged{S::Connecting},
      TransportEvent::StateChanged{S::Connected},
      TransportEvent::StateChanged{S::Disconnected, std::chrono::milliseconds(2900)},
      TransportEvent::StateChanged{S::Failed},
      TransportEvent::Error{"peer connection failed"},
      TransportEvent::StateChanged{S::Closed},
  };
  EXPECT_EQ(rig.drain_events(), expected);
}

// ---------------------------------------------------------------------------------------------
// Channels

TEST(TransportChannels, ControllerChannelsCarryMessagesBothWays) {
  Rig rig(TransportRole::Controller);
  auto& e = rig.engine();
  const auto hello = wire(protocol::ControlMessage::KeyframeRequest{});
  // Queued before anything runs: the writers send them when they start.
  for (std::uint8_t kind = 0; kind < 5; ++kind) {
    ASSERT_TRUE(e.send_on_channel(static_cast<ChannelKind>(kind), base::Bytes{1, kind}).ok());
  }
  // The writers start here and send at once, although no open event has come yet.
  rig.settle();
  ASSERT_EQ(rig.peer->channels.size(), 5u);
  for (std::uint8_t kind = 0; kind < 5; ++kind) {
    EXPECT_EQ(rig.peer->channels[kind]->sent, (std::vector<base::Bytes>{{1, kind}})) << int(kind);
  }

  auto& channels = rig.peer->channels;
  // Chat and three of the four required channels: the cursor channel is held back, so that its
  // opening is what completes the set.
  for (std::size_t i : {4u, 0u, 1u, 2u}) channels[i]->emit_open();
  rig.settle();
  channels[3]->emit_open();
  // A repeated open is reported again as an event but must not announce readiness a second time.
  channels[3]->emit_open();
  channels[0]->emit_binary(hello);
  // The flag marks a text message, which is refused whatever its bytes are; the channels carry
  // binary only.
  channels[3]->emit({DataChannelEvent::Kind::Message, true, {1, 2}, {}});
  // The first byte is the wire version, so this fails with version 9.
  channels[3]->emit_binary({9, 9});
  // An error does not end the reading: the message after it still arrives. The event names the
  // channel but leaves out the text "reset".
  channels[2]->emit({DataChannelEvent::Kind::Error, false, {}, "reset"});
  channels[2]->emit_binary(hello);
  rig.settle();

  const std::vector<TransportEvent> expected = {
      TransportEvent::ChannelOpen{ChannelKind::Chat},
      TransportEvent::ChannelOpen{ChannelKind::Control},
      TransportEvent::ChannelOpen{ChannelKind::InputFast},
      TransportEvent::ChannelOpen{ChannelKind::InputReliable},
      TransportEvent::ChannelOpen{ChannelKind::Cursor},
      TransportEvent::ChannelsReady{},
      TransportEvent::ChannelOpen{ChannelKind::Cursor},
      TransportEvent::Message{ChannelKind::Control, protocol::ControlMessage::KeyframeRequest{}},
      TransportEvent::Error{"text frame on cursor channel (binary wire expected)"},
      TransportEvent::Error{"wire decode on cursor: unsupported wire version 9 (this build speaks 1)"},
      TransportEvent::Error{"data channel error on input-reliable"},
      TransportEvent::Message{ChannelKind::InputReliable, protocol::ControlMessage::KeyframeRequest{}},
  };
  auto events = rig.drain_events();
  // Channels deliver independently; compare the control events in order and the rest as a set.
  ASSERT_EQ(events.size(), expected.size());
  for (const auto& want : expected) EXPECT_NE(std::find(events.begin(), events.end(), want), events.end());
  const auto ready = std::find(events.begin(), events.end(), TransportEvent(TransportEvent::ChannelsReady{}));
  const auto cursor_open = std::find(events.begin(), events.end(), TransportEvent(TransportEvent::ChannelOpen{ChannelKind::Cursor}));
  // Whoever waits for readiness has already been told of each channel's opening.
  EXPECT_LT(cursor_open, ready);
  EXPECT_EQ(std::count(events.begin(), events.end(), TransportEvent(TransportEvent::ChannelsReady{})), 1);
}

TEST(TransportChannels, WriterRetriesAFullBufferAndReportsOtherFailures) {
  Rig rig(TransportRole::Controller);
  auto& control = *rig.peer->channels[0];
  // One entry is used per send attempt: twice a full buffer, then an error that no retry can cure.
  control.send_script = {base::state_error(kSendBufferFull), base::state_error(kSendBufferFull),
                         base::invalid_input("message of 70000 bytes exceeds the maximum message size 65536")};
  rig.settle();
  for (std::uint8_t n = 1; n <= 3; ++n) ASSERT_TRUE(rig.engine().send_on_channel(ChannelKind::Control, base::Bytes{n}).ok());
  rig.settle();
  EXPECT_TRUE(control.sent.empty());  // the first message met a full buffer: retried after 2 ms
  // One millisecond is less than the 2 ms pause, so no attempt is made yet.
  rig.executor->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(control.sent.empty());
  // Now at 4 ms. The attempts came at 0 and 2 ms, both with the buffer full, and at 4 ms with the
  // lasting error; messages 2 and 3 follow in the same run.
  rig.executor->advance(std::chrono::milliseconds(3));
  // Retried twice, then it failed for good (reported), and the next messages went out in order.
  EXPECT_EQ(control.sent, (std::vector<base::Bytes>{{2}, {3}}));
  auto events = rig.drain_events();
  // A full buffer is normal pressure and is not reported; only the message that was given up gives
  // an event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], TransportEvent(TransportEvent::Error{
                           "send on control channel failed: message of 70000 bytes exceeds the maximum message size 65536"}));
  EXPECT_EQ(rig.engine().queue_stats().dequeued[0], 5u);  // 1 taken three times, 2 and 3 once
}

TEST(TransportChannels, IdleWriterWakesOnTheNextMessage) {
  Rig rig(TransportRole::Controller);
  rig.settle();
  // Long enough for the idle wait to run out four times, so the writer must have waited anew each
  // time and not stopped.
  rig.executor->advance(std::chrono::milliseconds(200));  // several idle waits of 50 ms
  auto& cursor = *rig.peer->channels[3];
  ASSERT_TRUE(rig.engine().send_on_channel(ChannelKind::Cursor, base::Bytes{7}).ok());
  rig.settle();  // no time passes: the notifier woke the writer
  EXPECT_EQ(cursor.sent, (std::vector<base::Bytes>{{7}}));
}

TEST(TransportChannels, ClosedChannelStopsItsWriter) {
  Rig rig(TransportRole::Controller);
  auto& control = *rig.peer->channels[0];
  control.emit({DataChannelEvent::Kind::Close, false, {}, {}});
  rig.settle();
  // Queueing does not look at the channel's state and still succeeds. With the writer gone the
  // message stays where it is, as the depth of 1 below shows.
  ASSERT_TRUE(rig.engine().send_on_channel(ChannelKind::Control, base::Bytes{1}).ok());
  rig.executor->advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(control.sent.empty());
  EXPECT_EQ(rig.engine().queue_stats().depth[0], 1u);
  // The reader has stopped as well and asks for no further events.
  EXPECT_FALSE(control.reader_waiting());
}

TEST(TransportChannels, HostAttachesThePeersChannelsByLabel) {
  Rig rig(TransportRole::Host);
  // Each channel is also kept by the rig, so that its reader is dropped at the end.
  auto channel = [&](const char* label) {
    auto c = std::make_shared<FakeChannel>(*rig.executor, label);
    rig.extra_channels.push_back(c);
    return c;
  };
  auto control = channel("control");
  auto wrong_case = channel("Control");
  auto second = channel("control");
  auto chat = channel("chat");
  auto other = channel("files");
  // The order matters: the first "control" takes the place and the later one is the duplicate.
  // Labels are compared with their case, so "Control" is unknown.
  for (const auto& c : {control, wrong_case, second, chat, other}) rig.events().on_data_channel(c);
  ASSERT_TRUE(rig.engine().send_on_channel(ChannelKind::Control, base::Bytes{1}).ok());
  ASSERT_TRUE(rig.engine().send_on_channel(ChannelKind::Chat, base::Bytes{2}).ok());
  rig.settle();
  // The duplicate has no reader that reports, so its opening gives no event; only the attached
  // channel's does.
  second->emit_open();
  control->emit_open();
  rig.settle();
  EXPECT_EQ(control->sent, (std::vector<base::Bytes>{{1}}));
  EXPECT_EQ(chat->sent, (std::vector<base::Bytes>{{2}}));
  EXPECT_TRUE(second->sent.empty());
  // A duplicate is closed without an event, while the unknown labels are closed and reported. In
  // either case no stray channel is left open.
  EXPECT_TRUE(second->closed);
  EXPECT_TRUE(wrong_case->closed);
  EXPECT_TRUE(other->closed);
  EXPECT_FALSE(control->closed);
  const std::vector<TransportEvent> expected = {
      TransportEvent::Error{"unexpected data channel label Control"},
      TransportEvent::Error{"unexpected data channel label files"},
      TransportEvent::ChannelOpen{ChannelKind::Control},
  };
  EXPECT_EQ(rig.drain_events(), expected);
}

TEST(TransportChannels, UnknownKindIsRefused) {
  Rig rig(TransportRole::Host);
  // Kinds run from 0 to 4. The value is checked before it serves as an index into the queues.
  auto status = rig.engine().send_on_channel(static_cast<ChannelKind>(5), base::Bytes{1});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "unknown channel kind 5");
}

// ---------------------------------------------------------------------------------------------
// Video

TEST(TransportVideo, SendVideoNeedsTheHostsTrack) {
  Rig rig(TransportRole::Controller);
  auto status = rig.engine().send_video({one_slice(10), 1, 0, true});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "video track not established (host role only)");
  EXPECT_TRUE(rig.waiter->waited.size() == 2u);  // no frame ran
}

TEST(TransportVideo, AFrameBecomesNumberedPacketsWithItsId) {
  Rig rig(TransportRole::Host);
  ASSERT_TRUE(rig.engine().compose_answer(kValidSdp).ok());
  const std::uint32_t ssrc = rig.peer->tracks_added[0].ssrc;
  // 3000 bytes do not fit one payload and become three packets; the second frame fits in one,
  // which makes four.
  ASSERT_TRUE(rig.engine().send_video({one_slice(3000), 0x0102, 1'000'000'000, false}).ok());
  ASSERT_TRUE(rig.engine().send_video({one_slice(10), 0x0103, 1'005'555'000, false}).ok());
  const auto& written = rig.peer->track->written;
  ASSERT_EQ(written.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& h = written[i].packet.header;
    // The numbers run on across frames, 0 to 3, so a receiver can see a loss between frames as
    // well as inside one.
    EXPECT_EQ(h.sequence_number, i);
    EXPECT_EQ(h.ssrc, ssrc);
    EXPECT_EQ(h.payload_type, 102);
    // The marker is set on the last packet of each frame: index 2 for the first and index 3 for
    // the single-packet one.
    EXPECT_EQ(h.marker, i == 2 || i == 3);
    // Capture time becomes 90 kHz ticks, rounded to the nearest: 1 s is 90,000, and 1.005555 s is
    // 90,499.95 and so 90,500.
    EXPECT_EQ(h.timestamp, i < 3 ? 90'000u : 90'500u);
    EXPECT_LE(written[i].packet.payload.size(), kMaxRtpPayload);
    ASSERT_EQ(written[i].extensions.size(), 1u);
    EXPECT_EQ(written[i].extensions[0].uri, "urn:ov:frame-id");
    // Every packet carries the frame's id, not just the first, so the id survives the loss of one
    // packet.
    EXPECT_EQ(written[i].extensions[0].value, frame_id_bytes(i < 3 ? 0x0102 : 0x0103));
  }
  const auto counters = rig.engine().shared().counters();
  EXPECT_EQ(counters.rtp_packets_sent, 4u);
  EXPECT_EQ(counters.video_frames_sent, 2u);

  // A write that fails stops the frame: packets before it stay sent.
  rig.peer->track->fail_at = 1;
  auto failed = rig.engine().send_video({one_slice(3000), 9, 0, false});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "send_video failed: write_rtp: track closed");
  // One packet of the failed frame went out, so the count goes from 4 to 5. The frame itself is
  // not counted, since it was never complete.
  EXPECT_EQ(rig.engine().shared().counters().rtp_packets_sent, 5u);
  EXPECT_EQ(rig.engine().shared().counters().video_frames_sent, 2u);
}

// The outlet is the same path for another thread: it never waits, its frames and send_video's share
// one numbering in the order the calls returned, a failure on the way is not the caller's, and it
// refuses before the answer and once the transport closes.
TEST(TransportVideo, TheOutletSendsWithoutAWaitInOneOrderWithSendVideo) {
  Rig rig(TransportRole::Host);
  // Taken before there is a track: the same outlet starts working once the answer is composed and
  // need not be fetched again.
  std::shared_ptr<node::VideoOutlet> outlet = rig.engine().video_outlet();
  ASSERT_NE(outlet, nullptr);
  auto early = outlet->send({one_slice(10), 1, 0, true});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message, "video track not established (host role only)");

  ASSERT_TRUE(rig.engine().compose_answer(kValidSdp).ok());
  // The outlet is meant for other threads, so its sends must not add a wait on the engine's side.
  const std::size_t waits = rig.waiter->waited.size();
  ASSERT_TRUE(outlet->send({one_slice(3000), 7, 0, true}).ok());  // 3 packets
  EXPECT_EQ(rig.waiter->waited.size(), waits);
  ASSERT_TRUE(rig.engine().send_video({one_slice(10), 8, 0, false}).ok());
  ASSERT_TRUE(outlet->send({one_slice(10), 9, 0, false}).ok());
  // The outlet's last frame has only been handed over; its packets are written when the tasks run.
  rig.settle();
  const auto& written = rig.peer->track->written;
  // Three packets for frame 7 and one each for 8 and 9, numbered 0 to 4 without a gap although two
  // paths sent them.
  ASSERT_EQ(written.size(), 5u);
  const std::uint64_t ids[] = {7, 7, 7, 8, 9};
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(written[i].packet.header.sequence_number, i);
    EXPECT_EQ(written[i].extensions[0].value, frame_id_bytes(ids[i]));
  }
  EXPECT_EQ(rig.engine().shared().counters().video_frames_sent, 3u);

  rig.peer->track->fail_at = 0;
  EXPECT_TRUE(outlet->send({one_slice(10), 10, 0, false}).ok());  // handed over; the failure is logged
  rig.settle();
  // The caller saw success, but the failed frame is missing from the count of those sent.
  EXPECT_EQ(rig.engine().shared().counters().video_frames_sent, 3u);

  // With the track working again, the refusal below can only come from the close.
  rig.peer->track->fail_at.reset();
  rig.engine().shutdown();
  auto closed = outlet->send({one_slice(10), 11, 0, false});
  ASSERT_FALSE(closed.ok());
  // The text lacks the prefix "send_video failed:", which is added by the engine's waiting
  // operation and not on this path.
  EXPECT_EQ(closed.error().message, "send_video: transport is closing");
  rig.settle();
  EXPECT_EQ(written.size(), 5u);
}

// What the host's source reads before each frame counts a frame from the moment it is handed over,
// before the driver loop has put it into the pacer.
TEST(TransportVideo, TheBacklogCountsAFrameFromItsHandOver) {
  Rig rig(TransportRole::Host);
  ASSERT_TRUE(rig.engine().compose_answer(kValidSdp).ok());
  rig.peer->track->silent = true;  // the write does not come back
  ASSERT_TRUE(rig.engine().video_outlet()->send({one_slice(3000), 1, 0, true}).ok());
  auto backlog = rig.engine().send_backlog();
  ASSERT_TRUE(backlog);
  // The fake track feeds no pacer, so all three packets come from the sender's own count of writes
  // still under way. Without that count a source would see an empty queue and send too much.
  EXPECT_EQ(backlog->queued_packets, 3u);
  // A lower bound only, since splitting a slice adds bytes to each packet.
  EXPECT_GE(backlog->queued_bytes, 3000u);
  // The engine and the outlet read the same figures, so it does not matter which one a source
  // asks.
  EXPECT_EQ(rig.engine().video_outlet()->send_backlog(), backlog);
  rig.peer->track->silent = false;
  // This frame is answered and gives back its share; only the first one is still held when it is
  // dropped.
  ASSERT_TRUE(rig.engine().video_outlet()->send({one_slice(10), 2, 0, false}).ok());
  rig.settle();
  rig.peer->drop_held();  // the first write is dropped unanswered, as by a driver that stopped
  // The share is given back even when the callback is destroyed without being called. Otherwise a
  // stopped driver would leave a backlog that never drains.
  EXPECT_EQ(rig.engine().send_backlog()->queued_packets, 0u);
  EXPECT_EQ(rig.engine().send_backlog()->queued_bytes, 0u);
}

TEST(TransportVideo, ReceiveTaskDeliversWholeFramesWithTheirIds) {
  Rig rig(TransportRole::Controller);
  // The extension's number, 4, is learned from the answer. The packets below use the same number,
  // or their frame ids could not be read.
  ASSERT_TRUE(rig.engine().apply_answer(std::string(kValidSdp) + "a=extmap:4 urn:ov:frame-id\r\n").ok());
  auto track = std::make_shared<FakeRemoteTrack>(*rig.executor);
  rig.remote_tracks.push_back(track);
  rig.events().on_track(track);
  std::uint16_t seq = 0;
  // One frame more than the queue holds, so that exactly one must give way.
  const std::uint64_t sent = kVideoQueueCapacity + 1;
  for (std::uint64_t id = 10; id < 10 + sent; ++id) {
    // Each frame becomes two packets, which is where the 2 * sent packets counted below come from.
    auto payloads = h264_packetize(one_slice(2000)).value();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      rtc::rtp::Packet p;
      // The timestamp moves by 3000 ticks per frame, so each frame has its own, and the marker
      // goes on the last packet.
      p.header = video_packet_header({77, 102}, seq++, static_cast<std::uint32_t>(id * 3000), i + 1 == payloads.size());
      ASSERT_TRUE(p.header.set_extension(4, frame_id_bytes(id)).ok());
      p.payload = payloads[i];
      track->push(std::move(p));
    }
  }
  rig.settle();
  std::vector<std::uint64_t> ids;
  while (auto frame = rig.engine().poll_video()) {
    ids.push_back(frame->frame_id.value());
    // The payloads are put together again byte for byte, with the start code that packetizing took
    // off.
    EXPECT_EQ(frame->data, one_slice(2000));
    // No virtual time has passed since the packets arrived, so arrival time and current time are
    // equal.
    EXPECT_EQ(frame->received_at, rig.executor->now());
  }
  std::vector<std::uint64_t> newest;  // the queue keeps the newest frames
  // Frame 10, the first in, was dropped for the last one.
  for (std::uint64_t id = 11; id < 10 + sent; ++id) newest.push_back(id);
  EXPECT_EQ(ids, newest);
  const auto counters = rig.engine().shared().counters();
  // The dropped frame still counts as received: it arrived whole and was lost only in the queue.
  EXPECT_EQ(counters.video_frames_received, sent);
  EXPECT_EQ(counters.video_frames_dropped, 1u);
  EXPECT_EQ(counters.rtp_packets_received, 2 * sent);
  track->end();
  rig.settle();
  EXPECT_FALSE(track->reading());  // the task stopped at the end of the track
}

TEST(TransportVideo, LinkEmulationDropsAndDelays) {
  struct Case {
    const char* name;
    // In order: loss in percent, delay in ms, rate in kbit/s and a switch that drops everything; 0
    // turns a limit off.
    LinkEmulationSettings settings;
    std::array<std::size_t, 4> written;  // packets written at 0, 39, 99 and 100 ms
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"loss 100", {100, 0, 0, false}, {0, 0, 0, 0}, 6},
      {"drop all", {0, 0, 0, true}, {0, 0, 0, 0}, 6},
      {"96 kbit/s: three pass, the rest wait 100 ms", {0, 0, 96, false}, {3, 3, 3, 6}, 0},
      {"40 ms delay", {0, 40, 0, false}, {0, 0, 6, 6}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportConfig config = TransportConfig::loopback();
    config.link_emulation = c.settings;
    Rig rig(TransportRole::Host, config);
    ASSERT_TRUE(rig.engine().compose_answer(kValidSdp).ok());
    const std::size_t waits = rig.waiter->waited.size();
    // The packets are handed to the emulation, so the call succeeds at once, even when all of them
    // will be lost.
    ASSERT_TRUE(rig.engine().send_video({one_slice(6000), 5, 0, false}).ok());  // 6 packets
    EXPECT_EQ(rig.waiter->waited.size(), waits);                                  // it never waits
    const auto& written = rig.peer->track->written;
    rig.settle();
    EXPECT_EQ(written.size(), c.written[0]);
    // 39, 99 and 100 ms bracket the due times: the 40 ms delay must not show at 39, and the
    // held-back packets must not leave before 100.
    rig.executor->advance(std::chrono::milliseconds(39));
    EXPECT_EQ(written.size(), c.written[1]);
    rig.executor->advance(std::chrono::milliseconds(60));
    EXPECT_EQ(written.size(), c.written[2]);
    rig.executor->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(written.size(), c.written[3]);
    auto stats = rig.engine().stats();
    ASSERT_TRUE(stats.ok());
    ASSERT_TRUE(stats->link_emulation);
    EXPECT_EQ(stats->link_emulation->dropped, c.dropped);
    EXPECT_EQ(stats->link_emulation->delivered, c.written[3]);
    // The frame counts as sent once it has passed the emulation, even if nothing survived, while
    // the packet counter follows only those that really left.
    EXPECT_EQ(stats->counters.video_frames_sent, 1u);
    EXPECT_EQ(stats->counters.rtp_packets_sent, c.written[3]);
    for (std::size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(written[i].extensions.at(0).value, frame_id_bytes(5));
      // Packets leave in order after a delay, still numbered from 0. In the two lossy cases
      // nothing is written and the loop does not run.
      EXPECT_EQ(written[i].packet.header.sequence_number, i);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Statistics

TEST(TransportStats, CongestionFiguresOnlyOnTheHost) {
  Rig host(TransportRole::Host);
  auto before = host.engine().stats();
  ASSERT_TRUE(before.ok());
  // The congestion part is there from the start, but until an estimate exists no bandwidth is
  // reported rather than a zero.
  EXPECT_FALSE(before->available_bandwidth_bps);
  ASSERT_TRUE(before->congestion);
  EXPECT_FALSE(before->congestion->has_estimate);
  // Plays the estimator: the figures object was handed to the factory during construction, and the
  // engine reads the same one for its statistics.
  host.factory->prepared->gcc_stats->publish(3'200'000, {});
  auto after = host.engine().stats();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->available_bandwidth_bps, 3'200'000u);

  Rig controller(TransportRole::Controller);
  auto stats = controller.engine().stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_FALSE(stats->available_bandwidth_bps);
  EXPECT_FALSE(stats->congestion);
  EXPECT_FALSE(stats->link_emulation);
  // Queue figures are given in either role, before anything has been sent.
  EXPECT_EQ(stats->queues.capacity[0], 256u);
}

TEST(TransportStats, ReportFiguresReachTheSnapshot) {
  Rig rig(TransportRole::Controller);
  // The last number is a round-trip time in seconds: 0.02 becomes 20 ms.
  rig.peer->report.pairs = {{"L", "R", 5, true, 0.02}};
  // Total bytes, packets received and packets lost: 10 lost out of 90 + 10 is 10 percent.
  rig.peer->report.inbound = {{1000, 90, 10}};
  auto first = rig.engine().stats();
  ASSERT_TRUE(first.ok());
  EXPECT_NEAR(*first->rtt_ms, 20.0, 1e-9);
  EXPECT_NEAR(*first->loss_percent, 10.0, 1e-9);
  // A rate needs two readings, so the first snapshot has none and only leaves its byte total and
  // time for the next.
  EXPECT_FALSE(first->recv_bitrate_kbps);
  rig.executor->advance(std::chrono::seconds(2));
  rig.peer->report.inbound = {{251'000, 90, 10}};
  auto second = rig.engine().stats();
  ASSERT_TRUE(second.ok());
  // 251,000 less 1,000 is 250,000 bytes in 2 s, or 2,000,000 bits over 2 s, which is 1000 kbit/s.
  EXPECT_NEAR(*second->recv_bitrate_kbps, 1000.0, 1e-9);
}

}  // namespace
}  // namespace transport
