// The credential store: text secrets kept outside the application's files, in the user's Secret
// Service keyring (libsecret), one entry per (kind, key).
//
// Kinds keep the key spaces apart: an account named "agent-api-key" or "pairing-x" can never read,
// overwrite or delete the assistant's key or a pairing secret. The keys themselves are the callers'
// texts, unchanged ("alice", "agent-api-key", "pairing-<code>"); nothing is trimmed, cached or retried.
//
// Errors: "secret service store: {desc}", "secret service lookup: {desc}", "secret service clear:
// {desc}" (after the libsecret call that failed), and "credential blob is not UTF-8: {fault}" for an
// entry whose bytes are not UTF-8 (the entry stays). desc is the keyring's message followed by its
// error code as " (code N)". A locked keyring is an error ("the keyring is
// locked"), never mistaken for a missing entry, and no operation waits on an unlock prompt.
//
// Every operation may be called from any thread; each talks to the keyring daemon over D-Bus, so keep
// them off the window's thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace store {

enum class CredentialKind { AccountSession, PairingSecret, AgentApiKey };

// to_string() is the kind's name in the keyring: "account-session", "pairing-secret", "agent-api-key".
const char* to_string(CredentialKind kind);

// The three operations on one kind of secret, held as an object so that a second implementation (the
// in-memory one below) can stand in for the keyring.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // save() creates the entry or replaces an existing one; on failure an older entry stays as it was.
  virtual base::Status save(std::string_view key, std::string_view secret) = 0;
  // load() gives the secret, or nothing when there is no entry.
  virtual base::Result<std::optional<std::string>> load(std::string_view key) = 0;
  // remove() succeeds also when there was no entry.
  virtual base::Status remove(std::string_view key) = 0;
};

// Hands out the store of each kind.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  virtual std::unique_ptr<SessionStore> store(CredentialKind kind) = 0;
};

// The user's keyring through libsecret (schema "space.kestrum.orvello.Credential", attributes
// "kind" and "key", entries labelled "Orvello/<kind>/<key>" in the default collection).
class SecretServiceCredentials final : public CredentialProvider {
 public:
  std::unique_ptr<SessionStore> store(CredentialKind kind) override;
};

// An in-memory keyring for tests, with a way to plant raw bytes and to make operations fail.
class MemoryCredentials final : public CredentialProvider {
 public:
  std::unique_ptr<SessionStore> store(CredentialKind kind) override;

  // put_raw() stores bytes as they are (for entries that are not UTF-8).
  void put_raw(CredentialKind kind, std::string key, std::string bytes);
  std::optional<std::string> peek(CredentialKind kind, std::string_view key) const;
  std::size_t size() const;
  // fail_all() makes every later operation fail with "<op prefix>: {text}"; empty text heals.
  void fail_all(std::string text);
  // Counts of the operations performed, for tests that check how often the keyring is asked.
  std::size_t loads() const;
  std::size_t saves() const;

 private:
  class Store;
  mutable std::mutex mutex_;
  std::map<std::pair<CredentialKind, std::string>, std::string> entries_;  // guarded by mutex_
  std::string failure_;                                                     // guarded by mutex_
  std::size_t loads_ = 0;                                                   // guarded by mutex_
  std::size_t saves_ = 0;                                                   // guarded by mutex_
};

// decode_secret() turns stored bytes into the secret text, or "credential blob is not UTF-8: ...".
base::Result<std::string> decode_secret(std::string bytes);

}  // namespace store
