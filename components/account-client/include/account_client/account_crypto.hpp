// The account's key material and every cryptographic step of it: fresh material at registration, the
// auth key and wrap key derived from the password with scrypt, the data key wrapped with AES-256-GCM,
// the computer list sealed under the data key, and the hex fields in which all of them travel.
//
// The service never sees the password, the wrap key, the data key or the list in clear: it checks the
// auth key and stores both salts, the wrapped data key and the sealed list. Every associated data is a
// fixed label naming the purpose and version 1 followed by the (normalised) user name, so material
// made for one user never opens for another.
//
// Pure functions of their inputs and the kernel's secure generator; reentrant, any thread. Buffers that
// hold a key (SecretKey, SecretText) are wiped before their memory is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace node {

enum class AccountCryptoErrorKind { ScryptFailed, WrapFailed, UnwrapFailed, RosterCipherFailed, BadHex };

struct AccountCryptoError {
  AccountCryptoErrorKind kind = AccountCryptoErrorKind::ScryptFailed;
  std::string detail;  // BadHex only: the label, or "<label>: expected N bytes, got M"
  // text(): "scrypt derivation failed", "AES-GCM wrap failed", "AES-GCM unwrap failed (wrong key or
  // corrupted material)", "roster encrypt/decrypt failed", "bad hex (<detail>)".
  std::string text() const;
  bool operator==(const AccountCryptoError&) const = default;
};

template <class T>
using CryptoResult = base::Result<T, AccountCryptoError>;

// secure_wipe() overwrites memory with zeros in a way the compiler cannot drop.
void secure_wipe(void* data, std::size_t size);

// A 32-byte key, wiped when destroyed or overwritten.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(base::ByteView bytes);  // bytes.size() must be 32
  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;
  ~SecretKey() { secure_wipe(bytes_.data(), bytes_.size()); }

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  std::array<std::uint8_t, 32>& bytes() { return bytes_; }
  base::ByteView view() const { return bytes_; }
  bool operator==(const SecretKey&) const = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// A text that holds a secret (the auth key in hex), wiped when destroyed.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { wipe(); }

  const std::string& str() const { return text_; }
  void wipe();

 private:
  std::string text_;
};

using Salt = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 12>;

struct KeyMaterial {
  SecretKey data_key;
  Salt auth_salt{};
  Salt wrap_salt{};
};

struct Sealed {
  base::Bytes ciphertext;  // ciphertext followed by the 16-byte tag
  Nonce nonce{};
};

// The associated-data labels (each ends in ':' which no user name contains).
inline constexpr std::string_view kDekLabel = "orvello-account-dek-v1:";
inline constexpr std::string_view kRosterLabel = "orvello-account-roster-v1:";

KeyMaterial new_key_material();

// scrypt N = 32768, r = 8, p = 1, 32 bytes, over the password's bytes exactly as given and the raw
// salt. Each call needs 32 MiB and about a tenth of a second.
CryptoResult<SecretText> derive_auth_key(std::string_view password, const Salt& auth_salt);  // 64 lower hex
CryptoResult<SecretKey> derive_wrap_key(std::string_view password, const Salt& wrap_salt);

// wrap_data_key(): 48 bytes (32 of ciphertext, 16 of tag) under a fresh nonce. The overload with a
// nonce is deterministic (for fixed vectors); a nonce must never be used twice under one key.
CryptoResult<Sealed> wrap_data_key(const SecretKey& wrap_key, const SecretKey& data_key, std::string_view username);
CryptoResult<Sealed> wrap_data_key(const SecretKey& wrap_key, const SecretKey& data_key, std::string_view username,
                                   const Nonce& nonce);
// unwrap_data_key(): UnwrapFailed for another key, user name or damaged material, and for a wrapped
// key that does not open to exactly 32 bytes.
CryptoResult<SecretKey> unwrap_data_key(const SecretKey& wrap_key, base::ByteView wrapped, const Nonce& nonce,
                                        std::string_view username);

CryptoResult<Sealed> encrypt_roster(const SecretKey& data_key, base::ByteView plaintext, std::string_view username);
CryptoResult<Sealed> encrypt_roster(const SecretKey& data_key, base::ByteView plaintext, std::string_view username,
                                    const Nonce& nonce);
CryptoResult<base::Bytes> decrypt_roster(const SecretKey& data_key, base::ByteView ciphertext, const Nonce& nonce,
                                         std::string_view username);

// decode_hex_field(): exactly expected_len bytes from hex digits of either case. BadHex with the label
// for an odd length or a non-digit, with "<label>: expected N bytes, got M" for another length.
CryptoResult<base::Bytes> decode_hex_field(std::string_view text, std::size_t expected_len, std::string_view label);

std::string hex_lower(base::ByteView bytes);

// The AES-256-GCM primitive the account and the chat inbox share: 12-byte nonce, 16-byte tag after the
// ciphertext. aes_gcm_open() fails (invalid input) when the tag does not verify.
base::Result<base::Bytes> aes_gcm_seal(base::ByteView key32, const Nonce& nonce, std::string_view aad,
                                       base::ByteView plaintext);
base::Result<base::Bytes> aes_gcm_open(base::ByteView key32, const Nonce& nonce, std::string_view aad,
                                       base::ByteView sealed);

// hmac_sha256(): the 32-byte HMAC-SHA256 of `message` under `key`; the pairing proofs use it.
std::array<std::uint8_t, 32> hmac_sha256(base::ByteView key, base::ByteView message);
// same_bytes(): a comparison whose time does not depend on where two equally long values differ.
bool same_bytes(base::ByteView a, base::ByteView b);

}  // namespace node
