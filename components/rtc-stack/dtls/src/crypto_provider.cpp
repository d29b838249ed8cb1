/*
 * Implements key pairs and the crypto provider on OpenSSL. Keys are generated by the provider or
 * read from DER, then held in a shared Impl that KeyPair's methods query through pkey_of(). Failed
 * OpenSSL calls are turned into error results whose text openssl_error_text() takes from the
 * library's error queue. The provider class keeps no state of its own.
 */
#include "rtc/dtls/crypto_provider.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>

#include "openssl_handles.hpp"
#include "rtc/srtp/srtp_profile.hpp"

namespace rtc::dtls {

// Drains the calling thread's error queue, oldest entry first, joining entries with "; ".
// ERR_get_error() removes what it returns and gives 0 once empty, which ends the loop; the
// fallback is used only when nothing was queued.
std::string openssl_error_text(const std::string& fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? fallback : text;
}

std::string to_string(KeyKind kind) {
  switch (kind) {
    case KeyKind::Ed25519: return "Ed25519";
    case KeyKind::EcdsaP256Sha256: return "EcdsaP256Sha256";
    case KeyKind::EcdsaP384Sha384: return "EcdsaP384Sha384";
    case KeyKind::RsaPkcs1Sha1: return "RsaPkcs1Sha1";
    case KeyKind::RsaPkcs1Sha256: return "RsaPkcs1Sha256";
    case KeyKind::RsaPkcs1Sha384: return "RsaPkcs1Sha384";
    case KeyKind::RsaPkcs1Sha512: return "RsaPkcs1Sha512";
  }
  // Reached by values cast from outside the enum, so 9 gives "unknown(9)".
  return "unknown(" + std::to_string(static_cast<int>(kind)) + ")";
}

KeyPair::KeyPair() = default;
KeyPair::~KeyPair() = default;
KeyPair::KeyPair(const KeyPair&) = default;
KeyPair& KeyPair::operator=(const KeyPair&) = default;
KeyPair::KeyPair(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A default-constructed pair has no Impl, so both the handle and the key inside it are tested.
bool KeyPair::valid() const { return impl_ && impl_->pkey; }

bool KeyPair::supports(KeyKind kind) const {
  EVP_PKEY* key = pkey_of(*this);
  if (key == nullptr) return false;
  // Compares the group name OpenSSL reports for the key. It reports P-256 as "prime256v1",
  // although generate_key_pair() asks for it as "P-256".
  auto curve_is = [&](const char* want) {
    char name[64] = {};
    std::size_t len = 0;
    return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) == 1 &&
           std::string(name, len) == want;
  };
  switch (kind) {
    case KeyKind::Ed25519: return EVP_PKEY_is_a(key, "ED25519") == 1;
    case KeyKind::EcdsaP256Sha256: return EVP_PKEY_is_a(key, "EC") == 1 && curve_is("prime256v1");
    case KeyKind::EcdsaP384Sha384: return EVP_PKEY_is_a(key, "EC") == 1 && curve_is("secp384r1");
    // An RSA key is not bound to a digest, so one key supports all four RSA kinds.
    case KeyKind::RsaPkcs1Sha1:
    case KeyKind::RsaPkcs1Sha256:
    case KeyKind::RsaPkcs1Sha384:
    case KeyKind::RsaPkcs1Sha512: return EVP_PKEY_is_a(key, "RSA") == 1;
  }
  return false;
}

base::Result<base::Bytes> KeyPair::public_key_der() const {
  EVP_PKEY* key = pkey_of(*this);
  if (key == nullptr) return base::state_error("crypto: empty key pair");
  // With out null, OpenSSL allocates the encoding, which is copied into Bytes and then freed.
  unsigned char* out = nullptr;
  const int len = i2d_PUBKEY(key, &out);
  if (len <= 0) return base::internal_error("crypto: " + openssl_error_text("cannot encode public key"));
  base::Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

base::Result<base::Bytes> KeyPair::private_key_der() const {
  EVP_PKEY* key = pkey_of(*this);
  if (key == nullptr) return base::state_error("crypto: empty key pair");
  // EVP_PKEY2PKCS8() makes a separate object holding the private key, released as soon as it is
  // encoded, before the length check, so the error path does not leak it.
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) return base::internal_error("crypto: " + openssl_error_text("cannot encode private key"));
  unsigned char* out = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return base::internal_error("crypto: " + openssl_error_text("cannot encode private key"));
  base::Bytes der(out, out + len);
  // Wipes the temporary encoding before freeing it, so the private key does not linger in the
  // heap; the returned copy remains the caller's to protect.
  OPENSSL_clear_free(out, static_cast<std::size_t>(len));
  return der;
}

base::Result<KeyPair> KeyPair::from_private_key_der(base::ByteView der) {
  const unsigned char* p = der.data();
  // Detects the key type from the DER structure, so the caller need not name it.
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return base::invalid_input("crypto: " + openssl_error_text("cannot read private key"));
  return KeyPair(std::make_shared<Impl>(key));
}

namespace {

class OpenSslCryptoProvider final : public CryptoProvider {
 public:
  std::string name() const override { return "openssl"; }

  base::Result<KeyPair> generate_key_pair(KeyKind kind) override {
    // Stays null for a kind outside the enum, which then ends in the same error as a failed
    // generation.
    EVP_PKEY* key = nullptr;
    switch (kind) {
      case KeyKind::Ed25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
      case KeyKind::EcdsaP256Sha256: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
      case KeyKind::EcdsaP384Sha384: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
      case KeyKind::RsaPkcs1Sha1:
      case KeyKind::RsaPkcs1Sha256:
      case KeyKind::RsaPkcs1Sha384:
      // The key size is read from variable arguments as size_t, so a plain int 2048 would have the
      // wrong type there.
      case KeyKind::RsaPkcs1Sha512: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}); break;
    }
    if (key == nullptr) {
      return base::internal_error("crypto: " + openssl_error_text("key generation failed for " + to_string(kind)));
    }
    return KeyPair(std::make_shared<KeyPair::Impl>(key));
  }

  base::Result<base::Bytes> hash(HashAlgorithm algorithm, base::ByteView data) override {
    if (algorithm != HashAlgorithm::Sha256) {
      return base::invalid_input("unsupported hash algorithm " + std::to_string(static_cast<int>(algorithm)));
    }
    // Sized for the largest digest OpenSSL has, then cut to the length actually written, 32 bytes
    // for SHA-256.
    base::Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
      return base::internal_error(openssl_error_text("sha-256 digest failed"));
    }
    digest.resize(len);
    return digest;
  }

  // A profile counts as available exactly when profile_from_code() knows its code.
  bool supports_srtp_profile(std::uint16_t profile_code) const override {
    return srtp::profile_from_code(profile_code).has_value();
  }
};

}  // namespace

// Each call makes a new provider; as it holds no state, separate instances behave alike.
std::shared_ptr<CryptoProvider> openssl_crypto_provider() { return std::make_shared<OpenSslCryptoProvider>(); }

}  // namespace rtc::dtls
