/*
 * Checks the in-memory credential store: that kinds do not share keys, that bytes which are not
 * UTF-8 are refused, and that forced failures carry the usual prefix.
 */
#include "store/credential_store.hpp"

#include <gtest/gtest.h>

namespace store {
namespace {

TEST(MemoryCredentials, KindsAreSeparateKeySpaces) {
  MemoryCredentials ring;
  auto sessions = ring.store(CredentialKind::AccountSession);
  auto api = ring.store(CredentialKind::AgentApiKey);
  ASSERT_TRUE(api->save("agent-api-key", "sk-1").ok());
  // A user named like the API key's entry touches only its own kind.
  ASSERT_TRUE(sessions->save("agent-api-key", "session-token").ok());
  // Removing the session must leave the API key's entry of the same name alone.
  ASSERT_TRUE(sessions->remove("agent-api-key").ok());
  EXPECT_EQ(api->load("agent-api-key")->value_or(""), "sk-1");
  EXPECT_FALSE(sessions->load("agent-api-key")->has_value());
}

TEST(MemoryCredentials, BytesThatAreNotUtf8AreRefusedAndKept) {
  MemoryCredentials ring;
  // The length is given because the literal starts with a NUL. Zero is valid UTF-8, so the error
  // points at index 1, the 0xff.
  ring.put_raw(CredentialKind::AccountSession, "bob", std::string("\x00\xff", 2));
  auto got = ring.store(CredentialKind::AccountSession)->load("bob");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "credential blob is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
  // The refused load must not delete the entry.
  EXPECT_TRUE(ring.peek(CredentialKind::AccountSession, "bob").has_value());
  ring.fail_all("Permission denied (code 13)");
  EXPECT_EQ(ring.store(CredentialKind::AccountSession)->save("bob", "x").error().message,
            "secret service store: Permission denied (code 13)");
}

}  // namespace
}  // namespace store
