/*
 * Keeps secrets in a map indexed by kind and key, reached through small per-kind objects. All of
 * these share the provider's map, failure text and counters under its mutex, so what one saves
 * another of the same kind can load. The names of the kinds and the UTF-8 check on stored bytes
 * are defined here as well.
 */
#include "jsonio/utf8.hpp"
#include "store/credential_store.hpp"

namespace store {

const char* to_string(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::AccountSession: return "account-session";
    case CredentialKind::PairingSecret: return "pairing-secret";
    case CredentialKind::AgentApiKey: return "agent-api-key";
  }
  return "unknown";
}

// Faulty bytes are refused as a whole, never repaired or cut short.
base::Result<std::string> decode_secret(std::string bytes) {
  if (const auto fault = utf8::first_fault(bytes)) {
    return base::invalid_input("credential blob is not UTF-8: " + utf8::describe(*fault));
  }
  return bytes;
}

// Holds only a reference to the provider, which must therefore outlive every store it hands out.
class MemoryCredentials::Store final : public SessionStore {
 public:
  Store(MemoryCredentials& owner, CredentialKind kind) : owner_(owner), kind_(kind) {}

  base::Status save(std::string_view key, std::string_view secret) override {
    std::lock_guard lock(owner_.mutex_);
    // Counted before the failure test, so refused attempts count as well.
    ++owner_.saves_;
    if (!owner_.failure_.empty()) return base::io_error("secret service store: " + owner_.failure_);
    owner_.entries_[{kind_, std::string(key)}] = std::string(secret);
    return {};
  }

  base::Result<std::optional<std::string>> load(std::string_view key) override {
    // The bytes are copied out under the lock and decoded after it is released.
    std::string bytes;
    {
      std::lock_guard lock(owner_.mutex_);
      ++owner_.loads_;
      if (!owner_.failure_.empty()) return base::io_error("secret service lookup: " + owner_.failure_);
      const auto it = owner_.entries_.find({kind_, std::string(key)});
      // A missing entry is a success with an empty optional, which callers can tell from a
      // failure.
      if (it == owner_.entries_.end()) return std::optional<std::string>{};
      bytes = it->second;
    }
    ORV_ASSIGN_OR_RETURN(std::string secret, decode_secret(std::move(bytes)));
    return std::optional<std::string>(std::move(secret));
  }

  base::Status remove(std::string_view key) override {
    std::lock_guard lock(owner_.mutex_);
    if (!owner_.failure_.empty()) return base::io_error("secret service clear: " + owner_.failure_);
    owner_.entries_.erase({kind_, std::string(key)});
    return {};
  }

 private:
  MemoryCredentials& owner_;
  CredentialKind kind_;
};

std::unique_ptr<SessionStore> MemoryCredentials::store(CredentialKind kind) { return std::make_unique<Store>(*this, kind); }

// Bypasses both the failure text and the counters, so entries can be planted while operations are
// set to fail.
void MemoryCredentials::put_raw(CredentialKind kind, std::string key, std::string bytes) {
  std::lock_guard lock(mutex_);
  entries_[{kind, std::move(key)}] = std::move(bytes);
}

// Returns the raw bytes without decoding them, and does not count as a load.
std::optional<std::string> MemoryCredentials::peek(CredentialKind kind, std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find({kind, std::string(key)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryCredentials::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void MemoryCredentials::fail_all(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::size_t MemoryCredentials::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

std::size_t MemoryCredentials::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

}  // namespace store
