// The keyring-backed credential store against a real Secret Service (gnome-keyring in a private D-Bus
// session, started by run_with_keyring.sh).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <string>

#include "store/credential_store.hpp"

namespace store {
namespace {

// Puts the stores for three kinds of credential through save, load and remove against a live
// keyring. The fixture is built anew for each test, but saved entries outlive it, so the tests
// stay apart by using different keys. The stores come after keyring_ because members are
// initialised in declaration order and each store is made from it. A load has three outcomes that
// must not be mixed up: an error, success without a value, and success with text that may be
// empty.
class Keyring : public ::testing::Test {
 protected:
  SecretServiceCredentials keyring_;
  std::unique_ptr<SessionStore> sessions_ = keyring_.store(CredentialKind::AccountSession);
  std::unique_ptr<SessionStore> api_ = keyring_.store(CredentialKind::AgentApiKey);
  std::unique_ptr<SessionStore> pairings_ = keyring_.store(CredentialKind::PairingSecret);
};

TEST_F(Keyring, MissingEntriesAreNoErrors) {
  auto got = sessions_->load("never-saved");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(sessions_->remove("never-saved").ok());
}

TEST_F(Keyring, SavingTwiceKeepsTheSecondAndTextComesBackByteForByte) {
  const std::string secret = "s3cret-\xc3\xbc-\xf0\x9f\x94\x91 with spaces";
  ASSERT_TRUE(sessions_->save("alice", "first").ok());
  ASSERT_TRUE(sessions_->save("alice", secret).ok());
  auto got = sessions_->load("alice");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->value_or(""), secret);
  ASSERT_TRUE(sessions_->save("pairing-\xe2\x9c\x93 spaced/slash", "").ok());
  // The fallback "missing" tells an entry holding an empty string from no entry at all; with "" as
  // the fallback both would pass.
  EXPECT_EQ(sessions_->load("pairing-\xe2\x9c\x93 spaced/slash")->value_or("missing"), "");
  ASSERT_TRUE(sessions_->remove("alice").ok());
  EXPECT_FALSE(sessions_->load("alice")->has_value());
}

TEST_F(Keyring, KindsAndKeysAreIndependentEntries) {
  ASSERT_TRUE(api_->save("agent-api-key", "sk-live").ok());
  // The same key under two kinds: removing the session's entry below must leave the API key's
  // value as it was.
  ASSERT_TRUE(sessions_->save("agent-api-key", "a user's session token").ok());
  ASSERT_TRUE(pairings_->save("pairing-abc", std::string(64, 'f')).ok());
  ASSERT_TRUE(sessions_->remove("agent-api-key").ok());
  EXPECT_EQ(api_->load("agent-api-key")->value_or(""), "sk-live");
  EXPECT_EQ(pairings_->load("pairing-abc")->value_or(""), std::string(64, 'f'));
  EXPECT_FALSE(sessions_->load("agent-api-key")->has_value());
  EXPECT_FALSE(sessions_->load("pairing-abc")->has_value());
}

TEST_F(Keyring, StoredBytesThatAreNotUtf8AreRefusedAndKept) {
  // Another program may have written any bytes; NUL bytes must not cut the value short either.
  ASSERT_TRUE(sessions_->save("raw", std::string("ok\0ok", 5)).ok());
  // The length is given because a string built from the bare literal would end at the NUL, as
  // "ok".
  EXPECT_EQ(sessions_->load("raw")->value_or(""), std::string("ok\0ok", 5));
  // Saving takes these bytes, and it is the load that refuses them. The NUL at index 0 is valid
  // UTF-8; 0xff at index 1 can never start a sequence, which gives the index in the message.
  ASSERT_TRUE(sessions_->save("raw", std::string("\x00\xff\xc3\x28", 4)).ok());
  auto bad = sessions_->load("raw");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "credential blob is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
  ASSERT_FALSE(sessions_->load("raw").ok());  // still there
  // Removing needs no readable value, so an entry that cannot be loaded can still be cleared.
  ASSERT_TRUE(sessions_->remove("raw").ok());
}

// Locks the default collection the way the desktop does. Unlocking it again would need a prompt, so
// the test that locks runs in a keyring session of its own (see CMakeLists.txt).
bool set_locked(bool locked) {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (!service) return false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  const gint changed = locked ? secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr)
                              : secret_service_unlock_sync(service, objects, nullptr, nullptr, nullptr);
  // This frees the list's nodes only; the reference to the collection is dropped separately.
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  // Both calls return how many objects they changed, and the list holds one.
  return changed == 1;
}

TEST_F(Keyring, ALockedKeyringIsAnErrorNotAMissingEntry) {
  // The entry has to exist before the lock, so that an empty result from the load would be plainly
  // wrong.
  ASSERT_TRUE(sessions_->save("carol", "token").ok());
  ASSERT_TRUE(set_locked(true));
  auto got = sessions_->load("carol");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "secret service lookup: the keyring is locked (code 2)");
  EXPECT_EQ(sessions_->save("carol", "other").error().message, "secret service store: the keyring is locked (code 2)");
  EXPECT_EQ(sessions_->remove("carol").error().message, "secret service clear: the keyring is locked (code 2)");
}

}  // namespace
}  // namespace store
