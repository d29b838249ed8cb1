// DtlsTransport: the peer connection's DTLS identity (its certificates) and the DTLS endpoint that a
// transport start prepares. The DTLS stage of the handler chain drives the endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "peerlink/configuration.hpp"
#include "peerlink/enums.hpp"
#include "rtc/dtls/dtls_endpoint.hpp"

namespace peerlink {

struct DtlsTransportSettings {
  std::vector<RTCCertificate> certificates;
  std::vector<std::uint16_t> srtp_protection_profiles;
  std::vector<std::uint16_t> cipher_suites;
  std::shared_ptr<rtc::dtls::CryptoProvider> crypto_provider;
  std::uint64_t dtls_replay_window = 0;
  std::uint64_t srtp_replay_window = 0;
  std::uint64_t srtcp_replay_window = 0;
  rtc::dtls::DtlsRole answering_dtls_role = rtc::dtls::DtlsRole::Unspecified;
};

struct RemoteDtlsParameters {
  rtc::dtls::DtlsRole role = rtc::dtls::DtlsRole::Auto;
  std::vector<rtc::dtls::Fingerprint> fingerprints;
};

class DtlsTransport {
 public:
  // create() keeps the configured certificates when none expired ("x509Cert expired"), else
  // generates one self-signed ECDSA P-256 certificate; provider errors read "crypto: ...". It also
  // loads the first one for DTLS, so that start() (on the remote description) does not.
  static base::Result<DtlsTransport> create(DtlsTransportSettings settings);

  // start() decides the role (inverse of an explicit remote role, else the answering role, else
  // Server when ICE-controlling), checks the certificate ("no certificate"), selects the SRTP
  // profiles and creates the endpoint; a client waits for the first selected pair to connect.
  // Only once: "attempted to start DTLSTransport that is not in new state".
  base::Status start(bool ice_controlling, const RemoteDtlsParameters& remote);

  // take_pending_client_start(): true once for a client-role transport that has not connected yet.
  bool take_pending_client_start();
  // fingerprints() of the first certificate, one per DER of its chain.
  base::Result<std::vector<rtc::dtls::Fingerprint>> fingerprints() const;

  std::vector<RTCCertificate> certificates;
  std::vector<base::Bytes> remote_certificates;
  std::unique_ptr<rtc::dtls::DtlsEndpoint> endpoint;
  std::shared_ptr<rtc::dtls::CryptoProvider> crypto_provider;
  std::vector<std::uint16_t> srtp_protection_profiles;
  std::vector<std::uint16_t> cipher_suites;
  std::uint64_t dtls_replay_window = 0;
  std::uint64_t srtp_replay_window = 0;
  std::uint64_t srtcp_replay_window = 0;
  rtc::dtls::DtlsRole role = rtc::dtls::DtlsRole::Auto;
  rtc::dtls::DtlsRole answering_dtls_role = rtc::dtls::DtlsRole::Unspecified;
  RTCDtlsTransportState state = RTCDtlsTransportState::New;

 private:
  bool pending_client_start_ = false;
  // The first certificate loaded by create(); none when that failed, and start() then loads it and
  // reports the failure as before.
  std::shared_ptr<const rtc::dtls::DtlsContext> context_;
};

}  // namespace peerlink
