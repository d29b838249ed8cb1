/*
 * Turns a builder's settings into a running core: build() checks the configuration, settles the
 * crypto provider, creates the ICE agent and the DTLS transport, and moves everything into one
 * heap-allocated PeerConnectionCore. The core's constructor then seeds the statistics and gives
 * its packet pipeline a callback to context(), which hands out pointers to the core's own members.
 * Parts that can fail are made before the core, so an error leaves no half-built connection. The
 * builder is used up by build().
 */
#include "peer_connection_core.hpp"

#include "base/random.hpp"
#include "rtc/srtp/srtp_context.hpp"

namespace peerlink {

namespace detail {

// The pipeline's callback captures `this`, so the core must keep its address for life. The
// constructor cannot report an error; its transports arrive ready-made.
PeerConnectionCore::PeerConnectionCore(RTCConfiguration configuration, MediaEngine media_engine,
                                       SettingEngine settings, rtc::interceptor::Chain interceptors,
                                       IceTransport ice, DtlsTransport dtls, std::uint64_t base_id)
    : configuration_(std::move(configuration)),
      media_engine_(std::move(media_engine)),
      settings_(std::move(settings)),
      interceptors_(std::move(interceptors)),
      ice_(std::move(ice)),
      dtls_(std::move(dtls)),
      stats_("RTCTransport"),
      base_id_(base_id),
      pipeline_([this] { return context(); }) {
  // Both states are written explicitly so that a report taken before the first transition already
  // shows New.
  stats_.transport.ice_state = static_cast<std::uint8_t>(RTCIceConnectionState::New);
  stats_.transport.dtls_state = static_cast<std::uint8_t>(RTCDtlsTransportState::New);
  // Read from the agent, which holds the credentials in use, and through the member ice_, because
  // the parameter `ice` has been moved from by now.
  stats_.transport.ice_local_username_fragment = ice_.agent.local_credentials().ufrag;
}

// Builds a fresh view for each request. The pointers stay valid as long as the core does, but the
// queue length and the pass are values taken at this call, so a kept context would go stale.
HandlerContext PeerConnectionCore::context() {
  HandlerContext ctx;
  ctx.ice = &ice_;
  ctx.selected_candidate_pair_id = &selected_candidate_pair_id_;
  ctx.dtls = &dtls_;
  ctx.stats = &stats_;
  ctx.transceivers = &transceivers_.items();
  ctx.media_engine = &media_engine_;
  ctx.interceptors = &interceptors_;
  ctx.registry = &registry_;
  ctx.settings = &settings_;
  ctx.sctp = &sctp_info_;
  ctx.data_channel_read_queue_length = pipeline_.data_channel_read_length();
  ctx.pass = pipeline_.next_pass();
  return ctx;
}

}  // namespace detail

// The setters work only on an rvalue and return the builder by value, so calls are chained, or the
// result is assigned back. Repeating a setter replaces the earlier value whole.
RTCConfigurationBuilder RTCConfigurationBuilder::with_configuration(RTCConfiguration configuration) && {
  configuration_ = std::move(configuration);
  return std::move(*this);
}
RTCConfigurationBuilder RTCConfigurationBuilder::with_media_engine(MediaEngine media_engine) && {
  media_engine_ = std::move(media_engine);
  return std::move(*this);
}
RTCConfigurationBuilder RTCConfigurationBuilder::with_setting_engine(SettingEngine setting_engine) && {
  setting_engine_ = std::move(setting_engine);
  return std::move(*this);
}
RTCConfigurationBuilder RTCConfigurationBuilder::with_interceptor_registry(rtc::interceptor::Registry registry) && {
  registry_ = std::move(registry);
  return std::move(*this);
}
RTCConfigurationBuilder RTCConfigurationBuilder::with_crypto_provider(
    std::shared_ptr<rtc::dtls::CryptoProvider> provider) && {
  crypto_provider_ = std::move(provider);
  return std::move(*this);
}

base::Result<RTCPeerConnection> RTCConfigurationBuilder::build(base::Instant now) && {
  (void)now;  // the agent and the SCTP transport start later, from the descriptions
  // Comes before the configuration check, so when both would fail the caller gets the interceptor
  // error.
  ORV_ASSIGN_OR_RETURN(rtc::interceptor::Chain interceptors, registry_.build());
  ORV_TRY(validate_configuration(configuration_));

  SettingEngine settings = std::move(setting_engine_);
  // The first provider found wins: the setting engine's, then the builder's, then the OpenSSL
  // default. With A in the setting engine and B in the builder, A is used.
  if (!settings.crypto_provider) settings.crypto_provider = crypto_provider_;
  if (!settings.crypto_provider) settings.crypto_provider = rtc::dtls::openssl_crypto_provider();
  if (!settings.crypto_provider) {
    return base::internal_error(
        "crypto: peer connection requires a crypto provider: no default provider; configure one with "
        "SettingEngineBuilder::with_crypto_provider");
  }

  rtc::ice::AgentConfig agent;
  // ICE lite is tested first, so lite together with the Relay policy still gives host candidates
  // only. With neither, the agent's own default types stay.
  if (settings.ice_lite) {
    agent.candidate_types = {rtc::ice::CandidateType::Host};
  } else if (configuration_.ice_transport_policy == RTCIceTransportPolicy::Relay) {
    agent.candidate_types = {rtc::ice::CandidateType::Relay};
  }
  for (const auto& server : servers_without_stun_queries(configuration_.ice_servers)) {
    // One URL that does not parse fails the whole build. Otherwise the lists are joined in server
    // order: servers with 1 and 2 URLs give the agent 3.
    ORV_ASSIGN_OR_RETURN(auto urls, server.parsed_urls());
    agent.urls.insert(agent.urls.end(), urls.begin(), urls.end());
  }
  agent.network_types = settings.candidate_network_types;
  // An empty list means no restriction, so it is widened to all four types.
  if (agent.network_types.empty()) {
    agent.network_types = {rtc::ice::NetworkType::Udp4, rtc::ice::NetworkType::Udp6, rtc::ice::NetworkType::Tcp4,
                           rtc::ice::NetworkType::Tcp6};
  }
  agent.local = rtc::ice::Credentials{settings.ice_username_fragment, settings.ice_password};
  agent.check_interval = settings.ice_check_interval;
  agent.nomination_wait = settings.ice_nomination_wait;
  agent.keepalive_interval = settings.ice_keepalive_interval;
  agent.disconnected_timeout = settings.ice_disconnected_timeout;
  agent.failed_timeout = settings.ice_failed_timeout;

  // The shift clears the two low bits and drops the two high ones: a random 5 becomes 20, and 21
  // to 23 share its upper bits. The transport and the core get the same value.
  const std::uint64_t base_id = base::random_u64() << 2;
  ORV_ASSIGN_OR_RETURN(rtc::ice::Agent ice_agent, rtc::ice::Agent::create(std::move(agent)));

  // These fields are copied, not moved, because the configuration and the settings still go whole
  // into the core below.
  DtlsTransportSettings dtls;
  dtls.certificates = configuration_.certificates;
  dtls.srtp_protection_profiles = settings.srtp_protection_profiles;
  dtls.cipher_suites = settings.cipher_suites;
  dtls.crypto_provider = settings.crypto_provider;
  dtls.dtls_replay_window = settings.dtls_replay_window;
  dtls.srtp_replay_window = settings.srtp_replay_window;
  dtls.srtcp_replay_window = settings.srtcp_replay_window;
  dtls.answering_dtls_role = settings.answering_dtls_role;
  ORV_ASSIGN_OR_RETURN(DtlsTransport dtls_transport, DtlsTransport::create(std::move(dtls)));
  // The SRTP library starts here rather than when the handshake completes, where its self-tests
  // (tens of milliseconds) held up the last flight and every data channel behind it. A failure
  // comes back from the contexts the handshake makes, which report it as before. OpenSSL's TLS
  // tables likewise load here rather than when the answer starts the transports.
  rtc::srtp::initialize_library().ignore_error();
  rtc::dtls::prepare_tls_library();

  // Nothing may read the builder's configuration or `settings` after this call, as both are moved
  // from.
  auto core = std::make_unique<detail::PeerConnectionCore>(
      std::move(configuration_), std::move(media_engine_), std::move(settings), std::move(interceptors),
      IceTransport(std::move(ice_agent), base_id), std::move(dtls_transport), base_id);
  return RTCPeerConnection(std::move(core));
}

}  // namespace peerlink
