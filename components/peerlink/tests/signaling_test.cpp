// Signaling-state moves, the connection-state aggregation, and the description operations' rules.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "peer_connection_core.hpp"
#include "signaling_state.hpp"
#include "two_peers.hpp"

namespace peerlink {
namespace {

using S = RTCSignalingState;
using T = RTCSdpType;
using testing::build_peer;
using testing::must;
constexpr auto L = StateChangeOp::SetLocal;
constexpr auto R = StateChangeOp::SetRemote;

TEST(SignalingState, EveryLegalMoveIsAllowed) {
  struct Move {
    S from;
    StateChangeOp op;
    T type;
    S to;
  };
  const Move legal[] = {
      {S::Stable, L, T::Offer, S::HaveLocalOffer},        {S::Stable, R, T::Offer, S::HaveRemoteOffer},
      {S::HaveLocalOffer, L, T::Offer, S::HaveLocalOffer}, {S::HaveLocalOffer, L, T::Rollback, S::Stable},
      {S::HaveLocalOffer, R, T::Answer, S::Stable},        {S::HaveLocalOffer, R, T::Pranswer, S::HaveRemotePranswer},
      {S::HaveRemoteOffer, L, T::Answer, S::Stable},       {S::HaveRemoteOffer, L, T::Pranswer, S::HaveLocalPranswer},
      {S::HaveRemoteOffer, R, T::Rollback, S::Stable},     {S::HaveLocalPranswer, L, T::Answer, S::Stable},
      {S::HaveRemotePranswer, R, T::Answer, S::Stable},
  };
  for (const auto& m : legal) {
    SCOPED_TRACE(to_string(m.from) + " " + to_string(m.type));
    EXPECT_EQ(proposed_signaling_state(m.op, m.type), m.to);
    auto next = check_next_signaling_state(m.from, m.to, m.op, m.type);
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_EQ(*next, m.to);
  }
}

TEST(SignalingState, IllegalMovesNameTheStateTheSideAndTheType) {
  struct Case {
    S from;
    S to;
    StateChangeOp op;
    T type;
    const char* error;
  };
  const Case cases[] = {
      {S::Stable, S::Stable, R, T::Answer, "invalid proposed signaling state transition: from stable applying false answer"},
      {S::HaveRemoteOffer, S::HaveRemoteOffer, R, T::Offer,
       "invalid proposed signaling state transition: from have-remote-offer applying false offer"},
      {S::Stable, S::Stable, L, T::Rollback, "can't rollback from stable state"},
      {S::Stable, S::Stable, R, T::Rollback, "can't rollback from stable state"},
      {S::HaveLocalPranswer, S::Stable, L, T::Rollback,
       "invalid proposed signaling state transition: from have-local-pranswer applying true rollback"},
      {S::HaveRemotePranswer, S::Stable, R, T::Rollback,
       "invalid proposed signaling state transition: from have-remote-pranswer applying false rollback"},
      {S::Closed, S::HaveLocalOffer, L, T::Offer, "invalid proposed signaling state transition: from closed applying offer true"},
      {S::Unspecified, S::HaveRemoteOffer, R, T::Offer,
       "invalid proposed signaling state transition: from Unspecified applying offer false"},
      // An allowed kind with the wrong proposed state.
      {S::Stable, S::Stable, L, T::Offer, "invalid proposed signaling state transition: from stable applying true offer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto next = check_next_signaling_state(c.from, c.to, c.op, c.type);
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().message, c.error);
  }
}

TEST(SignalingState, RemoteDtlsRoleComesFromTheFirstSetupAttribute) {
  struct Case {
    const char* sections;
    rtc::dtls::DtlsRole role;
  };
  const Case cases[] = {
      {"m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=setup:active\r\n", rtc::dtls::DtlsRole::Client},
      {"m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=setup:passive\r\n", rtc::dtls::DtlsRole::Server},
      {"m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=setup:actpass\r\n", rtc::dtls::DtlsRole::Auto},
      {"m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=setup:passive\r\n",
       rtc::dtls::DtlsRole::Server},
      {"m=video 9 UDP/TLS/RTP/SAVPF 102\r\n", rtc::dtls::DtlsRole::Auto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sections);
    auto d = rtc::sdp::parse(std::string("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n") + c.sections).value();
    EXPECT_EQ(remote_dtls_role(d), c.role);
  }
}

TEST(ConnectionState, IceAndDtlsStatesAggregate) {
  using I = RTCIceConnectionState;
  using D = RTCDtlsTransportState;
  using P = RTCPeerConnectionState;
  struct Case {
    I ice;
    D dtls;
    P expected;
  };
  const Case cases[] = {
      {I::Failed, D::Connected, P::Failed},       {I::Connected, D::Failed, P::Failed},
      {I::Checking, D::Failed, P::Failed},        {I::Disconnected, D::Connected, P::Disconnected},
      {I::Disconnected, D::Failed, P::Failed},
      {I::New, D::New, P::New},                   {I::Closed, D::Closed, P::New},
      {I::Checking, D::New, P::Connecting},       {I::Connected, D::Connecting, P::Connecting},
      {I::Completed, D::Connected, P::Connected}, {I::Connected, D::Closed, P::Connected},
      {I::Closed, D::Connected, P::Connected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.ice) + " " + to_string(c.dtls));
    auto pc = build_peer(base::monotonic_now());
    auto& core = detail::core_of(pc);
    core.ice.connection_state = c.ice;
    core.dtls.state = c.dtls;
    core.update_connection_state();
    EXPECT_EQ(pc.connection_state(), c.expected);
    const std::size_t queued = core.events.size();
    core.update_connection_state();  // the same state again queues nothing
    EXPECT_EQ(core.events.size(), queued);
  }
}

TEST(ConnectionState, ClosingIsFinalAndReportedOnce) {
  auto pc = build_peer(base::monotonic_now());
  auto& core = detail::core_of(pc);
  EXPECT_TRUE(pc.close(base::monotonic_now()).ok());
  EXPECT_TRUE(pc.close(base::monotonic_now()).ok());
  core.ice.connection_state = RTCIceConnectionState::Failed;
  core.update_connection_state();
  EXPECT_EQ(pc.connection_state(), RTCPeerConnectionState::Closed);
  EXPECT_EQ(pc.signaling_state(), RTCSignalingState::Closed);
  int state_events = 0;
  while (auto e = pc.poll_event()) state_events += std::holds_alternative<PeerConnectionStateChange>(*e);
  EXPECT_EQ(state_events, 1);
  auto offer = pc.create_offer();
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error().message, "connection closed");
}

// Each transition is logged with the state it leaves, the one it enters and why.
TEST(ConnectionState, TransitionsAreLoggedFromOldToNew) {
  const auto now = base::monotonic_now();
  auto pc = build_peer(now);
  base::DiagCapture diag;
  must(pc.set_local_description(must(pc.create_offer()), now));
  EXPECT_TRUE(diag.contains("signaling state stable -> have-local-offer (local offer applied)"));
  must(pc.set_local_description(RTCSessionDescription::rollback(), now));
  EXPECT_TRUE(diag.contains("signaling state have-local-offer -> stable (local rollback applied)"));
  auto& core = detail::core_of(pc);
  core.ice.connection_state = RTCIceConnectionState::Checking;
  core.update_connection_state();
  EXPECT_TRUE(diag.contains("peer connection state new -> connecting (ice checking, dtls new)"));
  must(pc.close(now));
  EXPECT_TRUE(diag.contains("peer connection state connecting -> closed (closed)"));
}

TEST(Descriptions, LocalDescriptionRules) {
  const auto now = base::monotonic_now();
  auto pc = build_peer(now);
  must(pc.create_data_channel("control"));
  auto offer = must(pc.create_offer());
  // An empty text takes the last offer.
  EXPECT_TRUE(pc.set_local_description(RTCSessionDescription{RTCSdpType::Offer, "", std::nullopt}, now).ok());
  EXPECT_EQ(pc.signaling_state(), RTCSignalingState::HaveLocalOffer);
  EXPECT_EQ(pc.pending_local_description()->sdp_type, RTCSdpType::Offer);

  auto unspecified = pc.set_local_description(RTCSessionDescription{}, now);
  ASSERT_FALSE(unspecified.ok());
  EXPECT_EQ(unspecified.error().message, "invalid SDP type supplied to SetLocalDescription()");

  std::string changed = offer.sdp;
  changed[changed.find("s=-") + 2] = 'x';
  auto mismatch = pc.set_local_description(RTCSessionDescription{RTCSdpType::Offer, changed, std::nullopt}, now);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message, "new sdp does not match previous offer");
  EXPECT_EQ(pc.signaling_state(), RTCSignalingState::HaveLocalOffer);

  EXPECT_TRUE(pc.set_local_description(RTCSessionDescription::rollback(), now).ok());
  EXPECT_EQ(pc.signaling_state(), RTCSignalingState::Stable);
  auto again = pc.set_local_description(RTCSessionDescription::rollback(), now);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "can't rollback from stable state");
}

TEST(Descriptions, RemoteDescriptionRulesAndAFailureLeavesEverythingInPlace) {
  const auto now = base::monotonic_now();
  auto offerer = build_peer(now);
  must(offerer.create_data_channel("control"));
  must(offerer.add_transceiver_from_kind(RTPCodecType::Video));
  auto offer = must(offerer.create_offer());

  auto answerer = build_peer(now);
  auto early = answerer.create_answer();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message, "remote description is not set");
  auto stray = answerer.set_remote_description(must(RTCSessionDescription::answer(offer.sdp)), now);
  ASSERT_FALSE(stray.ok());
  EXPECT_EQ(stray.error().message, "invalid proposed signaling state transition: from stable applying false answer");
  // The transition is checked before the text: a stray answer without ice-ufrag is refused as stray.
  std::string no_ufrag = offer.sdp;
  for (auto at = no_ufrag.find("a=ice-ufrag:"); at != std::string::npos; at = no_ufrag.find("a=ice-ufrag:")) {
    no_ufrag.erase(at, no_ufrag.find('\n', at) + 1 - at);
  }
  auto stray_no_ufrag = answerer.set_remote_description(must(RTCSessionDescription::answer(no_ufrag)), now);
  ASSERT_FALSE(stray_no_ufrag.ok());
  EXPECT_EQ(stray_no_ufrag.error().message,
            "invalid proposed signaling state transition: from stable applying false answer");

  // A section without a mid value: refused before anything changes.
  std::string no_mid = offer.sdp;
  const auto at = no_mid.find("a=mid:0");
  no_mid.replace(at, 7, "a=mid:");
  auto bad = answerer.set_remote_description(must(RTCSessionDescription::offer(no_mid)), now);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "remoteDescription contained media section without mid value");
  EXPECT_EQ(answerer.signaling_state(), RTCSignalingState::Stable);
  EXPECT_FALSE(answerer.remote_description());
  EXPECT_EQ(answerer.transceiver_count(), 0u);

  // An unknown mid in an answer fails after the transition: the state and descriptions come back.
  must(answerer.set_remote_description(must(RTCSessionDescription::offer(offer.sdp)), now));
  must(offerer.set_local_description(offer, now));
  auto answer = must(answerer.create_answer());
  std::string wrong_mid = answer.sdp;
  wrong_mid.replace(wrong_mid.find("a=mid:0"), 7, "a=mid:9");
  auto unknown = offerer.set_remote_description(must(RTCSessionDescription::answer(wrong_mid)), now);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "cannot find transceiver with mid");
  EXPECT_EQ(offerer.signaling_state(), RTCSignalingState::HaveLocalOffer);
  EXPECT_TRUE(offerer.pending_local_description());
  EXPECT_FALSE(offerer.remote_description());
  // The right answer still applies.
  EXPECT_TRUE(offerer.set_remote_description(must(RTCSessionDescription::answer(answer.sdp)), now).ok());
  EXPECT_EQ(offerer.signaling_state(), RTCSignalingState::Stable);
}

TEST(Descriptions, OfferMidsAndTheRemoteTransceiverTheyMake) {
  const auto now = base::monotonic_now();
  auto offerer = build_peer(now);
  must(offerer.add_transceiver_from_kind(RTPCodecType::Video));
  must(offerer.add_transceiver_from_kind(RTPCodecType::Video));
  must(offerer.create_data_channel("control"));
  auto offer = must(offerer.create_offer());
  ASSERT_EQ(offer.parsed->media.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(offer.parsed->media[i].value("mid"), std::to_string(i));

  // A recvonly section with no local transceiver makes a sendonly one with the offer's mid.
  auto answerer = build_peer(now);
  must(answerer.set_remote_description(must(RTCSessionDescription::offer(offer.sdp)), now));
  ASSERT_EQ(answerer.transceiver_count(), 2u);
  EXPECT_EQ(answerer.transceiver(0).direction(), RTCRtpTransceiverDirection::Sendonly);
  EXPECT_EQ(answerer.transceiver(0).mid(), "0");

  // Numeric remote mids raise the next one: a remote mid 7 makes the next new transceiver's mid 8.
  auto fresh = build_peer(now);
  auto& core = detail::core_of(fresh);
  const std::optional<RTCSessionDescription> remote = must(RTCSessionDescription::answer(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:x\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:7\r\n"));
  must(fresh.add_transceiver_from_kind(RTPCodecType::Video));
  core.transceivers.assign_mids(remote);
  EXPECT_EQ(fresh.transceiver(0).mid(), "8");
}

TEST(Descriptions, NegotiationNeededIsQueuedOncePerNeed) {
  const auto now = base::monotonic_now();
  auto pc = build_peer(now);
  must(pc.create_data_channel("a"));
  must(pc.create_data_channel("b"));
  int needed = 0;
  while (auto e = pc.poll_event()) needed += std::holds_alternative<NegotiationNeeded>(*e);
  EXPECT_EQ(needed, 1);
}

}  // namespace
}  // namespace peerlink
