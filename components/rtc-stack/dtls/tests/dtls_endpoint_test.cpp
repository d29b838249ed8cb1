/*
 * Exercises DTLS endpoints through handshakes, SRTP key export, application data, packet loss,
 * misuse and role choice. A typical test fills in PairOptions, builds a DtlsPair, calls start()
 * and then run(), and reads the outcome from the two Side records and their endpoints. Options
 * count only at construction, and drop filters must be in place before start(), because start()
 * already sends the first datagrams. The clock is virtual and moves only when the pair or the test
 * moves it, so waits can be compared exactly and cost no real time.
 */
#include "rtc/dtls/dtls_endpoint.hpp"

#include <gtest/gtest.h>

#include "dtls_pair.hpp"
#include "rtc/srtp/srtp_context.hpp"

namespace rtc::dtls {
namespace {

using testing::DtlsPair;
using testing::PairOptions;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Twelve header bytes, with the sequence number in bytes 2 and 3 in network order, then 160
// payload bytes: 172 in all. rtp_packet(1) puts 0x00, 0x01 there.
base::Bytes rtp_packet(std::uint16_t seq) {
  base::Bytes p = {0x80, 0x66, std::uint8_t(seq >> 8), std::uint8_t(seq), 0, 0, 0x20, 0, 0xca, 0xfe, 0xba, 0xbe};
  for (int i = 0; i < 160; ++i) p.push_back(std::uint8_t(i));
  return p;
}

// The length field must match the size, since it counts 32-bit words minus one: 6 stands for 7
// words, or 28 bytes, which is the 8 written here plus the 20 appended.
base::Bytes rtcp_packet() {
  base::Bytes p = {0x80, 200, 0x00, 0x06, 0xca, 0xfe, 0xba, 0xbe};
  for (int i = 0; i < 20; ++i) p.push_back(std::uint8_t(0x40 + i));
  return p;
}

TEST(DtlsEndpoint, HandshakeAuthenticatesBothSidesAndCarriesDataBothWays) {
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "roles swapped" : "first way round");
    PairOptions options;
    // Swapping shows that the result does not depend on which of the two certificates sits on
    // which side.
    options.swap_certificates = swapped;
    DtlsPair pair(options);
    pair.start();
    pair.run();
    ASSERT_TRUE(pair.client.connected()) << pair.client.failure();
    ASSERT_TRUE(pair.server.connected()) << pair.server.failure();
    EXPECT_EQ(pair.now, pair.started);  // no loss: no retransmission wait
    EXPECT_EQ(pair.client.endpoint->retransmissions(), 0u);

    const auto& ci = *pair.client.endpoint->connection_info();
    const auto& si = *pair.server.endpoint->connection_info();
    EXPECT_EQ(ci.version, "DTLS 1.2");
    EXPECT_EQ(ci.srtp_profile, srtp::SrtpProfile::AeadAes128Gcm);  // the first default preference
    EXPECT_EQ(si.srtp_profile, srtp::SrtpProfile::AeadAes128Gcm);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // suite name is left open.
    EXPECT_EQ(ci.cipher_suite.rfind("ECDHE-ECDSA-", 0), 0u) << ci.cipher_suite;
    EXPECT_TRUE(ci.is_client);
    EXPECT_FALSE(si.is_client);
    ASSERT_EQ(ci.peer_certificates.size(), 1u);
    ASSERT_EQ(si.peer_certificates.size(), 1u);
    EXPECT_EQ(ci.peer_certificates[0], pair.server_cert.chain[0]);
    EXPECT_EQ(si.peer_certificates[0], pair.client_cert.chain[0]);

    // Exported keys agree crosswise.
    auto ck = pair.client.endpoint->export_srtp_keys();
    // What one side calls local the other must call remote. The key is compared in the
    // client-to-server direction and the salt in the other, so a mix-up of directions shows up in
    // either.
    auto sk = pair.server.endpoint->export_srtp_keys();
    ASSERT_TRUE(ck.ok() && sk.ok());
    EXPECT_EQ(base::Bytes(ck->local_key.view().begin(), ck->local_key.view().end()),
              base::Bytes(sk->remote_key.view().begin(), sk->remote_key.view().end()));
    EXPECT_EQ(base::Bytes(ck->remote_salt.view().begin(), ck->remote_salt.view().end()),
              base::Bytes(sk->local_salt.view().begin(), sk->local_salt.view().end()));
    // The two directions must use different keys. Without this check, an export that returned one
    // key for both would pass the comparisons above.
    EXPECT_NE(base::Bytes(ck->local_key.view().begin(), ck->local_key.view().end()),
              base::Bytes(ck->remote_key.view().begin(), ck->remote_key.view().end()));

    // Application data, both ways.
    base::Bytes hello = {'s', 'c', 't', 'p', 1, 2, 3};
    ASSERT_TRUE(pair.client.endpoint->write(pair.now, hello).ok());
    // The usable payload is what remains of the 1200-byte MTU after the record overhead, so it has
    // to be a little below 1200. The exact figure depends on the negotiated cipher suite, hence a
    // range.
    const std::size_t fits = pair.server.endpoint->max_application_data();
    EXPECT_GT(fits, 1100u);
    EXPECT_LT(fits, 1200u);
    base::Bytes full(fits, 0x5a);
    ASSERT_TRUE(pair.server.endpoint->write(pair.now, full).ok());
    // Polling the endpoint directly takes this datagram away before the pair can put it on the
    // link. It is therefore never delivered and not counted in Side::sent.
    EXPECT_EQ(pair.server.endpoint->poll_transmit()->size(), 1200u);  // exactly fills the MTU
    base::Bytes over(1200, 0xa5);  // one record, never split: a datagram over the MTU
    ASSERT_TRUE(pair.server.endpoint->write(pair.now, over).ok());
    ASSERT_TRUE(pair.server.endpoint->write(pair.now, full).ok());
    // The writes above only queue records in the endpoints. The drain at the top of step() moves
    // them to the links, so nothing arrives before this call.
    pair.run();
    ASSERT_EQ(pair.server.received.size(), 1u);
    EXPECT_EQ(pair.server.received[0], hello);
    ASSERT_EQ(pair.client.received.size(), 2u);  // the first `full` was taken off the queue above
    EXPECT_EQ(pair.client.received[0], over);
    EXPECT_EQ(pair.client.received[1], full);

    // Oversized and empty records are refused; close reaches the peer.
    EXPECT_FALSE(pair.client.endpoint->write(pair.now, base::Bytes(16385, 1)).ok());
    // The record above is one byte over the DTLS plaintext limit of 2^14 = 16384 bytes; this one
    // is empty. Both writes must fail while the connection stays usable for the close that
    // follows.
    EXPECT_FALSE(pair.client.endpoint->write(pair.now, {}).ok());
    // Closing queues a notification for the peer, and run() has to carry it across before the
    // server can report Closed.
    pair.client.endpoint->close(pair.now);
    pair.run();
    EXPECT_EQ(pair.client.endpoint->state(), DtlsState::Closed);
    EXPECT_EQ(pair.server.endpoint->state(), DtlsState::Closed);
    EXPECT_EQ(pair.server.events.back().kind, DtlsEvent::Kind::Closed);
  }
}

// Restricting the client to one profile forces the negotiation result, whatever the server
// prefers. The exported keys are then used for real: RTP goes from client to server and RTCP from
// server to client, so both directions of the export are covered.
TEST(DtlsEndpoint, EveryProfileGivesWorkingSrtpContextsOnBothSides) {
  const std::uint16_t codes[] = {7, 8, 1, 2};
  for (std::uint16_t code : codes) {
    const auto profile = *srtp::profile_from_code(code);
    SCOPED_TRACE(srtp::to_string(profile));
    PairOptions options;
    options.client_profiles = {code};  // the server keeps the full default list
    DtlsPair pair(options);
    pair.start();
    pair.run();
    ASSERT_TRUE(pair.client.connected() && pair.server.connected());
    EXPECT_EQ(pair.server.endpoint->connection_info()->srtp_profile, profile);

    auto client = srtp::make_srtp_contexts(*pair.client.endpoint->export_srtp_keys());
    auto server = srtp::make_srtp_contexts(*pair.server.endpoint->export_srtp_keys());
    ASSERT_TRUE(client.ok() && server.ok());
    auto rtp = client->local.protect_rtp(rtp_packet(1));
    ASSERT_TRUE(rtp.ok());
    // This first unprotect must succeed before the replay check means anything: it is what makes
    // the receiving context remember the sequence number.
    EXPECT_EQ(*server->remote.unprotect_rtp(*rtp), rtp_packet(1));
    EXPECT_FALSE(server->remote.unprotect_rtp(*rtp).ok());  // replay
    auto rtcp = server->local.protect_rtcp(rtcp_packet());
    ASSERT_TRUE(rtcp.ok());
    auto tampered = *rtcp;
    // Byte 9 lies just past the 8-byte RTCP header, in the protected part. The altered copy is
    // tried before the genuine packet, because afterwards it could be refused as a replay and the
    // authentication check would prove nothing.
    tampered[9] ^= 0x04;
    EXPECT_FALSE(client->remote.unprotect_rtcp(tampered).ok());
    EXPECT_EQ(*client->remote.unprotect_rtcp(*rtcp), rtcp_packet());
  }
}

// Exactly one side expects the wrong certificate in each case. That side must report the mismatch
// itself and must not hand out SRTP keys, while the other only has to fail.
TEST(DtlsEndpoint, AWrongFingerprintFailsTheHandshake) {
  struct Case {
    const char* name;
    bool at_client;
  } cases[] = {{"client expects another server", true}, {"server expects another client", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairOptions options;
    options.wrong_fingerprint_at_client = c.at_client;
    options.wrong_fingerprint_at_server = !c.at_client;
    DtlsPair pair(options);
    pair.start();
    pair.run();
    const auto& checker = c.at_client ? pair.client : pair.server;
    const auto& other = c.at_client ? pair.server : pair.client;
    EXPECT_EQ(checker.failure(), "remote certificate does not match any fingerprint");
    EXPECT_EQ(checker.endpoint->state(), DtlsState::Failed);
    EXPECT_FALSE(checker.connected());
    EXPECT_FALSE(checker.endpoint->export_srtp_keys().ok());
    // The checker's alert fails the other side too, so neither side waits for a timeout.
    EXPECT_TRUE(other.failed()) << to_string(other.endpoint->state());
    // This is virtual time. Had either side been left to run into its retransmission timer until
    // it gave up, the clock would have moved on by minutes.
    EXPECT_LT(pair.now - pair.started, seconds(1));
  }
}

TEST(DtlsEndpoint, EndpointsSharingAPreparedContextEachJudgeTheirOwnPeer) {
  // Certificate 1 is the one the server presents when certificates are not swapped. It has to be
  // the same one, since creation refuses a context prepared for another certificate.
  auto context = DtlsContext::prepare(testing::test_certificate(1));
  ASSERT_TRUE(context.ok()) << context.error().message;
  PairOptions trusting;
  trusting.server_context = *context;
  // Copying the options copies the shared pointer, so both servers really use one and the same
  // context object.
  PairOptions wary = trusting;
  wary.wrong_fingerprint_at_server = true;
  // Both servers exist before either handshake runs, so a context that kept one endpoint's checks
  // would judge one of the two clients by the other's fingerprints.
  DtlsPair accepted(trusting);
  DtlsPair refused(wary);
  // The two handshakes are interleaved: both are started before either is finished, and the
  // refused one runs first. A failure left behind in the shared context would then spoil the
  // accepted pair.
  refused.start();
  accepted.start();
  refused.run();
  accepted.run();
  EXPECT_TRUE(accepted.client.connected());
  EXPECT_TRUE(accepted.server.connected());
  EXPECT_EQ(refused.server.failure(), "remote certificate does not match any fingerprint");
  EXPECT_TRUE(refused.client.failed());
}

// Each case drops one datagram by its index among those the side has sent. With the default MTU a
// flight fits one datagram, so index 1 from the client is its second flight.
TEST(DtlsEndpoint, LostFlightsAreRetransmittedOnTheReportedDeadline) {
  struct Case {
    const char* name;
    bool from_client;
    std::uint64_t index;
  } cases[] = {
      {"ClientHello", true, 0},
      {"server hello flight", false, 0},
      {"client key exchange flight", true, 1},
      {"server finished flight", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DtlsPair pair;
    // The filter matches a single index. The retransmitted copy gets a higher index and passes, so
    // the loss happens once.
    auto drop_once = [want = c.index](std::uint64_t i) { return i == want; };
    (c.from_client ? pair.drop_from_client : pair.drop_from_server) = drop_once;
    pair.start();
    // Nothing has been delivered yet, so this deadline is the client's first retransmission timer,
    // 200 ms after the start.
    ASSERT_EQ(pair.client.endpoint->poll_timeout(), pair.started + milliseconds(200));
    pair.run();
    ASSERT_TRUE(pair.client.connected()) << pair.client.failure();
    ASSERT_TRUE(pair.server.connected()) << pair.server.failure();
    // Recovery took exactly one initial retransmission timeout of virtual time.
    EXPECT_EQ(pair.now - pair.started, milliseconds(200));
    // Which side resends depends on the flight that was lost, and both may do so when their timers
    // expire together. Only the sum is checked, with a lower bound.
    EXPECT_GE(pair.client.endpoint->retransmissions() + pair.server.endpoint->retransmissions(), 1u);
    auto ck = pair.client.endpoint->export_srtp_keys();
    auto sk = pair.server.endpoint->export_srtp_keys();
    ASSERT_TRUE(ck.ok() && sk.ok());
    EXPECT_TRUE(std::equal(ck->local_key.view().begin(), ck->local_key.view().end(), sk->remote_key.view().begin()));
  }
}

// On a path with a 20 ms round trip, a handshake that loses one flight completes within 300 ms.
TEST(DtlsEndpoint, OneLostFlightCostsLessThanThreeHundredMillisecondsOnATwentyMillisecondPath) {
  for (std::uint64_t lost = 0; lost < 2; ++lost) {
    for (const bool from_client : {true, false}) {
      SCOPED_TRACE(std::string(from_client ? "client" : "server") + " flight " + std::to_string(lost));
      PairOptions options;
      options.link.delay = milliseconds(10);
      // The reference run uses the same options, link seed included, so the dropped datagram is
      // the only difference between the two pairs.
      DtlsPair clean(options);
      clean.start();
      clean.run();
      DtlsPair pair(options);
      (from_client ? pair.drop_from_client : pair.drop_from_server) = [lost](std::uint64_t i) { return i == lost; };
      pair.start();
      pair.run();
      ASSERT_TRUE(pair.client.connected() && pair.server.connected());
      // The duration of the clean run is subtracted, so the bound applies to the time added by the
      // loss and not to the whole handshake. Waiting for the 200 ms timer takes up most of the
      // allowance.
      EXPECT_LT(pair.now - pair.started - (clean.now - clean.started), milliseconds(300));
    }
  }
}

// The client is driven by hand instead of through run(), so that every single deadline can be
// recorded. The loop ends when poll_timeout() returns nothing, which is how the endpoint shows
// that it has given up.
TEST(DtlsEndpoint, RetransmissionBacksOffThenGivesUp) {
  DtlsPair pair;
  pair.drop_from_client = [](std::uint64_t) { return true; };
  pair.start();
  std::vector<base::Duration> waits;
  base::Instant last = pair.started;
  while (auto deadline = pair.client.endpoint->poll_timeout()) {
    // Each wait is measured from the previous deadline, and the first from the start. Moving the
    // clock exactly to the deadline keeps the differences free of rounding.
    waits.push_back(*deadline - last);
    last = *deadline;
    pair.now = *deadline;
    (void)pair.client.endpoint->handle_timeout(pair.now).ok();
    // The resent datagrams are discarded here and never reach a link, so no answer can stop the
    // timer.
    while (pair.client.endpoint->poll_transmit()) {
    }
  }
  // The wait doubles from 200 ms to 51.2 s. The next step would be 102.4 s, so it is capped at 60
  // s, and after four capped waits the client gives up: 13 waits, 342.2 s in total.
  const std::vector<base::Duration> expected = {milliseconds(200),  milliseconds(400),  milliseconds(800),
                                                milliseconds(1600), milliseconds(3200), milliseconds(6400),
                                                milliseconds(12800), milliseconds(25600), milliseconds(51200),
                                                seconds(60),        seconds(60),        seconds(60),
                                                seconds(60)};
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(pair.client.endpoint->state(), DtlsState::Failed);
  // The event is still queued in the endpoint because neither run() nor step() was called, and
  // those would have moved it into Side::events.
  auto event = pair.client.endpoint->poll_event();
  ASSERT_TRUE(event && event->error);
  EXPECT_EQ(event->error->code, base::ErrorCode::Timeout);
}

// The two lists share no code. The server detects this and reports the reason, and the client must
// fail as well instead of waiting.
TEST(DtlsEndpoint, HandshakeWithoutACommonSrtpProfileFails) {
  PairOptions options;
  options.client_profiles = {1};
  options.server_profiles = {8};
  DtlsPair pair(options);
  pair.start();
  pair.run();
  EXPECT_FALSE(pair.client.connected());
  EXPECT_FALSE(pair.server.connected());
  EXPECT_EQ(pair.server.failure(), "no such SRTP Profile");
  EXPECT_TRUE(pair.client.failed());
}

TEST(DtlsEndpoint, CreationRefusesUnusableConfigurations) {
  auto provider = openssl_crypto_provider();
  const Certificate& cert = testing::test_certificate(0);
  // Builds a fresh, acceptable configuration on each call, so a case can break one setting without
  // affecting the next. The role stays at its default, which creation accepts.
  auto valid = [&] {
    DtlsConfig c;
    c.certificate = cert;
    c.remote_fingerprints = *certificate_fingerprints(testing::test_certificate(1), *provider);
    c.crypto_provider = provider;
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(DtlsConfig&)> change;
    const char* error;
  } cases[] = {
      {"only an unsupported profile", [](DtlsConfig& c) { c.srtp_profiles = {9}; },
       "crypto: crypto provider openssl supports none of the configured SRTP protection profiles"},
      {"no certificate", [](DtlsConfig& c) { c.certificate = {}; }, "no certificate"},
      {"no fingerprint", [](DtlsConfig& c) { c.remote_fingerprints.clear(); },
       "dtls: no remote fingerprint to authenticate the peer"},
      {"auto role", [](DtlsConfig& c) { c.role = DtlsRole::Auto; }, "dtls: role must be client or server, not auto"},
      {"unknown cipher suite", [](DtlsConfig& c) { c.cipher_suites = {0xfefe}; }, "dtls: unknown cipher suite 0xfefe"},
      {"a replay window the record layer does not keep", [](DtlsConfig& c) { c.replay_window = 1024; },
       "dtls: a replay window of 1024 records is not supported (the record layer keeps 64)"},
      {"a context prepared for another certificate",
       [](DtlsConfig& c) { c.context = *DtlsContext::prepare(testing::test_certificate(2)); },
       "dtls: the prepared context presents another certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DtlsConfig config = valid();
    c.change(config);
    auto r = DtlsEndpoint::create(std::move(config));
    // This has to stop the test on an unexpected success, because the next line reads the error of
    // the result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  // A configured cipher suite by code: ECDHE-ECDSA-AES256-GCM-SHA384 is 0xc02c.
  PairOptions options;
  DtlsPair pair(options);
  DtlsConfig config = valid();
  config.cipher_suites = {0xc02c};
  EXPECT_TRUE(DtlsEndpoint::create(std::move(config)).ok());
  DtlsConfig window = valid();
  // The window the record layer does keep is accepted when asked for explicitly, in contrast to
  // the 1024 refused above.
  window.replay_window = kReplayWindow;
  EXPECT_TRUE(DtlsEndpoint::create(std::move(window)).ok());
}

TEST(DtlsEndpoint, MisuseAndGarbageAreErrorsNotCrashes) {
  DtlsPair pair;
  EXPECT_EQ(pair.client.endpoint->write(pair.now, base::Bytes{1}).error().message, "dtls: not connected");
  // These bytes begin like a DTLS 1.2 handshake record, but an endpoint refuses input until
  // start() has been called.
  EXPECT_FALSE(pair.client.endpoint->handle_receive(pair.now, base::Bytes{22, 254, 253}).ok());  // not started
  pair.start();
  // The pair has already started this endpoint, and a second start must be an error.
  EXPECT_FALSE(pair.client.endpoint->start(pair.now).ok());
  // Noise and a truncated record are dropped; the handshake still completes afterwards.
  EXPECT_TRUE(pair.server.endpoint->handle_receive(pair.now, base::Bytes{23, 254, 253, 0, 0}).ok());
  // Both inputs must return ok. The first has 5 bytes, fewer than the 13 of a DTLS record header,
  // and the second has 40 bytes that form no valid record. An error here would let stray datagrams
  // disturb a handshake.
  EXPECT_TRUE(pair.server.endpoint->handle_receive(pair.now, base::Bytes(40, 0xff)).ok());
  pair.run();
  EXPECT_TRUE(pair.client.connected());
  EXPECT_TRUE(pair.server.connected());
}

TEST(DtlsEndpoint, HandshakeCompletesOverALossyDelayedLink) {
  // A seed fixes the pattern of loss and jitter, so a failing case can be repeated exactly.
  for (std::uint64_t seed : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(seed);
    PairOptions options;
    options.link.delay = milliseconds(40);
    options.link.jitter = milliseconds(10);
    options.link.loss = 0.3;
    options.link.seed = seed;
    DtlsPair pair(options);
    pair.start();
    // Several flights may be lost in a row, and the wait doubles each time. The default limit of
    // 600 virtual seconds leaves room for that.
    pair.run();
    EXPECT_TRUE(pair.client.connected()) << pair.client.failure();
    EXPECT_TRUE(pair.server.connected()) << pair.server.failure();
  }
}

}  // namespace
}  // namespace rtc::dtls

namespace rtc::dtls {
namespace {

// Side::largest is updated for every datagram a side sends, so the two upper bounds cover the
// whole handshake and not just the last flight.
TEST(DtlsEndpoint, SmallMtuFragmentsFlightsIntoDatagramsThatFit) {
  testing::PairOptions options;
  options.mtu = 300;
  testing::DtlsPair pair(options);
  pair.start();
  pair.run();
  ASSERT_TRUE(pair.client.connected()) << pair.client.failure();
  ASSERT_TRUE(pair.server.connected()) << pair.server.failure();
  EXPECT_LE(pair.client.largest, 300u);
  EXPECT_LE(pair.server.largest, 300u);
  // Unfragmented, the server would send two datagrams, one for each of its flights, so more than
  // two proves a split.
  EXPECT_GT(pair.server.sent, 2u);  // the certificate flight did not fit one datagram
  EXPECT_LT(pair.server.endpoint->max_application_data(), 300u);
}

TEST(DtlsRoleDecision, RemoteRoleThenAnsweringRoleThenIceRole) {
  using R = DtlsRole;
  // A definite remote role wins and the local side takes the opposite, as in the first two rows,
  // where the answering role is ignored. Otherwise a definite answering role is used. If that is
  // open too, the ICE role decides: controlling gives server, controlled gives client.
  struct Case {
    R remote, answering;
    bool controlling;
    R expected;
  } cases[] = {
      {R::Client, R::Client, false, R::Server}, {R::Server, R::Server, true, R::Client},
      {R::Auto, R::Client, true, R::Client},    {R::Auto, R::Server, false, R::Server},
      {R::Auto, R::Auto, true, R::Server},      {R::Auto, R::Unspecified, false, R::Client},
      {R::Unspecified, R::Auto, false, R::Client},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.remote) + "/" + to_string(c.answering) + (c.controlling ? "/controlling" : ""));
    EXPECT_EQ(decide_dtls_role(c.remote, c.answering, c.controlling), c.expected);
  }
  // 7 is outside the named roles, and the text must then carry the number.
  EXPECT_EQ(to_string(static_cast<R>(7)), "unknown(7)");
  EXPECT_EQ(to_string(DtlsState::Failed), "failed");
}

}  // namespace
}  // namespace rtc::dtls
