// The configuration checks and the builder: ICE servers, relay policy, certificates, defaults.
#include <gtest/gtest.h>

#include "core_probe.hpp"
#include "two_peers.hpp"

namespace peerlink {
namespace {

using testing::CoreProbe;
using testing::build_peer;

RTCIceServer server(std::vector<std::string> urls, std::string username = "", std::string credential = "") {
  return RTCIceServer{std::move(urls), std::move(username), std::move(credential)};
}

// A negative offset gives a certificate that has already expired. Flooring the clock moves the end
// back by less than a second, so -1 s is surely past and one hour is surely ahead.
RTCCertificate certificate_expiring(std::chrono::seconds from_now) {
  auto provider = rtc::dtls::openssl_crypto_provider();
  auto key = provider->generate_key_pair(rtc::dtls::KeyKind::EcdsaP256Sha256).value();
  rtc::dtls::CertificateParams params;
  params.not_after = std::chrono::floor<std::chrono::seconds>(rtc::dtls::system_now()) + from_now;
  return rtc::dtls::generate_certificate(params, rtc::dtls::KeyKind::EcdsaP256Sha256, key).value();
}

// Each row is one configuration with the exact error text it must give, or nullptr when it must
// pass. Most rows change one thing from the defaults, so a failure points at one rule.
TEST(ConfigurationCheck, ServersPoliciesAndCertificates) {
  struct Case {
    const char* name;
    RTCConfiguration config;
    const char* error;  // nullptr: passes
  };
  RTCConfiguration relay_stun;
  relay_stun.ice_transport_policy = RTCIceTransportPolicy::Relay;
  relay_stun.ice_servers = {server({"stun:192.0.2.10:19302"})};
  // The copy keeps the relay policy and the STUN server; adding one TURNS server is enough to
  // pass, so the policy does not ask for every server to be a relay.
  RTCConfiguration relay_turns = relay_stun;
  relay_turns.ice_servers.push_back(server({"turns:192.0.2.11:5349"}, "user", "secret"));
  RTCConfiguration relay_empty;
  relay_empty.ice_transport_policy = RTCIceTransportPolicy::Relay;
  RTCConfiguration query;
  query.ice_servers = {server({"stun:host.example:19302?transport=udp"})};
  // This row and the next each leave out one half of the login, to show that either one missing is
  // refused with the same text.
  RTCConfiguration turn_no_credential;
  turn_no_credential.ice_servers = {server({"turn:192.0.2.11:3478"}, "user", "")};
  RTCConfiguration turn_no_user;
  turn_no_user.ice_servers = {server({"turn:192.0.2.11:3478"}, "", "secret")};
  RTCConfiguration bad_scheme;
  bad_scheme.ice_servers = {server({"http://192.0.2.11"})};
  RTCConfiguration expired;
  expired.certificates = {certificate_expiring(std::chrono::seconds(-1))};
  // Holds two faults at once, an expired certificate and a TURN server without a credential; the
  // message that comes back shows which check runs first.
  RTCConfiguration bad_server_and_expired = expired;
  bad_server_and_expired.ice_servers = turn_no_credential.ice_servers;
  RTCConfiguration valid_certificate;
  valid_certificate.certificates = {certificate_expiring(std::chrono::hours(1))};

  const Case cases[] = {
      {"defaults", RTCConfiguration{}, nullptr},
      {"relay with only stun", relay_stun, "Relay-only ICE transport policy configured, but no TURN/TURNS servers are available"},
      {"relay with turns among stun", relay_turns, nullptr},
      {"relay with no servers", relay_empty, "Relay-only ICE transport policy configured, but no TURN/TURNS servers are available"},
      {"stun query is not checked", query, nullptr},
      {"turn without credential", turn_no_credential, "turn server credentials required"},
      {"turn without username", turn_no_user, "turn server credentials required"},
      {"unknown scheme", bad_scheme, "url parse: unknown scheme type"},
      {"expired certificate", expired, "x509Cert expired"},
      {"servers are checked first", bad_server_and_expired, "turn server credentials required"},
      {"valid certificate", valid_certificate, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto status = validate_configuration(c.config);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not asked of
      // a status that is ok.
      EXPECT_TRUE(status.ok()) << status.error().message;
    } else {
      // A fatal check, because the next line reads the error, which an ok status does not have. It
      // also ends the whole test, so later rows do not run after such a failure.
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, c.error);
    }
  }
  // The check works on a copy: the configuration keeps its query.
  EXPECT_EQ(query.ice_servers[0].urls[0], "stun:host.example:19302?transport=udp");
}

// What passes the check also builds: the agent gets the STUN server without its query, and the
// configuration keeps the URL as given.
TEST(Builder, AStunUrlWithAQueryBuildsWithTheQueryCut) {
  RTCConfiguration configuration;
  // One query follows a port and has the key=value form, the other follows a bare host and is a
  // single letter; both must be cut without harming the host before them.
  configuration.ice_servers = {server({"stun:192.0.2.10:19302?transport=udp", "stuns:192.0.2.11?x"})};
  ASSERT_TRUE(validate_configuration(configuration).ok());
  auto pc = build_peer(base::monotonic_now(), testing::fast_settings(), configuration);
  const auto& urls = CoreProbe(pc).ice().agent.urls();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].scheme, rtc::ice::UrlScheme::Stun);
  EXPECT_EQ(urls[0].host, "192.0.2.10");
  EXPECT_EQ(urls[0].port, 19302);
  EXPECT_EQ(urls[1].scheme, rtc::ice::UrlScheme::Stuns);
  EXPECT_EQ(urls[1].host, "192.0.2.11");
  EXPECT_EQ(configuration.ice_servers[0].urls[0], "stun:192.0.2.10:19302?transport=udp");
}

TEST(ConfigurationCheck, FlattenJoinsErrorTextsWithLineFeeds) {
  // An empty list means success, so callers can collect errors and flatten them without testing
  // for emptiness first. Otherwise the texts keep their order.
  EXPECT_TRUE(flatten_errs({}).ok());
  const auto joined = flatten_errs({base::invalid_input("a"), base::internal_error("b")});
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().message, "a\nb");
}

TEST(Builder, DefaultsBuildAPeerConnectionInItsInitialState) {
  auto pc = build_peer(base::monotonic_now());
  CoreProbe core(pc);
  EXPECT_EQ(pc.signaling_state(), RTCSignalingState::Stable);
  EXPECT_EQ(pc.connection_state(), RTCPeerConnectionState::New);
  EXPECT_EQ(pc.ice_gathering_state(), RTCIceGatheringState::New);
  EXPECT_EQ(pc.dtls_role(), rtc::dtls::DtlsRole::Auto);
  // The configuration named no certificate, so the build made one. The second connection below
  // must get a different one, which shows that the generated certificate is not shared between
  // connections.
  ASSERT_EQ(core.dtls().certificates.size(), 1u);  // generated
  EXPECT_EQ(core.base_id() % 4, 0u);
  auto other = build_peer(base::monotonic_now());
  EXPECT_NE(CoreProbe(other).base_id(), core.base_id());
  EXPECT_NE(CoreProbe(other).dtls().certificates[0].chain, core.dtls().certificates[0].chain);
  // A fresh report holds the peer connection and transport entries, in this order.
  const auto report = pc.get_stats(base::monotonic_now());
  // Comparing the whole list also proves that a fresh connection reports no codec, stream,
  // candidate or channel entries.
  EXPECT_EQ(report.ids(), (std::vector<std::string>{"RTCPeerConnection", "RTCTransport"}));
}

TEST(Builder, FailsWithTheConfigurationError) {
  RTCConfiguration bad;
  bad.ice_servers = {server({"turn:192.0.2.11:3478"})};
  // A later with_configuration replaces the earlier one, and the check waits for build(): here the
  // bad one comes last and fails, while in the reverse order below it is replaced and never
  // reported.
  auto built = RTCConfigurationBuilder().with_configuration(RTCConfiguration{}).with_configuration(bad).build(
      base::monotonic_now());
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message, "turn server credentials required");
  // The last configuration wins.
  auto good = RTCConfigurationBuilder().with_configuration(bad).with_configuration(RTCConfiguration{}).build(
      base::monotonic_now());
  EXPECT_TRUE(good.ok());
}

TEST(Builder, IceLiteGathersHostCandidatesOnly) {
  SettingEngine lite;
  lite.ice_lite = true;
  RTCConfiguration relay;
  // Relay policy with a TURN server is set on purpose: the host candidate is accepted below all
  // the same, so with ICE lite the policy does not filter it out.
  relay.ice_transport_policy = RTCIceTransportPolicy::Relay;
  relay.ice_servers = {server({"turn:192.0.2.11:3478"}, "user", "secret")};
  auto pc = build_peer(base::monotonic_now(), lite, relay);
  const char* srflx = "candidate:2 1 udp 1694498815 203.0.113.5 40000 typ srflx raddr 10.0.0.1 rport 5000";
  // A refused candidate still returns ok, so a caller learns of the refusal from the candidate
  // list and not from the status.
  EXPECT_TRUE(pc.add_local_candidate(RTCIceCandidateInit{srflx, {}, {}, {}, {}}).ok());  // refused quietly
  EXPECT_TRUE(pc.local_candidates().empty());
  EXPECT_TRUE(pc.add_local_candidate(RTCIceCandidateInit{"candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host", {}, {}, {}, {}}).ok());
  EXPECT_EQ(pc.local_candidates().size(), 1u);
}

}  // namespace
}  // namespace peerlink
