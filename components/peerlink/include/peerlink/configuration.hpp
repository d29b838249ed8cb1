// The session-level configuration of a peer connection: ICE servers, certificates and the policies,
// with the checks the builder runs before it creates any transport.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "rtc/dtls/certificate.hpp"
#include "rtc/ice/url.hpp"

namespace peerlink {

// One local DTLS certificate: its DER chain (leaf first), its signing key and its expiry.
using RTCCertificate = rtc::dtls::Certificate;

// A STUN or TURN server entry. TURN URLs need a non-empty username and credential; STUN URLs ignore
// both.
struct RTCIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  // urls_parsed() parses every URL in order; the first bad one fails with "url parse: " and the
  // parser's text, a turn or turns URL without username or credential with "turn server credentials
  // required". Credentials are copied into TURN URLs only and never appear in error texts.
  base::Result<std::vector<rtc::ice::IceUrl>> parsed_urls() const;
  // validate() is parsed_urls() keeping only success or its error.
  base::Status validate() const;
};

enum class RTCIceTransportPolicy : std::uint8_t { Unspecified = 0, All = 1, Relay = 2 };
// Kept and compared only.
enum class RTCBundlePolicy : std::uint8_t { Unspecified = 0, Balanced = 1, MaxCompat = 2, MaxBundle = 3 };
enum class RTCRtcpMuxPolicy : std::uint8_t { Unspecified = 0, Negotiate = 1, Require = 2 };

struct RTCConfiguration {
  std::vector<RTCIceServer> ice_servers;
  std::string peer_identity;                 // only compared, never verified
  std::vector<RTCCertificate> certificates;  // empty: a self-signed certificate is generated
  RTCIceTransportPolicy ice_transport_policy = RTCIceTransportPolicy::Unspecified;
  RTCRtcpMuxPolicy rtcp_mux_policy = RTCRtcpMuxPolicy::Unspecified;
  RTCBundlePolicy bundle_policy = RTCBundlePolicy::Unspecified;
  std::uint8_t ice_candidate_pool_size = 0;

  // set_ice_servers() returns the configuration with its server list replaced.
  RTCConfiguration set_ice_servers(std::vector<RTCIceServer> servers) &&;
};

// servers_without_stun_queries() is a copy of the servers whose "stun..." URLs (stun and stuns,
// case-sensitive) are cut at their first "?": the ICE agent's parser refuses a query in a STUN URL,
// and a STUN server has no use for one. The check below and the builder both read this copy, so a
// configuration that passes the check also builds.
std::vector<RTCIceServer> servers_without_stun_queries(const std::vector<RTCIceServer>& servers);

// validate_configuration() checks, on servers_without_stun_queries(): every server yields its URLs; a relay-only policy has at least one TURN or TURNS URL
// ("Relay-only ICE transport policy configured, but no TURN/TURNS servers are available"); no
// certificate expired before the current wall-clock time ("x509Cert expired").
base::Status validate_configuration(const RTCConfiguration& configuration);

// flatten_errs() is success for an empty list, else one error whose text joins the texts with line
// feeds (the first error's code is kept).
base::Status flatten_errs(const std::vector<base::Error>& errors);

}  // namespace peerlink
