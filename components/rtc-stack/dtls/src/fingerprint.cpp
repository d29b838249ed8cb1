/*
 * Computes SHA-256 fingerprints of DER certificates and checks a peer's certificate against the
 * fingerprints it announced. Hashing goes through the CryptoProvider, whose failures come back
 * prefixed with "crypto: ". Values are produced in lower case, and verification lowers the
 * announced value before comparing, so the case of its hex digits does not matter.
 */
#include "rtc/dtls/fingerprint.hpp"

#include <algorithm>
#include <cctype>

namespace rtc::dtls {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

base::Result<std::string> sha256_fingerprint(base::ByteView der, CryptoProvider& provider) {
  auto digest = provider.hash(HashAlgorithm::Sha256, der);
  if (!digest.ok()) return base::internal_error("crypto: " + digest.error().message);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string value;
  // Three characters per byte is one more than needed: 32 bytes give 95 characters, as the first
  // has no colon.
  value.reserve(digest->size() * 3);
  for (std::uint8_t b : *digest) {
    if (!value.empty()) value += ':';
    value += kDigits[b >> 4];
    value += kDigits[b & 0x0f];
  }
  return value;
}

base::Result<std::vector<Fingerprint>> certificate_fingerprints(const Certificate& certificate,
                                                                CryptoProvider& provider) {
  std::vector<Fingerprint> out;
  for (const auto& der : certificate.chain) {
    ORV_ASSIGN_OR_RETURN(std::string value, sha256_fingerprint(der, provider));
    out.push_back(Fingerprint{"sha-256", std::move(value)});
  }
  return out;
}

base::Status verify_fingerprint(const std::vector<base::Bytes>& peer_chain,
                                const std::vector<Fingerprint>& remote, CryptoProvider& provider) {
  if (peer_chain.empty()) return base::peer_error("no certificate");
  std::optional<std::string> actual;
  for (const auto& fp : remote) {
    // The algorithm name is compared exactly, and an unsupported entry ends the check even if a
    // later one would match.
    if (fp.algorithm != "sha-256") return base::peer_error("unsupported fingerprint algorithm");
    if (!actual) {
      ORV_ASSIGN_OR_RETURN(std::string value, sha256_fingerprint(peer_chain.front(), provider));
      actual = std::move(value);
    }
    if (lower(fp.value) == *actual) return {};
  }
  return base::peer_error("remote certificate does not match any fingerprint");
}

}  // namespace rtc::dtls
