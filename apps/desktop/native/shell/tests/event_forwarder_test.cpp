#include "shell/event_forwarder.hpp"

#include <gtest/gtest.h>

#include "engine_handle/engine_command.hpp"
#include "test_app.hpp"

namespace shell {
namespace {

using engine::EngineEvent;
using testing::TestApp;

class Forwarder : public ::testing::Test {
 protected:
  Forwarder() { app.ok("engine_start"); }
  // send() plays the engine: one event, then waits until the page has heard `expected_total` events.
  void send(EngineEvent e, std::size_t expected_total) {
    app.send_event(std::move(e));
    ASSERT_TRUE(app.events->wait_for(expected_total));
  }
  app_core::testing::Emitted last() const { return app.events->all().back(); }
  TestApp app{{testing::settings_with("https://s.example")}};
};

TEST_F(Forwarder, EachEventGivesOneNamedEventWithSortedKeys) {
  engine::MetricsSnapshot snapshot;
  snapshot.session_id = "s";
  snapshot.fps["encode"] = 59.5;
  struct Case {
    EngineEvent event;
    std::string name;
    std::string payload;
  } cases[] = {
      {EngineEvent::StateChanged{"host", "Online", std::nullopt}, "engine://state",
       R"({"machine":"host","session_id":null,"state":"Online"})"},
      {EngineEvent::StateChanged{"controller", "Connected", std::string("s1")}, "engine://state",
       R"({"machine":"controller","session_id":"s1","state":"Connected"})"},
      {EngineEvent::ConsentPrompt{"0c0c0c0c0c0c0c0c", "s2", true}, "engine://consent",
       R"({"ai_session":true,"controller_device_id":"0c0c0c0c0c0c0c0c","session_id":"s2"})"},
      {EngineEvent::SessionEstablished{"s3", std::nullopt}, "engine://session-established", R"({"peer":null,"session_id":"s3"})"},
      {EngineEvent::SessionEnded{"Peer", "peer_left", "The other side ended the session.", std::nullopt},
       "engine://session-ended", R"({"cause":"Peer","code":"peer_left","hint":null,"message":"The other side ended the session."})"},
      {EngineEvent::PeerOnline{"p"}, "engine://peer", R"({"device_id":"p","online":true})"},
      {EngineEvent::PeerOffline{"p"}, "engine://peer", R"({"device_id":"p","online":false})"},
      {EngineEvent::HostCaps{{{"DP-1", "L", 10, 20, true, -5, 0}}}, "engine://caps",
       R"({"monitors":[{"desktop_left":-5,"desktop_top":0,"height_px":20,"is_primary":true,"label":"L","monitor_id":"DP-1","width_px":10}],"origin":"host"})"},
      {EngineEvent::PeerCaps{{}}, "engine://caps", R"({"monitors":[],"origin":"peer"})"},
      {EngineEvent::Diagnostics{snapshot}, "engine://diagnostics",
       R"({"snapshot":)" + engine::metrics_snapshot_json(snapshot) + "}"},
      {EngineEvent::Error{"mf_init_failed", "no media", std::string("install codecs")}, "engine://error",
       R"({"code":"mf_init_failed","hint":"install codecs","message":"no media"})"},
      {EngineEvent::Info{"registered"}, "engine://info", R"({"message":"registered"})"},
      {EngineEvent::Chat{"peer1", "agent", "hi \"you\"", 18446744073709551615ull, 5}, "engine://chat",
       R"({"body":"hi \"you\"","id":18446744073709551615,"peer":"peer1","sender":"agent","ts_ms":5})"},
      {EngineEvent::PairingOfferReceived{"peer1", std::string(64, 'a')}, "engine://pairing", R"({"device_id":"peer1","paired":true})"},
      {EngineEvent::PairingAckReceived{""}, "engine://pairing", R"({"device_id":"","paired":true})"},
  };
  std::size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(c.event, ++n);
    EXPECT_EQ(last().name, c.name);
    EXPECT_EQ(last().payload, c.payload);
  }
  EXPECT_NE(app.events->all()[1].payload.find("s1"), std::string::npos);
  // The secret went to the pairing store and nowhere else.
  for (const auto& e : app.events->all()) EXPECT_EQ(e.payload.find(std::string(64, 'a')), std::string::npos);
  const auto calls = app.chat->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "store_peer_pairing peer1 " + std::string(64, 'a')), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "confirm_pairing "), calls.end());
  // No pairing is offered to an unknown peer.
  for (const auto& c : calls) EXPECT_FALSE(c.starts_with("offer_pairing")) << c;
}

TEST_F(Forwarder, EventsReachThePageFromTheThreadEngineEvents) {
  send(EngineEvent::Info{"registered"}, 1);
  EXPECT_EQ(last().thread, "engine-events");
}

TEST_F(Forwarder, APairedControllersRequestIsAcceptedBeforeThePageHearsOfIt) {
  app.chat->paired_controllers = {"7777777777777777"};
  send(EngineEvent::ConsentPrompt{"7777777777777777", "s1", false, true}, 1);
  // By the time the consent event is out, ConsentAccept is already queued.
  EXPECT_EQ(app.try_command(), engine::EngineCommand(engine::EngineCommand::ConsentAccept{true}));
  EXPECT_EQ(app.chat->calls().back(), "accept_paired_consent 7777777777777777 proves");
  EXPECT_EQ(last().payload, R"({"ai_session":false,"controller_device_id":"7777777777777777","session_id":"s1"})");
  send(EngineEvent::ConsentPrompt{"5555555555555555", "s2", false}, 2);
  EXPECT_FALSE(app.try_command().has_value());
  send(EngineEvent::SessionEstablished{"s2", std::string("peer9")}, 3);
  EXPECT_EQ(app.chat->calls().back(), "offer_pairing peer9");

  // A pairing's challenge and proof go to the chat service, never to the page.
  engine::PairingBinding binding{"s4", "ctl7", "host7", "sha-256 aa", "sha-256 bb", {1, 2}};
  app.send_event(EngineEvent::PairingChallenged{binding});
  app.send_event(EngineEvent::PairingProofReceived{binding, {9, 9, 9}});
  send(EngineEvent::Info{"marker"}, 4);
  EXPECT_EQ(last().name, "engine://info");
  const auto calls = app.chat->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "prove_pairing host7");
  EXPECT_EQ(calls.back(), "check_pairing_proof ctl7 3");
}

// A request from an id that is no connection code is declined at once: the user is never asked about
// it and no pairing can act on it.
TEST_F(Forwarder, ARequestFromAMalformedIdIsDeclinedWithALine) {
  app.chat->paired_controllers = {"lab-1"};
  std::size_t n = 0;
  for (const char* id : {"lab-1", "", "AAAA000000000001", "aaaa00000000001"}) {
    SCOPED_TRACE(id);
    send(EngineEvent::ConsentPrompt{id, "s1", false}, ++n);
    EXPECT_EQ(app.try_command(), engine::EngineCommand(engine::EngineCommand::ConsentReject{}));
    EXPECT_EQ(last().name, "engine://info");
    EXPECT_EQ(last().payload, R"({"message":"Declined a connection request from \")" + std::string(id) +
                                  R"(\", which is not a connection code."})");
  }
  for (const auto& c : app.chat->calls()) EXPECT_FALSE(c.starts_with("accept_paired_consent")) << c;
}

TEST_F(Forwarder, OnlyNewChatLinesReachThePage) {
  send(EngineEvent::Chat{"p", "user", "same body", 1, 100}, 1);
  app.send_event(EngineEvent::Chat{"p", "user", "same body", 1, 100});  // a repeat of the same line
  send(EngineEvent::Chat{"p", "user", "same body", 1, 200}, 2);         // a new line with the same body
  send(EngineEvent::Info{"marker"}, 3);
  const auto all = app.events->all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "engine://chat");
  EXPECT_NE(all[1].payload.find("\"ts_ms\":200"), std::string::npos);
  EXPECT_EQ(all[2].name, "engine://info");
}

// A new line that the chat service calls a paired assistant's instruction goes to this machine's
// assistant before the page hears of it; a user's line, or a repeat, does not.
TEST_F(Forwarder, APairedAssistantsLineReachesTheAssistant) {
  app.chat->instructing_peers = {"p"};
  send(EngineEvent::Chat{"p", "agent", "clean up", 1, 100}, 1);
  app.send_event(EngineEvent::Chat{"p", "agent", "clean up", 1, 100});  // a repeat
  send(EngineEvent::Chat{"p", "user", "hello", 2, 200}, 2);
  send(EngineEvent::Chat{"q", "agent", "not paired", 3, 300}, 3);
  EXPECT_EQ(app.assistant->relayed, std::vector<std::string>{"p clean up"});
  EXPECT_EQ(app.events->all()[0].name, "engine://chat");
}

TEST_F(Forwarder, TheLoopEndsWhenTheEngineHasEndedAndItsEventsAreOut) {
  for (int i = 0; i < 20; ++i) app.send_event(EngineEvent::Info{std::to_string(i)});
  app.stop_engine();
  ASSERT_TRUE(app.events->wait_for(20));
  const auto all = app.events->all();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)].payload, R"({"message":")" + std::to_string(i) + "\"}");
  // The TestApp's teardown checks that the forwarder let go of its handle.
}

}  // namespace
}  // namespace shell
