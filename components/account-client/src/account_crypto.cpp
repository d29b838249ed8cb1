// Account cryptography on OpenSSL: scrypt through EVP_PBE_scrypt and AES-256-GCM through EVP_CIPHER.
#include "account_client/account_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>

#include "base/hex.hpp"
#include "base/named_mutex.hpp"
#include "base/random.hpp"

namespace node {

namespace {

// These costs shape every derived key. Changing any of them makes the same password and salt give
// different bytes, so data keys already wrapped would no longer unwrap and earlier auth keys would
// no longer match. OpenSSL also requires N to be a power of two; 32768 is 2^15.
constexpr std::uint64_t kScryptN = 32768;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
// scrypt needs 128 * r * N = 32 MiB of working memory plus a little; OpenSSL's default limit is exactly
// 32 MiB, which it refuses, so the limit is given explicitly.
constexpr std::uint64_t kScryptMaxMem = 64ull << 20;
// aes_gcm_seal appends the tag after the ciphertext and aes_gcm_open cuts it off the end, so a
// sealed text is 16 bytes longer than its plaintext: a 32-byte key becomes 48 bytes.
constexpr std::size_t kTagBytes = 16;

// Lets the unique_ptr free the context on each return path of the two GCM functions, the early
// error returns included.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// A byte buffer that is wiped when it goes out of scope (decrypted keys pass through one).
struct WipedBytes {
  base::Bytes bytes;
  // The wipe covers the buffer as it stands at destruction, so the bytes must not be grown while
  // held here: a reallocation would release the earlier copy without wiping it.
  ~WipedBytes() { secure_wipe(bytes.data(), bytes.size()); }
};

// Writes exactly 32 bytes, so out must have room for them. The password goes in with its explicit
// length and without trimming or Unicode normalisation. False means OpenSSL refused the parameters
// or could not get the memory.
bool scrypt32(std::string_view password, const Salt& salt, std::uint8_t* out) {
  return EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), kScryptN, kScryptR, kScryptP,
                        kScryptMaxMem, out, 32) == 1;
}

// GCM loses its protection if a nonce repeats under one key, so each seal that is not handed a
// nonce draws a new random one here.
Nonce fresh_nonce() {
  Nonce nonce;
  base::fill_random(nonce);
  return nonce;
}

// Builds the additional authenticated data. It is covered by the tag but not stored in the sealed
// text, so the opening side must rebuild the same bytes from the same label and user name.
std::string labelled(std::string_view label, std::string_view username) {
  std::string aad(label);
  aad.append(username);
  return aad;
}

AccountCryptoError error(AccountCryptoErrorKind kind) { return AccountCryptoError{kind, {}}; }

}  // namespace

std::string AccountCryptoError::text() const {
  switch (kind) {
    case AccountCryptoErrorKind::ScryptFailed: return "scrypt derivation failed";
    case AccountCryptoErrorKind::WrapFailed: return "AES-GCM wrap failed";
    case AccountCryptoErrorKind::UnwrapFailed: return "AES-GCM unwrap failed (wrong key or corrupted material)";
    case AccountCryptoErrorKind::RosterCipherFailed: return "roster encrypt/decrypt failed";
    case AccountCryptoErrorKind::BadHex: return "bad hex (" + detail + ")";
  }
  // Reached only when kind holds a value outside the listed cases, for example an integer cast to
  // the enum.
  return "unknown(" + std::to_string(static_cast<int>(kind)) + ")";
}

void secure_wipe(void* data, std::size_t size) {
  // OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimised away.
  // The guard lets callers pass the data() of an empty container, which may be null.
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

// Only a view of exactly the key's length is copied. Any other length leaves the key at its
// initial value and reports nothing, so callers check the size first, as unwrap_data_key does.
SecretKey::SecretKey(base::ByteView bytes) {
  if (bytes.size() == bytes_.size()) std::memcpy(bytes_.data(), bytes.data(), bytes_.size());
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  // Without this test a self-move would wipe the text before taking it.
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    // The standard leaves a moved-from string in an unspecified state; this makes the source
    // reliably empty.
    other.wipe();
  }
  return *this;
}

void SecretText::wipe() {
  // Must come before clear(), which only sets the length to zero: afterwards size() would be 0 and
  // nothing would be overwritten.
  secure_wipe(text_.data(), text_.size());
  text_.clear();
}

// The data key is random rather than derived from the password, so a new password needs only a new
// wrap of this key and not a newly encrypted roster.
KeyMaterial new_key_material() {
  KeyMaterial material;
  base::fill_random(material.data_key.bytes());
  base::fill_random(material.auth_salt);
  base::fill_random(material.wrap_salt);
  return material;
}

CryptoResult<SecretText> derive_auth_key(std::string_view password, const Salt& auth_salt) {
  SecretKey raw;
  if (!scrypt32(password, auth_salt, raw.bytes().data())) return error(AccountCryptoErrorKind::ScryptFailed);
  // The 32 bytes become 64 lower-case hex characters, the shape that the client's login accepts as
  // auth_key.
  return SecretText(hex_lower(raw.view()));
}

// Runs the same scrypt as derive_auth_key, so only the salt keeps the two keys apart: with equal
// salts the auth key would be the hex text of this wrap key.
CryptoResult<SecretKey> derive_wrap_key(std::string_view password, const Salt& wrap_salt) {
  SecretKey key;
  if (!scrypt32(password, wrap_salt, key.bytes().data())) return error(AccountCryptoErrorKind::ScryptFailed);
  return key;
}

// Returns ciphertext followed by tag. The nonce is not part of the result, so the caller has to
// keep it for opening.
base::Result<base::Bytes> aes_gcm_seal(base::ByteView key32, const Nonce& nonce, std::string_view aad,
                                       base::ByteView plaintext) {
  if (key32.size() != 32) return base::invalid_input("aes-gcm: key must be 32 bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::internal_error("aes-gcm: no cipher context");
  base::Bytes out(plaintext.size() + kTagBytes);
  int len = 0;
  int total = 0;
  const auto* aad_bytes = reinterpret_cast<const unsigned char*>(aad.data());
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. The update with a null output feeds the additional data, which must precede
  // the plaintext.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key32.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad_bytes, static_cast<int>(aad.size())) == 1;
  // An empty plaintext skips this step; total stays 0 and the result is the tag alone.
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
    total = len;
  }
  // GCM adds no padding, so this writes no bytes, but it completes the tag, which can be read only
  // afterwards.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) == 1;
  total += ok ? len : 0;
  ok = ok && static_cast<std::size_t>(total) == plaintext.size() &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + total) == 1;
  if (!ok) {
    secure_wipe(out.data(), out.size());
    return base::internal_error("aes-gcm: encryption failed");
  }
  return out;
}

base::Result<base::Bytes> aes_gcm_open(base::ByteView key32, const Nonce& nonce, std::string_view aad,
                                       base::ByteView sealed) {
  if (key32.size() != 32) return base::invalid_input("aes-gcm: key must be 32 bytes");
  // Exactly 16 bytes is valid and opens to an empty plaintext. Below that, the unsigned
  // subtraction for body would wrap round to a huge size.
  if (sealed.size() < kTagBytes) return base::invalid_input("aes-gcm: sealed text shorter than its tag");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::internal_error("aes-gcm: no cipher context");
  const std::size_t body = sealed.size() - kTagBytes;
  base::Bytes out(body);
  std::array<std::uint8_t, kTagBytes> tag;
  std::memcpy(tag.data(), sealed.data() + body, kTagBytes);
  int len = 0;
  int total = 0;
  const auto* aad_bytes = reinterpret_cast<const unsigned char*>(aad.data());
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key32.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad_bytes, static_cast<int>(aad.size())) == 1;
  if (ok && body > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) == 1;
    total = len;
  }
  // The update above has already produced plaintext, but only the final call compares the tag, so
  // out must not be used before it succeeds.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) == 1;
  if (!ok) {
    // Nothing of an unauthenticated plaintext leaves this function.
    secure_wipe(out.data(), out.size());
    return base::invalid_input("aes-gcm: authentication failed");
  }
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(base::ByteView key, base::ByteView message) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // HMAC with SHA-256 over memory fails only when OpenSSL itself is broken.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &len) ==
          nullptr ||
      len != out.size()) {
    base::broken_invariant("hmac-sha256");
  }
  return out;
}

bool same_bytes(base::ByteView a, base::ByteView b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ; only a difference in length ends
  // the comparison early.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

CryptoResult<Sealed> wrap_data_key(const SecretKey& wrap_key, const SecretKey& data_key, std::string_view username) {
  return wrap_data_key(wrap_key, data_key, username, fresh_nonce());
}

CryptoResult<Sealed> wrap_data_key(const SecretKey& wrap_key, const SecretKey& data_key, std::string_view username,
                                   const Nonce& nonce) {
  auto sealed = aes_gcm_seal(wrap_key.view(), nonce, labelled(kDekLabel, username), data_key.view());
  if (!sealed.ok()) return error(AccountCryptoErrorKind::WrapFailed);
  return Sealed{std::move(sealed).value(), nonce};
}

CryptoResult<SecretKey> unwrap_data_key(const SecretKey& wrap_key, base::ByteView wrapped, const Nonce& nonce,
                                        std::string_view username) {
  auto opened = aes_gcm_open(wrap_key.view(), nonce, labelled(kDekLabel, username), wrapped);
  if (!opened.ok()) return error(AccountCryptoErrorKind::UnwrapFailed);
  WipedBytes plain{std::move(opened).value()};
  // SecretKey would ignore a wrong length without an error, so it is turned into a failure here.
  if (plain.bytes.size() != 32) return error(AccountCryptoErrorKind::UnwrapFailed);
  return SecretKey(plain.bytes);
}

CryptoResult<Sealed> encrypt_roster(const SecretKey& data_key, base::ByteView plaintext, std::string_view username) {
  return encrypt_roster(data_key, plaintext, username, fresh_nonce());
}

// Same construction as wrap_data_key but with another label, so neither kind of sealed text opens
// as the other even under the same key. A caller passing its own nonce must not reuse it with this
// data key.
CryptoResult<Sealed> encrypt_roster(const SecretKey& data_key, base::ByteView plaintext, std::string_view username,
                                    const Nonce& nonce) {
  auto sealed = aes_gcm_seal(data_key.view(), nonce, labelled(kRosterLabel, username), plaintext);
  if (!sealed.ok()) return error(AccountCryptoErrorKind::RosterCipherFailed);
  return Sealed{std::move(sealed).value(), nonce};
}

CryptoResult<base::Bytes> decrypt_roster(const SecretKey& data_key, base::ByteView ciphertext, const Nonce& nonce,
                                         std::string_view username) {
  auto opened = aes_gcm_open(data_key.view(), nonce, labelled(kRosterLabel, username), ciphertext);
  if (!opened.ok()) return error(AccountCryptoErrorKind::RosterCipherFailed);
  return std::move(opened).value();
}

// expected_len counts decoded bytes, not digits: "abcd" with 3 expected fails with "expected 3
// bytes, got 2". The error carries the label and the sizes but not the text itself, which may be
// key material.
CryptoResult<base::Bytes> decode_hex_field(std::string_view text, std::size_t expected_len, std::string_view label) {
  const auto bad = [&](std::string detail) { return AccountCryptoError{AccountCryptoErrorKind::BadHex, std::move(detail)}; };
  auto bytes = base::from_hex(text);  // refuses an odd length and any non-digit
  if (!bytes.ok()) return bad(std::string(label));
  if (bytes->size() != expected_len) {
    return bad(std::string(label) + ": expected " + std::to_string(expected_len) + " bytes, got " +
               std::to_string(bytes->size()));
  }
  return std::move(bytes).value();
}

std::string hex_lower(base::ByteView bytes) { return base::to_hex(bytes); }

}  // namespace node
