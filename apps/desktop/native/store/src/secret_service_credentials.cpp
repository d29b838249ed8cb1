// The credential store over libsecret. The only translation unit that includes libsecret.
#include <libsecret/secret.h>

#include <cstdio>

#include "jsonio/utf8.hpp"
#include "store/credential_store.hpp"

namespace store {
namespace {

// The static is built once, on the first call, so the returned pointer stays valid for the life of
// the process. The entry with a null name ends the attribute list. Both attributes take part in
// every lookup, so one key may exist once per kind.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "space.kestrum.orvello.Credential",
      SECRET_SCHEMA_NONE,
      {{"kind", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Gives the failures that libsecret does not report itself the same form as its own. An unusable
// key in save, for example, yields "secret service store: the key is not a usable text (code 1)".
std::string describe(std::string_view message, unsigned code) {
  return std::string(message) + " (code " + std::to_string(code) + ")";
}

// The error must not be null. The caller still owns it and frees it afterwards, which is why the
// text is built before g_error_free.
std::string describe(const GError* error) {
  return describe(error->message ? error->message : "", static_cast<unsigned>(error->code));
}

// Keys become D-Bus string attributes: they must be UTF-8 and hold no NUL, or two keys could meet.
bool usable_key(std::string_view key) { return utf8::valid(key) && key.find('\0') == std::string_view::npos; }

// The default collection's state: fine, locked, or absent. Asking never prompts.
enum class Keyring { Ready, Locked, Absent };

// Connects to the service, resolves the default alias and reads the lock flag. Each failure
// becomes an io_error that starts with the caller's prefix, so the message names the operation
// that asked.
base::Result<Keyring> default_keyring(std::string_view prefix) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    std::string text = std::string(prefix) + describe(error);
    g_error_free(error);
    return base::io_error(std::move(text));
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  // The error is tested rather than the pointer, because a null collection without an error is a
  // proper answer: no collection has the default alias.
  if (error) {
    std::string text = std::string(prefix) + describe(error);
    g_error_free(error);
    return base::io_error(std::move(text));
  }
  if (!collection) return Keyring::Absent;
  // The flag must be read before the unref, which may free the collection.
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  return locked ? Keyring::Locked : Keyring::Ready;
}

// Turns the two unusable states into a state_error, while a failed query passes through as the
// io_error from default_keyring. A locked keyring reads "the keyring is locked (code 2)" after the
// prefix.
base::Status require_ready(std::string_view prefix) {
  ORV_ASSIGN_OR_RETURN(const Keyring state, default_keyring(prefix));
  switch (state) {
    case Keyring::Ready: return {};
    case Keyring::Locked:
      return base::state_error(std::string(prefix) + describe("the keyring is locked", SECRET_ERROR_IS_LOCKED));
    case Keyring::Absent:
      return base::state_error(std::string(prefix) + describe("no default keyring", SECRET_ERROR_NO_SUCH_OBJECT));
  }
  return {};
}

// Holds only the kind. Each operation checks the key first, then the keyring state, and only then
// touches entries, so a bad key is settled without any D-Bus traffic.
class SecretServiceStore final : public SessionStore {
 public:
  explicit SecretServiceStore(CredentialKind kind) : kind_(kind) {}

  base::Status save(std::string_view key, std::string_view secret) override {
    constexpr std::string_view prefix = "secret service store: ";
    if (!usable_key(key)) return base::invalid_input(std::string(prefix) + describe("the key is not a usable text", 1));
    ORV_TRY(require_ready(prefix));
    // A string_view need not end in NUL, and the C call reads the key up to one. The copy adds the
    // terminator, and usable_key has ruled out an earlier NUL that would cut the key short.
    const std::string k(key);
    const std::string label = std::string("Orvello/") + to_string(kind_) + "/" + k;
    // The explicit length lets a secret contain zero bytes. The value holds its own copy of the
    // bytes.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    // An entry with the same kind and key is updated, not doubled. The label is only for display
    // in keyring tools; lookups go by the attributes. The last nullptr ends the attribute list.
    const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                          nullptr, &error, "kind", to_string(kind_), "key", k.c_str(),
                                                          nullptr);
    // Released before the result is checked, so success and failure both free it.
    secret_value_unref(value);
    if (!ok) {
      std::string text = std::string(prefix) + (error ? describe(error) : describe("the keyring refused the entry", 0));
      if (error) g_error_free(error);
      return base::io_error(std::move(text));
    }
    return {};
  }

  base::Result<std::optional<std::string>> load(std::string_view key) override {
    constexpr std::string_view prefix = "secret service lookup: ";
    if (!usable_key(key)) return std::optional<std::string>{};  // no such key can have been stored
    // A locked keyring hides its entries: say so instead of answering "no entry".
    ORV_TRY(require_ready(prefix));
    const std::string k(key);
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(schema(), nullptr, &error, "kind", to_string(kind_), "key", k.c_str(), nullptr);
    if (error) {
      std::string text = std::string(prefix) + describe(error);
      g_error_free(error);
      if (value) secret_value_unref(value);
      return base::io_error(std::move(text));
    }
    // Null without an error means that no entry matched, which is an empty optional and not a
    // failure.
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // The data pointer belongs to the value, so the bytes are copied out before the unref.
    std::string bytes(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    // If decode_secret refuses the bytes, its error goes to the caller and the entry stays in the
    // keyring.
    ORV_ASSIGN_OR_RETURN(std::string secret, decode_secret(std::move(bytes)));
    return std::optional<std::string>(std::move(secret));
  }

  base::Status remove(std::string_view key) override {
    constexpr std::string_view prefix = "secret service clear: ";
    // save refuses such a key, so there is nothing to delete and the call succeeds.
    if (!usable_key(key)) return {};
    ORV_TRY(require_ready(prefix));
    const std::string k(key);
    GError* error = nullptr;
    // FALSE without an error means there was nothing to delete, which is fine.
    secret_password_clear_sync(schema(), nullptr, &error, "kind", to_string(kind_), "key", k.c_str(), nullptr);
    if (error) {
      std::string text = std::string(prefix) + describe(error);
      g_error_free(error);
      return base::io_error(std::move(text));
    }
    return {};
  }

 private:
  CredentialKind kind_;
};

}  // namespace

// Each call makes a new object without contacting the service. Stores of the same kind see the
// same entries, since all state lives in the keyring.
std::unique_ptr<SessionStore> SecretServiceCredentials::store(CredentialKind kind) {
  return std::make_unique<SecretServiceStore>(kind);
}

}  // namespace store
