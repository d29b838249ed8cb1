/*
 * Makes self-signed X.509 certificates and reads existing ones through OpenSSL, handing out DER
 * bytes together with the private key and the expiry instant. prepare_certificates() either passes
 * configured certificates on after an expiry check or falls back to generate_self_signed(), which
 * draws a name and a key and calls generate_certificate(). That function fills an X509 object
 * field by field with the helpers of the unnamed namespace, signs it last and encodes it.
 * certificate_from_der() goes the other way, from DER to the same Certificate structure. OpenSSL
 * failures come back as error results, so callers see no OpenSSL objects.
 */
#include "rtc/dtls/certificate.hpp"

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include "base/random.hpp"
#include "openssl_handles.hpp"

namespace rtc::dtls {

using namespace std::chrono;

// The two defaults encode differently: OpenSSL writes X.509 dates from 1950 to 2049 as UTCTime
// with a two-digit year, and 4096 as GeneralizedTime with four digits.
const SystemSeconds CertificateParams::kDefaultNotBefore = sys_days{year{1975} / January / 1};
const SystemSeconds CertificateParams::kDefaultNotAfter = sys_days{year{4096} / January / 1};

// Whole seconds, because certificate dates carry no fraction.
SystemSeconds system_now() { return floor<seconds>(system_clock::now()); }

namespace {

// asn1_time_text() writes an instant as RFC 5280 time text (YYYYMMDDHHMMSSZ).
std::string asn1_time_text(SystemSeconds t) {
  // floor rounds towards the past, so the time of day stays non-negative even for instants before
  // 1970. 4096-01-01 00:00:00 becomes "40960101000000Z".
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  char text[48];
  std::snprintf(text, sizeof(text), "%04d%02u%02u%02ld%02ld%02lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  return text;
}

// Reads a certificate date back into an instant; a null or unparsable date is an error rather than
// a zero time.
base::Result<SystemSeconds> asn1_time_value(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::invalid_input("certificate has an unreadable date");
  // std::tm counts years from 1900 and months from 0, so 1975-01-01 arrives as tm_year 75 and
  // tm_mon 0.
  const sys_days day = year{tm.tm_year + 1900} / month{unsigned(tm.tm_mon + 1)} / unsigned(tm.tm_mday);
  return SystemSeconds{day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec}};
}

const EVP_MD* digest_for(KeyKind kind) {
  switch (kind) {
    case KeyKind::EcdsaP256Sha256:
    case KeyKind::RsaPkcs1Sha256: return EVP_sha256();
    case KeyKind::EcdsaP384Sha384:
    case KeyKind::RsaPkcs1Sha384: return EVP_sha384();
    case KeyKind::RsaPkcs1Sha512: return EVP_sha512();
    default: return nullptr;  // Ed25519 signs without a separate digest
  }
}

// Turns the exported public key back into an OpenSSL key that holds no private half, for
// X509_set_pubkey().
base::Result<PkeyPtr> parse_public_key(const base::Bytes& spki) {
  const unsigned char* p = spki.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!key) return base::invalid_input("Parsing Error: " + openssl_error_text("SubjectPublicKeyInfo"));
  // d2i_PUBKEY() moves p past what it consumed, so p must end exactly at the end of the buffer;
  // otherwise extra bytes followed the key.
  if (p != spki.data() + spki.size()) return base::invalid_input("trailing bytes in SubjectPublicKeyInfo");
  return key;
}

// Writes the subject in place, since X509_get_subject_name() returns the certificate's own name
// object, then copies it to the issuer. Equal names are what make the certificate self-issued.
base::Status set_names(X509* x, const CertificateParams& params) {
  X509_NAME* name = X509_get_subject_name(x);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(params.common_name.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x, name) != 1) {
    return base::internal_error("certificate: " + openssl_error_text("cannot set the name"));
  }
  // Without DNS names the extension is left out, as an empty one would not be valid.
  if (params.dns_names.empty()) return {};
  std::string san;
  for (const auto& dns : params.dns_names) {
    // Builds OpenSSL's configuration syntax: names a and b give "DNS:a,DNS:b".
    san += san.empty() ? "DNS:" : ",DNS:";
    san += dns;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  if (ext == nullptr) return base::invalid_input("certificate: " + openssl_error_text("bad subject alternative name"));
  // X509_add_ext() stores a copy, so ext is freed here whether or not the call succeeded.
  const int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::internal_error("certificate: " + openssl_error_text("cannot add extension"));
  return {};
}

base::Status set_serial_and_validity(X509* x, const CertificateParams& params) {
  if (params.not_after <= params.not_before) return base::invalid_input("certificate: not_after is not after not_before");
  base::Bytes serial = base::random_bytes(16);
  // The bytes are read big-endian, so the first one holds the sign bit of the DER INTEGER. 0xff
  // becomes 0x7f and 0x00 becomes 0x01; with the top bit clear the serial also fits its 16 bytes
  // without a padding byte.
  serial[0] &= 0x7f;  // a positive INTEGER
  serial[0] |= 0x01;  // and never zero
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  const bool serial_ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  if (!serial_ok) return base::internal_error("certificate: " + openssl_error_text("cannot set serial"));
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(x), asn1_time_text(params.not_before).c_str()) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(x), asn1_time_text(params.not_after).c_str()) != 1) {
    return base::invalid_input("certificate: " + openssl_error_text("validity outside the years 0000-9999"));
  }
  return {};
}

}  // namespace

// Requires a key that can sign with `kind`; the same key supplies the public half, so the result
// verifies against itself. The RSA SHA-1 kind is refused first, before digest_for(), which has no
// digest for it.
base::Result<Certificate> generate_certificate(const CertificateParams& params, KeyKind kind, const KeyPair& key) {
  if (kind == KeyKind::RsaPkcs1Sha1) {
    return base::internal_error("crypto: certificate generation does not support " + to_string(kind));
  }
  if (!key.supports(kind)) return base::internal_error("crypto: signing key does not support " + to_string(kind));
  ORV_ASSIGN_OR_RETURN(base::Bytes spki, key.public_key_der());
  ORV_ASSIGN_OR_RETURN(PkeyPtr public_key, parse_public_key(spki));

  X509Ptr x(X509_new());
  // Version numbers are stored from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!x || X509_set_version(x.get(), 2) != 1) return base::internal_error("certificate: " + openssl_error_text());
  ORV_TRY(set_serial_and_validity(x.get(), params));
  ORV_TRY(set_names(x.get(), params));
  // Signing comes after every other field is set, because the signature covers them all and a
  // later change would invalidate it. X509_sign() returns the signature length, hence the test
  // against zero.
  if (X509_set_pubkey(x.get(), public_key.get()) != 1 || X509_sign(x.get(), pkey_of(key), digest_for(kind)) <= 0) {
    return base::internal_error("certificate: " + openssl_error_text("signing failed"));
  }
  // A null out makes i2d_X509() allocate the buffer, which must be released with OPENSSL_free()
  // once copied.
  unsigned char* out = nullptr;
  const int len = i2d_X509(x.get(), &out);
  if (len <= 0) return base::internal_error("certificate: " + openssl_error_text("cannot encode"));
  Certificate cert;
  cert.chain.emplace_back(out, out + len);
  OPENSSL_free(out);
  cert.private_key = key;
  cert.expires = params.not_after;
  return cert;
}

base::Result<Certificate> generate_self_signed(CryptoProvider& provider) {
  CertificateParams params;
  params.common_name = base::random_letters(16);
  params.dns_names = {params.common_name};
  ORV_ASSIGN_OR_RETURN(KeyPair key, provider.generate_key_pair(KeyKind::EcdsaP256Sha256));
  return generate_certificate(params, KeyKind::EcdsaP256Sha256, key);
}

// One expired certificate rejects the whole list. The comparison is strict, so a certificate whose
// expiry equals now still passes, as does an empty list.
base::Status check_not_expired(const std::vector<Certificate>& certificates, SystemSeconds now) {
  for (const auto& cert : certificates) {
    if (cert.expires < now) return base::invalid_input("x509Cert expired");
  }
  return {};
}

base::Result<std::vector<Certificate>> prepare_certificates(std::vector<Certificate> configured,
                                                            CryptoProvider& provider, SystemSeconds now) {
  if (!configured.empty()) {
    ORV_TRY(check_not_expired(configured, now));
    return configured;
  }
  ORV_ASSIGN_OR_RETURN(Certificate generated, generate_self_signed(provider));
  std::vector<Certificate> list;
  list.push_back(std::move(generated));
  return list;
}

// Each DER must parse completely, with no trailing bytes, but only the first entry, the leaf, is
// tied to the key and gives the expiry.
base::Result<Certificate> certificate_from_der(std::vector<base::Bytes> chain, const KeyPair& key) {
  if (chain.empty()) return base::invalid_input("certificate: empty chain");
  if (!key.valid()) return base::invalid_input("certificate: no private key");
  X509Ptr leaf;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const unsigned char* p = chain[i].data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(chain[i].size())));
    if (!x || p != chain[i].data() + chain[i].size()) {
      // Empties OpenSSL's per-thread error queue, since this message does not use it and leftovers
      // would show up in the text of a later, unrelated failure.
      ERR_clear_error();
      return base::invalid_input("certificate: DER " + std::to_string(i) + " does not parse");
    }
    if (i == 0) leaf = std::move(x);
  }
  if (X509_check_private_key(leaf.get(), pkey_of(key)) != 1) {
    ERR_clear_error();
    return base::invalid_input("certificate: private key does not belong to the certificate");
  }
  ORV_ASSIGN_OR_RETURN(SystemSeconds expires, asn1_time_value(X509_get0_notAfter(leaf.get())));
  return Certificate{std::move(chain), key, expires};
}

}  // namespace rtc::dtls
