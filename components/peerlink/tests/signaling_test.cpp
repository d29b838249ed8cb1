// Signaling-state moves, the connection-state aggregation, and the description operations' rules.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/log.hpp"
#include "core_probe.hpp"
#include "signaling_state.hpp"
#include "two_peers.hpp"

namespace peerlink {
namespace {

using S = RTCSignalingState;
using T = RTCSdpType;
using testing::CoreProbe;
using testing::build_peer;
using testing::must;
// The refusal texts print the side as a boolean: remote moves show up as "false" and local ones as
// "true", so these two names decide which word a row in the tables below must expect.
constexpr auto L = StateChangeOp::SetLocal;
constexpr auto R = StateChangeOp::SetRemote;

// Every row runs through two functions. proposed_signaling_state derives the target from side and
// type alone, and check_next_signaling_state then judges that target against the state being left.
// A local offer, for example, proposes have-local-offer whatever came before, and it is accepted
// from stable and again from have-local-offer, which lets a local offer be replaced or reapplied.
TEST(SignalingState, EveryLegalMoveIsAllowed) {
  struct Move {
    S from;
    StateChangeOp op;
    T type;
    // Used twice per row: as the target that side and type must propose, and as the proposed state
    // handed to the check, which has to return it unchanged.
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
    // The result holds either a state or an error, so the test stops here on a refusal, with the
    // error text, instead of reading a missing value below.
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_EQ(*next, m.to);
  }
}

// The order of the words depends on the state being left. From closed or Unspecified the text ends
// in type then side ("applying offer true"), while from the other states it is side then type
// ("applying true offer"). Rollback from stable has a message of its own for both sides. The
// comparison is exact, so changing the wording or the order in the checker fails here.
TEST(SignalingState, IllegalMovesNameTheStateTheSideAndTheType) {
  struct Case {
    S from;
    // Passed to the checker as given instead of being derived from side and type. That is what
    // lets the last row pair a local offer, a legal kind of move from stable, with a target of
    // stable.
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

// The role describes the remote side: active means it acts as the DTLS client, passive as the
// server. Both actpass and a description with no setup attribute give Auto. Sections are searched
// in order and one without the attribute is passed over: in the fourth row the first section has
// just a mid, so the passive of the second decides and the role is Server.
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
    // The rows hold media sections alone. The version, origin, session name and timing lines that
    // SDP requires ahead of them are put in front here so that the text parses.
    auto d = rtc::sdp::parse(std::string("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n") + c.sections).value();
    EXPECT_EQ(remote_dtls_role(d), c.role);
  }
}

// Failure ranks highest: a failed transport on either side gives Failed, even next to a
// disconnected ICE. Disconnected ICE comes next. A closed transport counts as one that no longer
// holds the other back, so connected ICE with closed DTLS is Connected, and two closed transports
// give New; the connection's own Closed state comes from close(), not from this table.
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
    // A new peer per row keeps the state reached by one row from being the starting point of the
    // next, which matters because an unchanged state queues nothing.
    auto pc = build_peer(base::monotonic_now());
    CoreProbe core(pc);
    // The transport states are written directly through the probe, so combinations that are hard
    // to reach over a network can be set up without sending a packet.
    core.ice().connection_state = c.ice;
    core.dtls().state = c.dtls;
    core.update_connection_state();
    EXPECT_EQ(pc.connection_state(), c.expected);
    // The count is taken after the first update and compared with itself, so it does not matter
    // whether that update queued an event, as in the rows that expect New.
    const std::size_t queued = core.events().size();
    core.update_connection_state();  // the same state again queues nothing
    EXPECT_EQ(core.events().size(), queued);
  }
}

// Closing twice succeeds both times, and nothing that happens to the transports afterwards may
// move the connection out of Closed.
TEST(ConnectionState, ClosingIsFinalAndReportedOnce) {
  auto pc = build_peer(base::monotonic_now());
  CoreProbe core(pc);
  EXPECT_TRUE(pc.close(base::monotonic_now()).ok());
  EXPECT_TRUE(pc.close(base::monotonic_now()).ok());
  // On an open connection a failed ICE transport would aggregate to Failed, as the table above
  // shows. Here the update has to notice that the connection is closed and leave the state alone.
  core.ice().connection_state = RTCIceConnectionState::Failed;
  core.update_connection_state();
  EXPECT_EQ(pc.connection_state(), RTCPeerConnectionState::Closed);
  EXPECT_EQ(pc.signaling_state(), RTCSignalingState::Closed);
  // The loop empties the queue, since poll_event gives an empty optional when nothing is left. One
  // state event in total covers both close calls and the update between them and this count.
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
  // The capture starts after the peer is built and before the first transition, so the lines
  // looked for below come from the calls that follow.
  base::DiagCapture diag;
  must(pc.set_local_description(must(pc.create_offer()), now));
  EXPECT_TRUE(diag.contains("signaling state stable -> have-local-offer (local offer applied)"));
  // A rollback carries no text of its own. The logged reason still names the side and the type,
  // which tells this move to stable apart from one made by an answer.
  must(pc.set_local_description(RTCSessionDescription::rollback(), now));
  EXPECT_TRUE(diag.contains("signaling state have-local-offer -> stable (local rollback applied)"));
  // Signaling state and connection state are separate machines. The rollback left signaling at
  // stable and the connection at new, so the next line logged starts from new, and its reason
  // lists both inputs of the aggregation.
  CoreProbe core(pc);
  core.ice().connection_state = RTCIceConnectionState::Checking;
  core.update_connection_state();
  EXPECT_TRUE(diag.contains("peer connection state new -> connecting (ice checking, dtls new)"));
  must(pc.close(now));
  EXPECT_TRUE(diag.contains("peer connection state connecting -> closed (closed)"));
}

// Setting a local description accepts the text of the last created offer, or an empty text
// standing for it, and refuses anything else. The steps share one peer and depend on their order:
// the mismatch is tried while the offer is pending, and the second rollback needs the first to
// have reached stable.
TEST(Descriptions, LocalDescriptionRules) {
  const auto now = base::monotonic_now();
  auto pc = build_peer(now);
  must(pc.create_data_channel("control"));
  auto offer = must(pc.create_offer());
  // An empty text takes the last offer.
  EXPECT_TRUE(pc.set_local_description(RTCSessionDescription{RTCSdpType::Offer, "", std::nullopt}, now).ok());
  EXPECT_EQ(pc.signaling_state(), RTCSignalingState::HaveLocalOffer);
  // Until an answer arrives the offer sits in the pending slot, which is also where a rollback
  // finds it.
  EXPECT_EQ(pc.pending_local_description()->sdp_type, RTCSdpType::Offer);

  // A default-constructed description has no usable type, so it is refused before any transition
  // is proposed and the pending offer stays as it was.
  auto unspecified = pc.set_local_description(RTCSessionDescription{}, now);
  ASSERT_FALSE(unspecified.ok());
  EXPECT_EQ(unspecified.error().message, "invalid SDP type supplied to SetLocalDescription()");

  std::string changed = offer.sdp;
  // Replaces the dash of the session name line, two characters after the start of "s=-", giving
  // "s=x". The length stays the same and the text is still valid SDP, so the refusal comes from
  // the comparison with the last offer and not from the parser. A second local offer is a legal
  // move here, so the state is not the reason either.
  changed[changed.find("s=-") + 2] = 'x';
  auto mismatch = pc.set_local_description(RTCSessionDescription{RTCSdpType::Offer, changed, std::nullopt}, now);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message, "new sdp does not match previous offer");
  EXPECT_EQ(pc.signaling_state(), RTCSignalingState::HaveLocalOffer);

  EXPECT_TRUE(pc.set_local_description(RTCSessionDescription::rollback(), now).ok());
  EXPECT_EQ(pc.signaling_state(), RTCSignalingState::Stable);
  // The first rollback already returned to stable, so there is no open offer left to undo, and the
  // message is the one specific to stable.
  auto again = pc.set_local_description(RTCSessionDescription::rollback(), now);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "can't rollback from stable state");
}

// Two kinds of failure are covered. Some are found before the state moves (a stray answer, a
// section without a mid value); one is found after the transition, when the new state and
// descriptions have to be put back. In both cases the same peer must then accept the correct
// description, which the later steps rely on.
TEST(Descriptions, RemoteDescriptionRulesAndAFailureLeavesEverythingInPlace) {
  const auto now = base::monotonic_now();
  auto offerer = build_peer(now);
  // The data channel is created first, yet the offer puts the video section ahead of the data
  // section. Video therefore has mid 0, the one edited below, and data has mid 1.
  must(offerer.create_data_channel("control"));
  must(offerer.add_transceiver_from_kind(RTPCodecType::Video));
  auto offer = must(offerer.create_offer());

  auto answerer = build_peer(now);
  // An answer is built from a remote offer, so asking for one on a fresh peer is an error and
  // leaves it ready to take an offer later.
  auto early = answerer.create_answer();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message, "remote description is not set");
  // The offer's own text is reused under the type answer. It parses well, so what is refused is an
  // answer arriving in stable, where no local offer is waiting for one.
  auto stray = answerer.set_remote_description(must(RTCSessionDescription::answer(offer.sdp)), now);
  ASSERT_FALSE(stray.ok());
  EXPECT_EQ(stray.error().message, "invalid proposed signaling state transition: from stable applying false answer");
  // The transition is checked before the text: a stray answer without ice-ufrag is refused as stray.
  std::string no_ufrag = offer.sdp;
  for (auto at = no_ufrag.find("a=ice-ufrag:"); at != std::string::npos; at = no_ufrag.find("a=ice-ufrag:")) {
    // Removes a whole line: from its first character through the newline, which is the newline's
    // index plus one minus the start. With a start of 100 and a newline at 120 that is 21
    // characters. The erase shifts the rest of the text, so the loop searches again from the
    // beginning until no such line remains.
    no_ufrag.erase(at, no_ufrag.find('\n', at) + 1 - at);
  }
  auto stray_no_ufrag = answerer.set_remote_description(must(RTCSessionDescription::answer(no_ufrag)), now);
  ASSERT_FALSE(stray_no_ufrag.ok());
  EXPECT_EQ(stray_no_ufrag.error().message,
            "invalid proposed signaling state transition: from stable applying false answer");

  // A section without a mid value: refused before anything changes.
  std::string no_mid = offer.sdp;
  const auto at = no_mid.find("a=mid:0");
  // Seven characters are replaced by six, which drops the 0 and leaves the mid attribute present
  // but empty. A section like this cannot be tied to a transceiver.
  no_mid.replace(at, 7, "a=mid:");
  auto bad = answerer.set_remote_description(must(RTCSessionDescription::offer(no_mid)), now);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "remoteDescription contained media section without mid value");
  EXPECT_EQ(answerer.signaling_state(), RTCSignalingState::Stable);
  EXPECT_FALSE(answerer.remote_description());
  // Transceivers are made from the sections of a remote offer, so a count of zero shows that the
  // refusal came before any of them was created.
  EXPECT_EQ(answerer.transceiver_count(), 0u);

  // An unknown mid in an answer fails after the transition: the state and descriptions come back.
  must(answerer.set_remote_description(must(RTCSessionDescription::offer(offer.sdp)), now));
  // The offerer applies its offer only after the answerer has taken the text. The two peers are
  // independent, but the offerer must be in have-local-offer before an answer is tried on it.
  must(offerer.set_local_description(offer, now));
  auto answer = must(answerer.create_answer());
  std::string wrong_mid = answer.sdp;
  // The offer used mids 0 and 1, so 9 matches no transceiver of the offerer. The text is otherwise
  // a proper answer, and the move from have-local-offer is legal, so the failure comes while the
  // answer is being applied.
  wrong_mid.replace(wrong_mid.find("a=mid:0"), 7, "a=mid:9");
  auto unknown = offerer.set_remote_description(must(RTCSessionDescription::answer(wrong_mid)), now);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "cannot find transceiver with mid");
  // These three checks cover what a late failure has to restore: the signaling state, the pending
  // offer and the empty remote slot. If the offer had been lost or the state left at stable, the
  // correct answer below would be refused.
  EXPECT_EQ(offerer.signaling_state(), RTCSignalingState::HaveLocalOffer);
  EXPECT_TRUE(offerer.pending_local_description());
  EXPECT_FALSE(offerer.remote_description());
  // The right answer still applies.
  EXPECT_TRUE(offerer.set_remote_description(must(RTCSessionDescription::answer(answer.sdp)), now).ok());
  EXPECT_EQ(offerer.signaling_state(), RTCSignalingState::Stable);
}

// Mids are handed out as consecutive numbers in section order, with the data section last: the two
// video sections get 0 and 1, and the data section gets 2.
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
  // The offer has three sections but makes two transceivers, because a data section does not get
  // one.
  ASSERT_EQ(answerer.transceiver_count(), 2u);
  EXPECT_EQ(answerer.transceiver(0).direction(), RTCRtpTransceiverDirection::Sendonly);
  EXPECT_EQ(answerer.transceiver(0).mid(), "0");

  // Numeric remote mids raise the next one: a remote mid 7 makes the next new transceiver's mid 8.
  auto fresh = build_peer(now);
  CoreProbe core(fresh);
  // The first mid, "x", is not a number and has no influence on the numbering; 7 raises the next
  // free number to 8. The value is wrapped in an optional because that is how assign_mids receives
  // the remote description.
  const std::optional<RTCSessionDescription> remote = must(RTCSessionDescription::answer(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:x\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:7\r\n"));
  must(fresh.add_transceiver_from_kind(RTPCodecType::Video));
  // Called directly through the probe, so the numbering is checked without applying the
  // description or creating an offer.
  core.transceivers().assign_mids(remote);
  EXPECT_EQ(fresh.transceiver(0).mid(), "8");
}

// A mid is handed out once. An offer made while a remote offer is pending gives new transceivers
// mids that offer does not use (its data section holds one no transceiver takes), and no offer puts
// its data section on a mid a transceiver has; once the remote offer is answered, the next offer
// still carries every transceiver in a section of its own.
TEST(Descriptions, NoMidIsHandedOutTwice) {
  using D = RTCRtpTransceiverDirection;
  const RTCRtpTransceiverInit recvonly{D::Recvonly, {}, {}, {}};
  const MediaStreamTrack screen{"s", "t", "l", RTPCodecType::Video, {}, {}};
  // Both sides of the clash are varied: which sections the remote offer has, and what this side
  // adds that needs mids of its own. In the first row the remote data section holds mid 0, so the
  // transceiver of the local track must get another one. In the second, mid 0 belongs to video and
  // 1 to data, so the additional local transceiver and channel have to avoid both.
  struct Row {
    const char* name;
    bool remote_video;   // the remote offer: a receive-only video section (mid 0), then its data section
    bool second_video;   // this side: a second, receive-only video transceiver besides its track
    bool data_channel;   // this side: a channel of its own
    bool local_rollback; // this side offers and rolls back first; no remote offer
  };
  const Row rows[] = {
      {"a pending offer of a data section alone", false, false, false, false},
      {"a pending offer of video and data, with a new transceiver and channel here", true, true, true, false},
      {"an offer after a local offer was rolled back", false, false, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto now = base::monotonic_now();
    auto pc = build_peer(now);
    must(pc.add_track(screen));
    if (r.second_video) must(pc.add_transceiver_from_kind(RTPCodecType::Video, recvonly));
    if (r.data_channel) must(pc.create_data_channel("local"));
    // Stays empty in the rollback row, which ends that row after the uniqueness check, since there
    // is no remote offer to compare with or to answer.
    std::optional<RTCSessionDescription> remote_offer;
    if (r.local_rollback) {
      // Creating and applying this offer uses up mids, and the rollback then undoes it. The next
      // offer has to number its sections without putting two of them on the same mid.
      must(pc.set_local_description(must(pc.create_offer()), now));
      must(pc.set_local_description(RTCSessionDescription::rollback(), now));
    } else {
      auto remote = build_peer(now);
      if (r.remote_video) must(remote.add_transceiver_from_kind(RTPCodecType::Video, recvonly));
      must(remote.create_data_channel("remote"));
      // The description is rebuilt from its text, as it would be after travelling to the other
      // side, so nothing but the SDP passes between the peers.
      remote_offer = must(RTCSessionDescription::offer(must(remote.create_offer()).sdp));
      must(pc.set_remote_description(*remote_offer, now));
    }

    // Creating an offer is allowed while a remote offer is pending, and it may already give mids
    // to transceivers. It is not applied here, but the mids it hands out must hold for the answer
    // and the offer that follow.
    auto offer = must(pc.create_offer());
    std::set<std::string> offered;
    for (const auto& m : offer.parsed->media) {
      // insert reports false when the mid is already in the set, so a repeated mid fails on the
      // section that repeats it.
      EXPECT_TRUE(offered.insert(std::string(m.value("mid").value_or(""))).second) << *m.value("mid");
    }
    if (!remote_offer) continue;
    // A transceiver holds a mid of the pending offer only for a media section of its own kind.
    for (std::size_t i = 0; i < pc.transceiver_count(); ++i) {
      for (const auto& m : remote_offer->parsed->media) {
        // Sharing a mid with the remote offer is fine when the transceiver was matched to that
        // section. The kind is therefore checked just for equal mids, and the one kind that must
        // not turn up is a data section.
        if (m.value("mid") != pc.transceiver(i).mid()) continue;
        EXPECT_EQ(m.media_name.media, "video") << "transceiver " << i << " has the mid of a data section";
      }
    }
    // Answering ends the open exchange and brings the peer back to stable, so the next offer has
    // to cover what the answer could not, such as a transceiver the remote offer had no section
    // for.
    must(pc.set_local_description(must(pc.create_answer()), now));
    auto next = must(pc.create_offer());
    std::map<std::string, std::string> kind_by_mid;
    for (const auto& m : next.parsed->media) {
      EXPECT_TRUE(kind_by_mid.emplace(*m.value("mid"), m.media_name.media).second) << *m.value("mid");
    }
    for (std::size_t i = 0; i < pc.transceiver_count(); ++i) {
      ASSERT_TRUE(pc.transceiver(i).mid());
      // Indexing the map with a mid it lacks gives an empty string, so this one comparison fails
      // both when the transceiver has no section and when its mid ended up on the data section.
      EXPECT_EQ(kind_by_mid[*pc.transceiver(i).mid()], "video") << "transceiver " << i << " has no section";
    }
  }
}

// Both constructors parse their text: one that is not SDP is refused with the parser's own error.
TEST(Descriptions, ConstructorsTakeOnlyTextThatParses) {
  const std::string valid = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\n";
  using Make = base::Result<RTCSessionDescription> (*)(std::string);
  // The constructor is stored as a function pointer, which lets offers and answers share the loop,
  // with the expected type held beside it.
  struct Row {
    const char* name;
    Make make;
    RTCSdpType type;
    std::string text;
    bool parses;
  };
  const Row rows[] = {
      {"an offer", &RTCSessionDescription::offer, RTCSdpType::Offer, valid, true},
      {"an answer", &RTCSessionDescription::answer, RTCSdpType::Answer, valid, true},
      {"an offer that is not SDP", &RTCSessionDescription::offer, RTCSdpType::Offer, "not a session description", false},
      {"an answer cut after its version", &RTCSessionDescription::answer, RTCSdpType::Answer, "v=0\r\n", false},
      {"an offer with a broken media line", &RTCSessionDescription::offer, RTCSdpType::Offer,
       "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video nine UDP/TLS/RTP/SAVPF 102\r\n", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto made = r.make(r.text);
    // The same text goes through the parser directly, and the constructor is compared with that
    // outcome. The table's own flag is checked against the parser first, so a parser that becomes
    // more or less strict fails there and not in the constructor's checks.
    const auto parsed = rtc::sdp::parse(r.text);
    ASSERT_EQ(parsed.ok(), r.parses);
    ASSERT_EQ(made.ok(), r.parses);
    if (!r.parses) {
      EXPECT_EQ(made.error().message, parsed.error().message);
      // Equal messages alone would also be satisfied by two empty ones.
      EXPECT_FALSE(made.error().message.empty());
      continue;
    }
    EXPECT_EQ(made->sdp_type, r.type);
    // The text is kept exactly as given and not written out again from the parsed form. Other
    // steps compare descriptions as text, so a change of even one character would matter.
    EXPECT_EQ(made->sdp, r.text);
    ASSERT_TRUE(made->parsed);
    EXPECT_EQ(made->parsed->media.size(), 1u);
  }
}

// Who controls ICE follows the two sides' ICE-lite flags, and the answerer's setup role and the
// transport start's trace line follow from it.
TEST(Descriptions, IceRolesFollowTheLiteFlagsOfBothSides) {
  // When just one side is lite, the other controls, whoever made the offer; otherwise the offerer
  // does. The answerer's setup follows its role, active when controlled and passive when
  // controlling. The offerer then reads that setup as the remote DTLS role: active gives client,
  // passive gives server. The answerer sees auto in each row, since the offer leaves the choice to
  // it.
  struct Row {
    const char* name;
    bool offerer_lite;
    bool answerer_lite;
    RTCIceRole offerer_role;
    RTCIceRole answerer_role;
    const char* answerer_setup;
    const char* offerer_line;
    const char* answerer_line;
  };
  const Row rows[] = {
      {"neither is lite", false, false, RTCIceRole::Controlling, RTCIceRole::Controlled, "active",
       "start_transports: local_ice_role=controlling, remote_dtls_role=client",
       "start_transports: local_ice_role=controlled, remote_dtls_role=auto"},
      {"a lite answerer", false, true, RTCIceRole::Controlling, RTCIceRole::Controlled, "active",
       "start_transports: local_ice_role=controlling, remote_dtls_role=client",
       "start_transports: local_ice_role=controlled, remote_dtls_role=auto"},
      {"a lite offerer", true, false, RTCIceRole::Controlled, RTCIceRole::Controlling, "passive",
       "start_transports: local_ice_role=controlled, remote_dtls_role=server",
       "start_transports: local_ice_role=controlling, remote_dtls_role=auto"},
      {"both are lite", true, true, RTCIceRole::Controlling, RTCIceRole::Controlled, "active",
       "start_transports: local_ice_role=controlling, remote_dtls_role=client",
       "start_transports: local_ice_role=controlled, remote_dtls_role=auto"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SettingEngine offerer = testing::fast_settings();
    offerer.ice_lite = r.offerer_lite;
    SettingEngine answerer = testing::fast_settings();
    answerer.ice_lite = r.answerer_lite;
    testing::TwoPeers net({}, offerer, answerer);
    must(net.a.pc.create_data_channel("control"));
    // One capture collects the lines of both peers. They cannot be confused, because within a row
    // one line says controlling and the other controlled.
    base::DiagCapture diag;
    auto offer = must(net.a.pc.create_offer());
    EXPECT_EQ(offer.parsed->has("ice-lite"), r.offerer_lite);
    must(net.a.pc.set_local_description(offer, net.now));
    must(net.b.pc.set_remote_description(must(RTCSessionDescription::offer(offer.sdp)), net.now));
    // The answerer's line is already there once the remote offer is set, before an answer exists.
    // The offerer's can be looked for only after it has received the answer, because its remote
    // DTLS role comes from that.
    EXPECT_TRUE(diag.contains(std::string("peerlink::peer_connection: ") + r.answerer_line));
    auto answer = must(net.b.pc.create_answer());
    EXPECT_EQ(answer.parsed->media.at(0).value("setup"), r.answerer_setup);
    must(net.b.pc.set_local_description(answer, net.now));
    must(net.a.pc.set_remote_description(must(RTCSessionDescription::answer(answer.sdp)), net.now));
    EXPECT_TRUE(diag.contains(std::string("peerlink::peer_connection: ") + r.offerer_line));
    // The trace line shows what was decided at the start; this reads the role the ICE transport
    // itself holds, so the two are checked separately.
    EXPECT_EQ(CoreProbe(net.a.pc).ice().role, r.offerer_role);
    EXPECT_EQ(CoreProbe(net.b.pc).ice().role, r.answerer_role);
  }
}

// The answer gives each transceiver its current direction: the answerer takes its own section's
// (a section that says sendonly for a transceiver without a sender makes it inactive), the offerer
// the reverse of the answer's. Each change is logged once.
TEST(Descriptions, TheAnswerSetsEachSidesCurrentDirection) {
  using D = RTCRtpTransceiverDirection;
  // The second row is the uneven one. The answer says sendonly although the answerer has no
  // sender, so the answerer ends up Inactive, while the offerer goes by the text alone and
  // reverses sendonly to Recvonly.
  struct Row {
    const char* name;
    D offered;
    bool answerer_track;
    D answerer_current;
    D offerer_current;
  };
  const Row rows[] = {
      {"a receive-only offer answered with a track", D::Recvonly, true, D::Sendonly, D::Recvonly},
      {"a receive-only offer answered without a track", D::Recvonly, false, D::Inactive, D::Recvonly},
      {"a two-way offer answered with a track", D::Sendrecv, true, D::Sendrecv, D::Sendrecv},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto now = base::monotonic_now();
    auto offerer = build_peer(now);
    RTCRtpTransceiverInit init{r.offered, {}, {}, {}};
    if (r.offered == D::Sendrecv) init.send_encodings.emplace_back();  // a sending transceiver has a sender
    must(offerer.add_transceiver_from_kind(RTPCodecType::Video, init));
    auto offer = must(offerer.create_offer());
    must(offerer.set_local_description(offer, now));
    auto answerer = build_peer(now);
    must(answerer.set_remote_description(must(RTCSessionDescription::offer(offer.sdp)), now));
    if (r.answerer_track) {
      must(answerer.add_track(MediaStreamTrack{"s", "t", "l", RTPCodecType::Video, {}, {}}));
    }
    // The remote offer made this transceiver, and a track added afterwards takes it over instead
    // of creating a second one, so the count is the same with and without a track.
    ASSERT_EQ(answerer.transceiver_count(), 1u);
    EXPECT_EQ(answerer.transceiver(0).current_direction(), D::Unspecified);
    auto answer = must(answerer.create_answer());
    // Started just before the answer is applied, so the list built below holds the changes of
    // these two calls and no earlier line.
    base::DiagCapture diag;
    must(answerer.set_local_description(answer, now));
    EXPECT_EQ(answerer.transceiver(0).current_direction(), r.answerer_current);
    // Applying the answer on one side does not touch the other. The offerer has no current
    // direction until it receives the text itself.
    EXPECT_EQ(offerer.transceiver(0).current_direction(), D::Unspecified);
    must(offerer.set_remote_description(must(RTCSessionDescription::answer(answer.sdp)), now));
    EXPECT_EQ(offerer.transceiver(0).current_direction(), r.offerer_current);
    const std::string prefix = "peerlink::rtp_transceiver::internal: Changing current direction of transceiver from ";
    std::vector<std::string> changes;
    for (const auto& line : diag.lines()) {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // starts-with check. What is kept is the part after the prefix, in the form "Unspecified to
      // sendonly".
      if (line.rfind(prefix, 0) == 0) changes.push_back(line.substr(prefix.size()));
    }
    // The whole list is compared, so a change logged twice or an additional change fails as well.
    // The answerer comes first because it applies the answer first.
    EXPECT_EQ(changes, (std::vector<std::string>{"Unspecified to " + to_string(r.answerer_current),
                                                 "Unspecified to " + to_string(r.offerer_current)}));
  }
}

// Rolling back a remote offer removes the transceivers it made and takes away every mid that no
// current description names: a local transceiver the offer matched loses the mid it was given, one
// the last negotiation named keeps its own.
TEST(Descriptions, ARemoteRollbackKeepsOnlyTheMidsACurrentDescriptionNames) {
  struct Row {
    const char* name;
    bool negotiated_before;  // one video section (mid 0) was negotiated before the offer
  };
  const Row rows[] = {{"the first offer", false}, {"a later offer", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::TwoPeers net;
    // The one encoding gives the transceiver a sender, which its sending direction needs.
    const RTCRtpTransceiverInit two_way{RTCRtpTransceiverDirection::Sendrecv, {}, {RTCRtpEncodingParameters{}}, {}};
    must(net.a.pc.add_transceiver_from_kind(RTPCodecType::Video, two_way));
    if (r.negotiated_before) net.negotiate();
    must(net.a.pc.add_transceiver_from_kind(RTPCodecType::Video, two_way));
    must(net.a.pc.add_transceiver_from_kind(RTPCodecType::Video, two_way));
    auto offer = must(net.a.pc.create_offer());
    // Serves as the index of the answerer's own transceiver, as the mid it is given, and as the
    // number of transceivers from the earlier negotiation. With no earlier negotiation it is 0:
    // the own transceiver takes section 0, and sections 1 and 2 make two more. After one, index 0
    // is already in use with mid 0, the own transceiver takes section 1, and section 2 makes one.
    // Both ways give three.
    const std::size_t kept = r.negotiated_before ? 1 : 0;
    // The answerer's own transceiver, which the offer's first new section takes.
    must(net.b.pc.add_transceiver_from_kind(RTPCodecType::Video,
                                            RTCRtpTransceiverInit{RTCRtpTransceiverDirection::Recvonly, {}, {}, {}}));
    must(net.b.pc.set_remote_description(must(RTCSessionDescription::offer(offer.sdp)), net.now));
    ASSERT_EQ(net.b.pc.transceiver_count(), 3u);
    EXPECT_EQ(net.b.pc.transceiver(kept).mid(), std::to_string(kept));
    must(net.b.pc.set_remote_description(RTCSessionDescription::rollback(), net.now));
    EXPECT_EQ(net.b.pc.signaling_state(), RTCSignalingState::Stable);
    // What the offer made is gone: from three transceivers, one is left in the first row and two
    // in the second, where the negotiated one survives together with the answerer's own.
    ASSERT_EQ(net.b.pc.transceiver_count(), kept + 1);
    if (r.negotiated_before) EXPECT_EQ(net.b.pc.transceiver(0).mid(), "0");
    // The own transceiver outlives the rollback without its mid, so a later offer can match it
    // again. Its direction is still the one it was added with.
    EXPECT_EQ(net.b.pc.transceiver(kept).mid(), std::nullopt);
    EXPECT_EQ(net.b.pc.transceiver(kept).direction(), RTCRtpTransceiverDirection::Recvonly);
  }
}

// The negotiation-needed rules in their order, each row deciding by one of them: the texts are this
// side's current local description (and the peer's current one) as the last negotiation left them.
TEST(NegotiationNeeded, EachRuleDecidesOnItsOwn) {
  using D = RTCRtpTransceiverDirection;
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\n";
  const std::string msid = "a=msid:s t\r\n";
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
  struct Row {
    const char* name;
    RTCSdpType local_type;  // Unspecified: no current local description
    std::string local;      // its sections
    // Given when the local description is an offer, since the peer's answer then has a say. In the
    // last row the transceiver is sendonly and the offer said sendrecv, but the answer's recvonly
    // reversed is sendonly, so nothing is needed. In the row before it, neither the offer's
    // recvonly nor the reversed answer, sendonly, equals sendrecv.
    std::optional<std::string> remote;  // the peer's current description's sections
    D direction;  // of the one video transceiver
    bool sender;  // it has a sender of stream "s"
    std::optional<std::string> mid;
    bool data_channel;
    bool needed;
  };
  const Row rows[] = {
      {"no current local description", RTCSdpType::Unspecified, "", {}, D::Sendrecv, true, "0", false, true},
      {"an answer with all the transceiver needs", RTCSdpType::Answer, video + msid + "a=sendrecv\r\n", {}, D::Sendrecv,
       true, "0", false, false},
      {"a data channel and no data section", RTCSdpType::Answer, video + msid + "a=sendrecv\r\n", {}, D::Sendrecv, true,
       "0", true, true},
      {"a data channel and its section", RTCSdpType::Answer, video + msid + "a=sendrecv\r\n" + data, {}, D::Sendrecv,
       true, "0", true, false},
      {"a transceiver without a mid", RTCSdpType::Answer, video + msid + "a=sendrecv\r\n", {}, D::Sendrecv, true, {},
       false, true},
      {"a mid the description lacks", RTCSdpType::Answer, video + msid + "a=sendrecv\r\n", {}, D::Sendrecv, true, "3",
       false, true},
      {"a sending track whose section lacks msid", RTCSdpType::Answer, video + "a=sendrecv\r\n", {}, D::Sendrecv, true,
       "0", false, true},
      {"an msid without a value", RTCSdpType::Answer, video + "a=msid\r\na=sendrecv\r\n", {}, D::Sendrecv, true, "0",
       false, true},
      {"the msid of another stream", RTCSdpType::Answer, video + "a=msid:other t\r\na=sendrecv\r\n", {}, D::Sendrecv,
       true, "0", false, true},
      {"a track that does not send needs no msid", RTCSdpType::Answer, video + "a=recvonly\r\n", {}, D::Recvonly, true,
       "0", false, false},
      {"an answer without the transceiver's direction", RTCSdpType::Answer, video + msid + "a=sendonly\r\n", {},
       D::Sendrecv, true, "0", false, true},
      {"an offer the answer agrees with", RTCSdpType::Offer, video + msid + "a=sendrecv\r\n", video + "a=sendrecv\r\n",
       D::Sendrecv, true, "0", false, false},
      {"an offer whose mid the answer lacks", RTCSdpType::Offer, video + msid + "a=sendrecv\r\n",
       "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:5\r\na=sendrecv\r\n", D::Sendrecv, true, "0", false, true},
      {"an offer and an answer that both differ from the direction", RTCSdpType::Offer,
       video + msid + "a=recvonly\r\n", video + "a=recvonly\r\n", D::Sendrecv, true, "0", false, true},
      {"an offer whose answer is the direction's reverse", RTCSdpType::Offer, video + msid + "a=sendrecv\r\n",
       video + "a=recvonly\r\n", D::Sendonly, true, "0", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto pc = build_peer(base::monotonic_now());
    CoreProbe core(pc);
    if (r.sender) {
      must(pc.add_track(MediaStreamTrack{"s", "t", "l", RTPCodecType::Video, {}, {}}));
    } else {
      must(pc.add_transceiver_from_kind(RTPCodecType::Video, RTCRtpTransceiverInit{r.direction, {}, {}, {}}));
    }
    // Set after the track is added, because adding it picks a direction and leaves the mid to a
    // later negotiation. Writing both fields directly gives the row's exact combination without an
    // exchange.
    core.transceivers()[0].direction = r.direction;
    core.transceivers()[0].mid = r.mid;
    if (r.data_channel) must(pc.create_data_channel("control"));
    // The descriptions go into the current slots without passing through a transition, so the
    // signaling state stays stable, the state in which the rules are evaluated.
    auto& slots = core.descriptions().slots_for_test();
    const bool offer = r.local_type == RTCSdpType::Offer;
    if (r.local_type != RTCSdpType::Unspecified) {
      slots.current_local = must(offer ? RTCSessionDescription::offer(head + r.local)
                                       : RTCSessionDescription::answer(head + r.local));
    }
    if (r.remote) {
      // The two current descriptions come from one exchange, so the remote one takes the opposite
      // type: an answer beside a local offer, an offer beside a local answer.
      slots.current_remote = must(offer ? RTCSessionDescription::answer(head + *r.remote)
                                        : RTCSessionDescription::offer(head + *r.remote));
    }
    // Adding the track and the channel may already have queued a negotiation-needed event. It is
    // drained here so that the count below belongs to the check alone.
    while (pc.poll_event()) {
    }
    // The flag may be set from the same additions, and while it is set a further check queues
    // nothing. Without clearing it, the rows that expect an event would see none.
    core.set_negotiation_needed(false);
    core.check_negotiation_needed();
    EXPECT_EQ(core.negotiation_needed(), r.needed);
    int events = 0;
    while (auto e = pc.poll_event()) events += std::holds_alternative<NegotiationNeeded>(*e);
    // Flag and event must agree: a need raises both, and a row without one leaves the flag down
    // and the queue without this event.
    EXPECT_EQ(events, r.needed ? 1 : 0);
  }
}

// Reaching stable with a sending track whose section in the applied answer carries no msid (the
// track came after the answer was made) queues one negotiation-needed event; a second check before
// the next transition queues nothing more.
TEST(NegotiationNeeded, ReachingStableWithATrackTheAnswerDoesNotAnnounceQueuesOneEvent) {
  const auto now = base::monotonic_now();
  auto offerer = build_peer(now);
  must(offerer.add_transceiver_from_kind(RTPCodecType::Video,
                                         RTCRtpTransceiverInit{RTCRtpTransceiverDirection::Recvonly, {}, {}, {}}));
  auto offer = must(offerer.create_offer());
  auto pc = build_peer(now);
  must(pc.set_remote_description(must(RTCSessionDescription::offer(offer.sdp)), now));
  auto answer = must(pc.create_answer());
  // Both conditions matter for what follows. The answer announces a sending direction but no
  // stream, so once the track is attached, the missing msid is what makes a new negotiation
  // necessary.
  ASSERT_EQ(answer.sdp.find("a=msid:"), std::string::npos);
  ASSERT_NE(answer.sdp.find("a=sendonly"), std::string::npos);
  must(pc.add_track(MediaStreamTrack{"s", "t", "l", RTPCodecType::Video, {}, {}}));
  // The track took the transceiver made by the offer. A second transceiver would have no mid and
  // would need negotiation for a different reason.
  ASSERT_EQ(pc.transceiver_count(), 1u);
  // Counts and empties the queue at once, so a later call sees just the events queued since the
  // one before.
  auto needed = [&] {
    int n = 0;
    while (auto e = pc.poll_event()) n += std::holds_alternative<NegotiationNeeded>(*e);
    return n;
  };
  EXPECT_EQ(needed(), 0) << "nothing is needed while an offer is open";
  // The answer created before the track was added is still the last one created, so its text is
  // accepted. Applying it reaches stable, and the need put off while the offer was open is found
  // there.
  must(pc.set_local_description(answer, now));
  EXPECT_EQ(pc.signaling_state(), RTCSignalingState::Stable);
  EXPECT_EQ(needed(), 1);
  // A channel without a data section is a need of its own, but the flag is already up from the
  // check at stable, so this further check adds no event.
  must(pc.create_data_channel("control"));
  EXPECT_EQ(needed(), 0);
}

// The first channel raises the flag and queues the event. The second finds the flag set, and one
// negotiation will cover both, so the application is told once.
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
