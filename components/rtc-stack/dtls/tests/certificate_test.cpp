/*
 * Tests certificate generation, expiry checks, DER round trips, fingerprints and SRTP profile
 * selection. Expected values come from OpenSSL directly where possible: parse() decodes a
 * certificate and one test recomputes the digest, so an error shared by writer and reader would
 * still show. Table-driven cases compare exact error texts, which makes those messages part of the
 * tested behaviour. A provider with a failing hash covers the error paths at the end.
 */
#include "rtc/dtls/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <cctype>

#include "rtc/dtls/dtls_endpoint.hpp"
#include "rtc/dtls/fingerprint.hpp"

namespace rtc::dtls {
namespace {

using namespace std::chrono;

// Reads the DNS names and validity of a DER certificate with OpenSSL, independently of the writer.
struct Parsed {
  std::vector<std::string> dns;
  std::string not_before, not_after;
  bool self_signed_ok = false;
};

Parsed parse(const base::Bytes& der) {
  Parsed out;
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(x, nullptr);
  if (x == nullptr) return out;
  // Returns a newly allocated list, or null without the extension. The loop condition and
  // GENERAL_NAMES_free both accept null.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      // ASN.1 strings carry their own length, so the name is built from pointer and length instead
      // of relying on a terminator.
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                           ASN1_STRING_length(n->d.dNSName));
    }
  }
  GENERAL_NAMES_free(names);
  // Keeps the raw characters rather than a converted time, so that tests can see which encoding
  // was chosen: 13 characters for UTCTime, 15 for GeneralizedTime.
  auto text = [](const ASN1_TIME* t) { return std::string(reinterpret_cast<const char*>(t->data), t->length); };
  out.not_before = text(X509_get0_notBefore(x));
  out.not_after = text(X509_get0_notAfter(x));
  EVP_PKEY* key = X509_get0_pubkey(x);
  // Checks the signature with the certificate's own public key, which succeeds only if the
  // matching private key signed it.
  out.self_signed_ok = X509_verify(x, key) == 1;
  X509_free(x);
  return out;
}

TEST(Certificate, GeneratedCertificatesAreDistinctP256WithARandomLetterName) {
  auto provider = openssl_crypto_provider();
  auto a = generate_self_signed(*provider);
  auto b = generate_self_signed(*provider);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->chain.size(), 1u);
  EXPECT_NE(a->chain[0], b->chain[0]);
  EXPECT_TRUE(a->private_key.supports(KeyKind::EcdsaP256Sha256));
  for (const auto* cert : {&*a, &*b}) {
    Parsed parsed = parse(cert->chain[0]);
    ASSERT_EQ(parsed.dns.size(), 1u);
    EXPECT_EQ(parsed.dns[0].size(), 16u);
    for (char c : parsed.dns[0]) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << parsed.dns[0];
    // UTCTime has a two-digit year, and 75 is read as 1975 because values from 50 up belong to the
    // 1900s. The year 4096 cannot be written that way and needs four digits.
    EXPECT_EQ(parsed.not_before, "750101000000Z");       // UTCTime before 2050
    EXPECT_EQ(parsed.not_after, "40960101000000Z");      // GeneralizedTime after
    EXPECT_TRUE(parsed.self_signed_ok);
    EXPECT_EQ(cert->expires, sys_days{year{4096} / January / 1});
  }
  EXPECT_NE(parse(a->chain[0]).dns, parse(b->chain[0]).dns);
}

TEST(Certificate, ExpiryIsCheckedForConfiguredCertificatesOnly) {
  auto provider = openssl_crypto_provider();
  const SystemSeconds now = system_now();
  CertificateParams params;
  params.not_before = now - hours(48);
  // One second in the past is the narrowest expiry at this resolution, while not_before lies well
  // before it, so only the end of the validity period can cause the refusal.
  params.not_after = now - seconds(1);
  auto key = provider->generate_key_pair(KeyKind::EcdsaP256Sha256);
  auto expired = generate_certificate(params, KeyKind::EcdsaP256Sha256, *key);
  ASSERT_TRUE(expired.ok()) << expired.error().message;
  auto fresh = generate_self_signed(*provider);

  // The valid certificate comes first, which shows that the whole list is checked and that a
  // single expired entry refuses all of it.
  auto refused = prepare_certificates({*fresh, *expired}, *provider, now);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "x509Cert expired");

  auto kept = prepare_certificates({*fresh}, *provider, now);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->at(0).chain, fresh->chain);

  // An empty list is not an error: one certificate is generated in its place, and its chain
  // differs from `fresh`.
  auto generated = prepare_certificates({}, *provider, now);
  ASSERT_TRUE(generated.ok());
  ASSERT_EQ(generated->size(), 1u);
  EXPECT_NE(generated->at(0).chain, fresh->chain);
}

// Pairs each kind with a key. Matching pairs must yield a certificate that verifies against
// itself. The last case has its own message: RsaPkcs1Sha1 is refused as a kind, although the P-256
// key would not fit it either, so the kind is judged before the key.
TEST(Certificate, KindsAndKeysMustAgree) {
  auto provider = openssl_crypto_provider();
  auto p256 = *provider->generate_key_pair(KeyKind::EcdsaP256Sha256);
  auto p384 = *provider->generate_key_pair(KeyKind::EcdsaP384Sha384);
  auto ed = *provider->generate_key_pair(KeyKind::Ed25519);
  struct Case {
    KeyKind kind;
    const KeyPair* key;
    const char* error;  // nullptr: succeeds
  } cases[] = {
      {KeyKind::EcdsaP256Sha256, &p256, nullptr},
      {KeyKind::EcdsaP384Sha384, &p384, nullptr},
      {KeyKind::Ed25519, &ed, nullptr},
      {KeyKind::EcdsaP256Sha256, &p384, "crypto: signing key does not support EcdsaP256Sha256"},
      {KeyKind::RsaPkcs1Sha256, &ed, "crypto: signing key does not support RsaPkcs1Sha256"},
      {KeyKind::RsaPkcs1Sha1, &p256, "crypto: certificate generation does not support RsaPkcs1Sha1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.kind));
    auto r = generate_certificate(CertificateParams{}, c.kind, *c.key);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_TRUE(parse(r->chain[0]).self_signed_ok);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // A value outside the enum is printed with its number.
  EXPECT_EQ(to_string(static_cast<KeyKind>(42)), "unknown(42)");
}

// Sends the key through DER as well, so the certificate is read back with a KeyPair that shares
// nothing with the generated one. The expiry has to be recovered from the DER alone.
TEST(Certificate, AConfiguredCertificateIsReadBackFromDer) {
  auto provider = openssl_crypto_provider();
  auto original = *generate_self_signed(*provider);
  auto key_der = original.private_key.private_key_der();
  ASSERT_TRUE(key_der.ok());
  auto key = KeyPair::from_private_key_der(*key_der);
  ASSERT_TRUE(key.ok());
  auto read = certificate_from_der(original.chain, *key);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->expires, original.expires);

  // Same kind but a different key, so the refusal must come from comparing the key with the
  // certificate and not from its type.
  auto other_key = *provider->generate_key_pair(KeyKind::EcdsaP256Sha256);
  EXPECT_FALSE(certificate_from_der(original.chain, other_key).ok());
  // The header announces three content bytes and only one follows, so this is truncated DER.
  EXPECT_FALSE(certificate_from_der({base::Bytes{0x30, 0x03, 0x01}}, *key).ok());
  EXPECT_FALSE(KeyPair::from_private_key_der(base::Bytes{1, 2, 3}).ok());
}

TEST(Fingerprint, IsSha256OfTheDerInColonSeparatedLowerCaseHex) {
  auto provider = openssl_crypto_provider();
  auto cert = *generate_self_signed(*provider);
  auto fps = certificate_fingerprints(cert, *provider);
  ASSERT_TRUE(fps.ok());
  ASSERT_EQ(fps->size(), 1u);
  EXPECT_EQ(fps->at(0).algorithm, "sha-256");
  const std::string& v = fps->at(0).value;
  // 32 bytes give 64 hex digits and 31 colons, 95 characters in total. The colons therefore sit at
  // indexes 2, 5, 8 and so on up to 92, where i % 3 is 2.
  ASSERT_EQ(v.size(), 95u);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(v[i], ':');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(v[i])) && !std::isupper(static_cast<unsigned char>(v[i])));
    }
  }
  // Independent digest of the same DER.
  unsigned char md[32];
  unsigned int n = 0;
  const unsigned char* p = cert.chain[0].data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.chain[0].size()));
  X509_digest(x, EVP_sha256(), md, &n);
  X509_free(x);
  std::string expected;
  for (unsigned int i = 0; i < n; ++i) {
    // Room for a colon, two digits and the terminator, the longest text the formats below produce.
    char pair[4];
    std::snprintf(pair, sizeof(pair), i == 0 ? "%02x" : ":%02x", md[i]);
    expected += pair;
  }
  EXPECT_EQ(v, expected);
}

// Entries are tried in order and the first match accepts. An unsupported algorithm ends the walk,
// so {"sha-1", ...} ahead of a matching entry is still refused. An empty remote list gives the
// same answer as no match, while an empty chain is reported before the list is looked at.
TEST(Fingerprint, VerificationWalksTheRemoteListInOrder) {
  auto provider = openssl_crypto_provider();
  auto cert = *generate_self_signed(*provider);
  const std::string good = certificate_fingerprints(cert, *provider)->at(0).value;
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The right length but without colons, so it can never equal a real fingerprint.
  const std::string other = std::string(95, '0');
  struct Case {
    const char* name;
    std::vector<Fingerprint> remote;
    bool empty_chain;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"exact", {{"sha-256", good}}, false, nullptr},
      {"upper-case value", {{"sha-256", upper}}, false, nullptr},
      {"second of two", {{"sha-256", other}, {"sha-256", good}}, false, nullptr},
      {"algorithm in capitals", {{"SHA-256", good}}, false, "unsupported fingerprint algorithm"},
      {"sha-1 before a match", {{"sha-1", "00"}, {"sha-256", good}}, false, "unsupported fingerprint algorithm"},
      {"no match", {{"sha-256", other}}, false, "remote certificate does not match any fingerprint"},
      {"empty list", {}, false, "remote certificate does not match any fingerprint"},
      {"no peer certificate", {{"sha-256", good}}, true, "no certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<base::Bytes> chain;
    if (!c.empty_chain) chain = cert.chain;
    auto r = verify_fingerprint(chain, c.remote, *provider);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(SrtpProfiles, SelectionKeepsOrderAndDropsWhatCannotBeBuilt) {
  auto provider = openssl_crypto_provider();
  using P = srtp::SrtpProfile;
  auto defaults = select_srtp_profiles({}, *provider);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(*defaults, (std::vector<P>{P::AeadAes128Gcm, P::AeadAes256Gcm, P::Aes128CmHmacSha1_80,
                                       P::Aes128CmHmacSha1_32}));
  // Codes 9 and 5 disappear, and 2 stays ahead of 7. The result follows the caller's order, not
  // that of the defaults, where the GCM profiles come first.
  auto filtered = select_srtp_profiles({9, 2, 5, 7}, *provider);
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ(*filtered, (std::vector<P>{P::Aes128CmHmacSha1_32, P::AeadAes128Gcm}));
  auto none = select_srtp_profiles({9}, *provider);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message,
            "crypto: crypto provider openssl supports none of the configured SRTP protection profiles");
}

}  // namespace
}  // namespace rtc::dtls

namespace rtc::dtls {
namespace {

// A provider whose digest fails, to reach the "crypto: {}" paths.
class BrokenHashProvider final : public CryptoProvider {
 public:
  std::string name() const override { return "broken"; }
  // Key generation is passed on to the real provider so that the test can obtain a certificate and
  // then fail at the hash alone.
  base::Result<KeyPair> generate_key_pair(KeyKind kind) override { return real_->generate_key_pair(kind); }
  base::Result<base::Bytes> hash(HashAlgorithm, base::ByteView) override {
    return base::internal_error("digest unavailable");
  }
  bool supports_srtp_profile(std::uint16_t) const override { return false; }

 private:
  std::shared_ptr<CryptoProvider> real_ = openssl_crypto_provider();
};

TEST(Fingerprint, ProviderFailuresAreCryptoErrors) {
  BrokenHashProvider broken;
  auto cert = *generate_self_signed(broken);
  auto fps = certificate_fingerprints(cert, broken);
  ASSERT_FALSE(fps.ok());
  EXPECT_EQ(fps.error().message, "crypto: digest unavailable");
  // The algorithm is a supported one on purpose: any other would be refused before the digest is
  // computed, and the provider's failure would not be reached.
  auto verified = verify_fingerprint(cert.chain, {{"sha-256", std::string(95, '0')}}, broken);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().message, "crypto: digest unavailable");
  auto profiles = select_srtp_profiles({}, broken);
  ASSERT_FALSE(profiles.ok());
  EXPECT_EQ(profiles.error().message,
            "crypto: crypto provider broken supports none of the configured SRTP protection profiles");
}

}  // namespace
}  // namespace rtc::dtls
