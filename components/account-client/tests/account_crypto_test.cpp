/*
 * Pins the account cryptography to fixed outputs and checks what it must refuse. Keys, salts and
 * nonces are built from counting or zero bytes, so the sealed texts are reproducible through the
 * overloads that take a nonce. The tests go from scrypt and the bare GCM functions up to the data
 * key wrap and the roster, where each sealed text is opened again and then tried with something
 * changed. The overloads that draw their own nonce have no fixed output, so two of their results
 * are compared with each other instead.
 */
#include "account_client/account_crypto.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "base/hex.hpp"

namespace node {
namespace {

// Fills the array with first, first + 1 and so on: key_from(0x20) holds 0x20 to 0x3f.
template <class A>
A iota_array(std::uint8_t first) {
  A a{};
  std::iota(a.begin(), a.end(), first);
  return a;
}

SecretKey key_from(std::uint8_t first) { return SecretKey(iota_array<std::array<std::uint8_t, 32>>(first)); }

std::string str_of(const base::Bytes& b) { return std::string(b.begin(), b.end()); }
base::Bytes bytes_of(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Independent vectors (Python hashlib / the openssl CLI): the account parameters, exact password bytes,
// no normalisation. Each derivation costs 32 MiB and a tenth of a second, so only four run.
TEST(AccountCrypto, ScryptVectorsUseThePasswordBytesAsGiven) {
  const Salt zero{};
  auto auth = derive_auth_key("password", zero);
  ASSERT_TRUE(auth.ok()) << auth.error().text();
  EXPECT_EQ(auth->str(), "821c384a3f232a4d41f4c68ed40aeb5b8a16bea836d2aa3c697400ed28a2c382");

  const Salt counting = iota_array<Salt>(0);
  const std::string nfc = str_of(*base::from_hex("70c3a4737377c3b67264"));  // "pässwörd", composed
  auto wrap = derive_wrap_key(nfc, counting);
  ASSERT_TRUE(wrap.ok());
  EXPECT_EQ(hex_lower(wrap->view()), "b676e316c6a8587ea67c17a0b9566a47dad8d221a2f8e37edfcd3549648266cf");

  // Same salt as above with one leading space added; a different result proves that the password
  // is not trimmed.
  auto spaced = derive_auth_key(" " + nfc, counting);
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->str(), "411947df2099f6dc19eb8a9d126005d9b6efe3a2bdcb21e0fe5e116784040065");

  // Looks the same on screen but is 12 bytes long instead of 10. With the salt unchanged, the
  // different key comes from the bytes alone.
  const std::string decomposed = str_of(*base::from_hex("7061cc887373776fcc887264"));  // "pässwörd", decomposed
  auto other = derive_wrap_key(decomposed, counting);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(hex_lower(other->view()), "8adada0ae36e3ea36ee86f13bb78be6330c8e4e362776d38c37ecf04f5449d68");
}

TEST(AccountCrypto, GcmPrimitiveAndChatEnvelopeVectors) {
  const std::array<std::uint8_t, 32> zero_key{};
  const Nonce zero_nonce{};
  // With no plaintext the output is just the 16-byte tag.
  EXPECT_EQ(hex_lower(*aes_gcm_seal(zero_key, zero_nonce, "", {})), "530f8afbc74536b9a963b4f1c4cb738b");
  const base::Bytes sixteen(16, 0);
  EXPECT_EQ(hex_lower(*aes_gcm_seal(zero_key, zero_nonce, "", sixteen)),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  const SecretKey key = key_from(0);
  const Nonce nonce = iota_array<Nonce>(0);
  const std::string aad = "1|0123456789abcdef|fedcba9876543210|1700000000000";
  auto sealed = aes_gcm_seal(key.view(), nonce, aad, bytes_of("hello"));
  EXPECT_EQ(hex_lower(*sealed), "2f67ba77aa81994d6634e497d562e601efa79e5d59");
  // Only one digit of the additional data differs from the call above. The first five bytes, the
  // encrypted "hello", stay 2f67ba77aa, and the tag after them changes.
  EXPECT_EQ(hex_lower(*aes_gcm_seal(key.view(), nonce, "1|0123456789abcdef|fedcba9876543211|1700000000000",
                                    bytes_of("hello"))),
            "2f67ba77aaba8d7f3cec54e39e0df3f39d3c1610a5");
  EXPECT_EQ(str_of(*aes_gcm_open(key.view(), nonce, aad, *sealed)), "hello");
  EXPECT_FALSE(aes_gcm_open(key.view(), nonce, "1|0123456789abcdef|fedcba9876543211|1700000000000", *sealed).ok());
  // 15 bytes is one short of a tag and, below, 31 is one short of a key: both are refused before
  // any decryption or encryption.
  EXPECT_FALSE(aes_gcm_open(key.view(), nonce, aad, base::Bytes(15, 0)).ok());
  EXPECT_FALSE(aes_gcm_seal(base::Bytes(31, 0), nonce, aad, {}).ok());
}

// Frozen vectors with an injected nonce (checked against Python's cryptography package), and the
// negatives: another user, a flipped tag byte.
TEST(AccountCrypto, DataKeyWrapIsBoundToTheUserName) {
  // Wrap key, data key and nonce start at 0x20, 0x40 and 0x60, so their bytes do not overlap and
  // swapped arguments would change the frozen output.
  const SecretKey wrap_key = key_from(0x20);
  const SecretKey data_key = key_from(0x40);
  const Nonce nonce = iota_array<Nonce>(0x60);
  auto wrapped = wrap_data_key(wrap_key, data_key, "alice", nonce);
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(hex_lower(wrapped->ciphertext),
            "a2d5efe8b7953d12b10d2df759073d362256c95115580e9e53fee333d38ced62d579f7b072f54d7477967df6725e8399");
  auto back = unwrap_data_key(wrap_key, wrapped->ciphertext, nonce, "alice");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, data_key);

  const auto unwrap_failed = AccountCryptoError{AccountCryptoErrorKind::UnwrapFailed, {}};
  auto other_user = unwrap_data_key(wrap_key, wrapped->ciphertext, nonce, "bob");
  ASSERT_FALSE(other_user.ok());
  EXPECT_EQ(other_user.error(), unwrap_failed);
  EXPECT_EQ(other_user.error().text(), "AES-GCM unwrap failed (wrong key or corrupted material)");
  base::Bytes flipped = wrapped->ciphertext;
  // The last byte belongs to the tag, so the encrypted key itself is intact and the refusal comes
  // from the tag comparison.
  flipped.back() ^= 1;
  EXPECT_FALSE(unwrap_data_key(wrap_key, flipped, nonce, "alice").ok());
  EXPECT_FALSE(unwrap_data_key(key_from(0x21), wrapped->ciphertext, nonce, "alice").ok());

  // A fresh wrap draws its own nonce.
  auto a = wrap_data_key(wrap_key, data_key, "alice");
  auto b = wrap_data_key(wrap_key, data_key, "alice");
  EXPECT_NE(a->nonce, b->nonce);
  // 32 bytes of key plus 16 of tag.
  EXPECT_EQ(a->ciphertext.size(), 48u);
}

TEST(AccountCrypto, RosterSealIsBoundToTheUserName) {
  const SecretKey data_key = key_from(0x40);
  const Nonce nonce = iota_array<Nonce>(0x60);
  const base::Bytes plain = bytes_of(R"({"v":1,"computers":[]})");
  // The plaintext has 22 bytes, so the sealed text below has 38.
  auto sealed = encrypt_roster(data_key, plain, "alice", nonce);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(hex_lower(sealed->ciphertext),
            "d70a7f273da5bc846aee144670f239797c0ed44a4a43006f81d3fc4e8ce6cf93fd92e417736a");
  EXPECT_EQ(*decrypt_roster(data_key, sealed->ciphertext, nonce, "alice"), plain);
  auto other = decrypt_roster(data_key, sealed->ciphertext, nonce, "bob");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), "roster encrypt/decrypt failed");
  // The two labels differ: a wrapped key never opens as a roster.
  auto as_dek = unwrap_data_key(data_key, sealed->ciphertext, nonce, "alice");
  // Key, nonce and user name are those of the seal, and the failed tag check is reported like any
  // other unwrap failure.
  EXPECT_FALSE(as_dek.ok());

  auto first = encrypt_roster(data_key, plain, "alice");
  auto second = encrypt_roster(data_key, plain, "alice");
  // Equal plaintexts under one key must not give equal sealed texts, which the fresh nonce
  // ensures.
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->ciphertext, second->ciphertext);
}

TEST(AccountCrypto, DecodeHexField) {
  struct Case {
    std::string_view text;
    std::size_t expected_len;
    std::string_view result;  // hex of the bytes, or the error text
  };
  // Upper-case digits are accepted on input, and the result is compared in lower case. An empty
  // text is valid when zero bytes are expected. Bad digits and an odd length give the label alone,
  // while a wrong size adds both counts.
  const Case cases[] = {
      {"ABCDEF", 3, "abcdef"},
      {"abc", 1, "bad hex (wrap salt)"},
      {"abcd", 3, "bad hex (wrap salt: expected 3 bytes, got 2)"},
      {"zz", 1, "bad hex (wrap salt)"},
      {"\xc3\xa4", 1, "bad hex (wrap salt)"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto decoded = decode_hex_field(c.text, c.expected_len, "wrap salt");
    EXPECT_EQ(decoded.ok() ? hex_lower(*decoded) : decoded.error().text(), c.result);
  }
}

TEST(AccountCrypto, KeyMaterialIsFreshAndBuffersWipe) {
  const KeyMaterial a = new_key_material();
  const KeyMaterial b = new_key_material();
  EXPECT_NE(a.data_key, b.data_key);
  // The auth key and the wrap key come from the same password, so equal salts would make them the
  // same key.
  EXPECT_NE(a.auth_salt, a.wrap_salt);

  SecretText text(std::string(64, 'a'));
  SecretText moved(std::move(text));
  EXPECT_EQ(moved.str(), std::string(64, 'a'));
  EXPECT_TRUE(text.str().empty());  // NOLINT: the moved-from text is defined as empty
  moved.wipe();
  // Wiping leaves an empty text, not 64 zero bytes.
  EXPECT_TRUE(moved.str().empty());
}

}  // namespace
}  // namespace node
