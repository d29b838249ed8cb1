// Key pairs and the crypto provider (hashing, key generation, SRTP cipher availability) over
// OpenSSL 3. The provider is shared between the certificate code, the DTLS endpoint and the peer
// connection; its calls are thread-safe and do not block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace rtc::dtls {

// Key and signature kinds, named as the provider reports them.
enum class KeyKind {
  Ed25519 = 0,
  EcdsaP256Sha256 = 1,
  EcdsaP384Sha384 = 2,
  RsaPkcs1Sha1 = 3,
  RsaPkcs1Sha256 = 4,
  RsaPkcs1Sha384 = 5,
  RsaPkcs1Sha512 = 6,
};

// to_string(): "Ed25519", "EcdsaP256Sha256", ... or "unknown(<n>)".
std::string to_string(KeyKind kind);

enum class HashAlgorithm {
  Sha256 = 1,
};

// A private key with its public half. Copies share one key (a shared handle); the key is freed
// with the last copy.
class KeyPair {
 public:
  KeyPair();
  ~KeyPair();
  KeyPair(const KeyPair&);
  KeyPair& operator=(const KeyPair&);

  bool valid() const;
  // supports() tells whether this key can sign with `kind` (the key type and curve match).
  bool supports(KeyKind kind) const;
  // public_key_der() is the DER SubjectPublicKeyInfo.
  base::Result<base::Bytes> public_key_der() const;
  // private_key_der() is the PKCS#8 DER of the private key; treat it as a secret.
  base::Result<base::Bytes> private_key_der() const;
  // from_private_key_der() reads a PKCS#8 (or traditional) DER private key.
  static base::Result<KeyPair> from_private_key_der(base::ByteView der);

  struct Impl;
  const Impl* impl() const { return impl_.get(); }
  explicit KeyPair(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

class CryptoProvider {
 public:
  virtual ~CryptoProvider() = default;
  // name() identifies the provider in error texts ("openssl").
  virtual std::string name() const = 0;
  // generate_key_pair() makes a fresh key of `kind` (RSA keys are 2048 bits).
  virtual base::Result<KeyPair> generate_key_pair(KeyKind kind) = 0;
  // hash() digests bytes; errors carry the provider's text.
  virtual base::Result<base::Bytes> hash(HashAlgorithm algorithm, base::ByteView data) = 0;
  // supports_srtp_profile() tells whether the SRTP cipher of a use_srtp profile code can be built.
  virtual bool supports_srtp_profile(std::uint16_t profile_code) const = 0;
};

// openssl_crypto_provider() is the provider over OpenSSL and libsrtp2.
std::shared_ptr<CryptoProvider> openssl_crypto_provider();

}  // namespace rtc::dtls
