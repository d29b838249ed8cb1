/*
 * Prepares the DTLS identity and, once the remote parameters are known, the endpoint that uses it.
 * create() settles the certificates and copies the settings over; start() then decides the role
 * and builds the endpoint without sending anything itself. For a client it leaves a one-time flag,
 * which the handler takes when a candidate pair is selected.
 */
#include "dtls_transport.hpp"

namespace peerlink {

base::Result<DtlsTransport> DtlsTransport::create(DtlsTransportSettings settings) {
  DtlsTransport t;
  // Must run before the provider is moved out of the settings below, since it dereferences it; the
  // provider therefore may not be null.
  ORV_ASSIGN_OR_RETURN(t.certificates, rtc::dtls::prepare_certificates(std::move(settings.certificates),
                                                                       *settings.crypto_provider,
                                                                       rtc::dtls::system_now()));
  t.crypto_provider = std::move(settings.crypto_provider);
  t.srtp_protection_profiles = std::move(settings.srtp_protection_profiles);
  t.cipher_suites = std::move(settings.cipher_suites);
  t.dtls_replay_window = settings.dtls_replay_window;
  t.srtp_replay_window = settings.srtp_replay_window;
  t.srtcp_replay_window = settings.srtcp_replay_window;
  t.answering_dtls_role = settings.answering_dtls_role;
  if (!t.certificates.empty()) {
    if (auto context = rtc::dtls::DtlsContext::prepare(t.certificates.front()); context.ok()) t.context_ = *context;
  }
  return t;
}

base::Status DtlsTransport::start(bool ice_controlling, const RemoteDtlsParameters& remote) {
  if (state != RTCDtlsTransportState::New) {
    return base::state_error("attempted to start DTLSTransport that is not in new state");
  }
  role = rtc::dtls::decide_dtls_role(remote.role, answering_dtls_role, ice_controlling);
  // Returns while the state is still New, so start() can be called again. Errors after the next
  // line leave it Connecting, and a further call is refused.
  if (certificates.empty()) return base::state_error("no certificate");
  state = RTCDtlsTransportState::Connecting;
  ORV_TRY(rtc::dtls::select_srtp_profiles(srtp_protection_profiles, *crypto_provider));
  rtc::dtls::DtlsConfig config;
  config.role = role;
  config.certificate = certificates.front();
  // The certificates are a public field and may have changed since create(), so the loaded context
  // is used only if it matches the one configured here.
  if (context_ && context_->presents(config.certificate)) config.context = context_;
  config.remote_fingerprints = remote.fingerprints;
  config.srtp_profiles = srtp_protection_profiles;
  config.cipher_suites = cipher_suites;
  config.crypto_provider = crypto_provider;
  config.replay_window = dtls_replay_window;
  ORV_ASSIGN_OR_RETURN(endpoint, rtc::dtls::DtlsEndpoint::create(std::move(config)));
  // Set after the endpoint exists, so a pending start implies there is an endpoint to start.
  pending_client_start_ = role == rtc::dtls::DtlsRole::Client;
  return {};
}

bool DtlsTransport::take_pending_client_start() {
  const bool pending = pending_client_start_;
  pending_client_start_ = false;
  return pending;
}

base::Result<std::vector<rtc::dtls::Fingerprint>> DtlsTransport::fingerprints() const {
  if (certificates.empty()) return base::state_error("no certificate");
  return rtc::dtls::certificate_fingerprints(certificates.front(), *crypto_provider);
}

}  // namespace peerlink
