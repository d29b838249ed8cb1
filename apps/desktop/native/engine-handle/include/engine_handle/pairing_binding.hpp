// PairingBinding: what a pairing proof is made over. A controller that a host lets in without its
// user, on the strength of the pairing the two hold, proves that pairing with an HMAC under the
// pairing secret over one session: its id, both machines' ids, the DTLS certificate fingerprints of
// both ends as the session's offer and answer carried them, and a nonce the host drew for it. A proof
// made for one session is worth nothing in any other, so neither the signaling service nor anyone who
// saw an earlier session can replay one. Plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

struct PairingBinding {
  std::string session_id;
  std::string controller_id;
  std::string host_id;
  std::string controller_fingerprint;  // "sha-256 ab:cd:..", lower case; empty when none was seen
  std::string host_fingerprint;
  std::vector<std::uint8_t> nonce;     // the host's challenge
  bool operator==(const PairingBinding&) const = default;
};

}  // namespace engine
