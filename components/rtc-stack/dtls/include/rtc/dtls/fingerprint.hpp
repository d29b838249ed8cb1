// Certificate fingerprints (RFC 8122 form, as the SDP "fingerprint" attribute carries them) and the
// check of a peer's certificate against the fingerprints of the remote description.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "rtc/dtls/certificate.hpp"
#include "rtc/dtls/crypto_provider.hpp"

namespace rtc::dtls {

struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // 32 two-digit hexadecimal bytes joined by ":"
  bool operator==(const Fingerprint&) const = default;
};

// sha256_fingerprint() hashes DER bytes through the provider and writes the digest as lower-case
// two-digit hexadecimal bytes joined by ":" (95 characters). A hashing error gives "crypto: <text>".
base::Result<std::string> sha256_fingerprint(base::ByteView der, CryptoProvider& provider);

// certificate_fingerprints() gives one {"sha-256", value} per DER of the certificate's chain.
base::Result<std::vector<Fingerprint>> certificate_fingerprints(const Certificate& certificate,
                                                                CryptoProvider& provider);

// verify_fingerprint() accepts the peer when the SHA-256 fingerprint of its first certificate
// equals (ignoring case) the value of a "sha-256" fingerprint, walking `remote` in order. Errors:
// "no certificate" (empty chain), "unsupported fingerprint algorithm" (an algorithm other than
// exactly "sha-256" is reached first), "remote certificate does not match any fingerprint".
// Only the leaf is compared; the chain is not validated.
base::Status verify_fingerprint(const std::vector<base::Bytes>& peer_chain,
                                const std::vector<Fingerprint>& remote, CryptoProvider& provider);

}  // namespace rtc::dtls
