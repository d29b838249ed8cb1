// Local DTLS certificates: the self-signed certificate an endpoint presents, its generation, its
// expiry check, and reading one that the user configured.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "rtc/dtls/crypto_provider.hpp"

namespace rtc::dtls {

// Seconds on the system clock; certificate dates run to year 4096, beyond a nanosecond time_point.
using SystemSeconds = std::chrono::sys_seconds;

// One local certificate: its DER chain (leaf first; a generated certificate has exactly one), the
// signing key, and the certificate's "not after" instant.
struct Certificate {
  std::vector<base::Bytes> chain;
  KeyPair private_key;
  SystemSeconds expires{};
};

// Parameters of a generated certificate. The defaults: valid from 1975-01-01 00:00:00 UTC to
// 4096-01-01 00:00:00 UTC, a random serial number, subject and issuer CN = `common_name`.
struct CertificateParams {
  SystemSeconds not_before = kDefaultNotBefore;
  SystemSeconds not_after = kDefaultNotAfter;
  std::string common_name = "orvello";
  std::vector<std::string> dns_names;  // subject alternative names of type DNS name

  static const SystemSeconds kDefaultNotBefore;
  static const SystemSeconds kDefaultNotAfter;
};

// generate_certificate() self-signs a certificate for `key` with the signature algorithm of `kind`.
// Errors: "crypto: certificate generation does not support RsaPkcs1Sha1", "crypto: signing key does
// not support <kind>", "trailing bytes in SubjectPublicKeyInfo", or the writer's own text.
base::Result<Certificate> generate_certificate(const CertificateParams& params, KeyKind kind,
                                               const KeyPair& key);

// generate_self_signed() makes the certificate a peer connection uses when none is configured: an
// ECDSA P-256 key and one DNS name of 16 random ASCII letters (also the common name).
base::Result<Certificate> generate_self_signed(CryptoProvider& provider);

// check_not_expired() fails with "x509Cert expired" when any certificate's `expires` lies before
// `now`.
base::Status check_not_expired(const std::vector<Certificate>& certificates, SystemSeconds now);

// prepare_certificates() keeps configured certificates (in order) after checking that none expired
// before `now` ("x509Cert expired"); with none configured it generates one with
// generate_self_signed().
base::Result<std::vector<Certificate>> prepare_certificates(std::vector<Certificate> configured,
                                                            CryptoProvider& provider,
                                                            SystemSeconds now);

// certificate_from_der() reads a configured certificate: its DER chain (leaf first) and the leaf's
// private key. `expires` is read from the leaf. Fails when the DER does not parse or the key does not
// belong to the leaf.
base::Result<Certificate> certificate_from_der(std::vector<base::Bytes> chain, const KeyPair& key);

// system_now() is the current system time in seconds, for the expiry check.
SystemSeconds system_now();

}  // namespace rtc::dtls
