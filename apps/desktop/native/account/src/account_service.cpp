/*
 * Derives keys from the password, exchanges wrapped key material and the sealed computer list with
 * the service, and keeps the outcome as one session in memory. Sign-up and sign-in both pass
 * through replace_session() before they write the keyring, account.json and the list. An edit
 * changes session_ first and then goes through saved() to save_roster(), which seals the list,
 * uploads it against the last known version and writes the local copies through store_sealed(). A
 * version conflict leads to a merge by code and one more upload. session_ and secrets_ must be set
 * and cleared together, because methods test session_ and then read secrets_ unchecked.
 */
#include "account/account_service.hpp"

#include <algorithm>
#include <optional>

#include "account/roster.hpp"
#include "app_core/service_url.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "jsonio/utf8.hpp"
#include "protocol/account_messages.hpp"
#include "store/connection_code.hpp"
#include "store/store.hpp"
#include "store/text_helpers.hpp"

namespace account {

namespace {

constexpr std::string_view kNotSignedIn = "Not signed in — unlock or sign in first.";
constexpr std::string_view kUsernameRule =
    "Username must be 3–32 characters: lowercase letters, digits, dots, underscores or hyphens, starting with a "
    "letter or digit.";
// Reported when the data key does not unwrap after the service has already accepted the login, so
// the text speaks of damaged key material and not of a wrong password.
constexpr std::string_view kDamaged =
    "account key material damaged — re-register required (the saved computer list cannot be decrypted on this machine)";
constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 128;
// Upper bound on the codes sent in one presence request. With a full list of 128 computers the
// first 50 in list order are asked about and the other 78 are left out.
constexpr std::size_t kPresenceCodes = 50;

void log_line(std::string_view text) { base::diag("account: ", text); }

// Failures reported by the client become I/O errors, while failed key derivation, wrapping or hex
// decoding becomes invalid input (next function), so the two kinds stay distinct for the caller.
base::Error service_error(const node::AccountError& e) { return base::io_error(e.text()); }
base::Error crypto_error(const node::AccountCryptoError& e) { return base::invalid_input(e.text()); }
base::Error not_signed_in() { return base::state_error(std::string(kNotSignedIn)); }
base::Error list_full() {
  return base::state_error("Your computers list is full (" + std::to_string(kMaxComputers) + "). Remove one first.");
}

// Success passes through unchanged; an error gets the prefix as context, so that the caller can
// tell which of several saves in a row failed.
base::Status with_prefix(base::Status status, std::string_view prefix) {
  if (status.ok()) return status;
  return status.error().with_context(prefix);
}

// Copies at most N bytes: a shorter input leaves zeros at the end and a longer one is cut, both
// without an error. The length therefore has to be settled beforehand, which is why callers pass
// the same count (16 or 12) to decode_hex_field() first.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(const base::Bytes& bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// Keeps id, name and code and drops both times. A computer that later comes back into a list
// through import_favorites() gets the time of that import.
std::vector<store::Favorite> as_favorites(const std::vector<store::RosterEntry>& entries) {
  std::vector<store::Favorite> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(store::Favorite{e.id, e.name, e.code});
  return out;
}

// The token and the data key of the signed-in session; both wiped when it goes.
struct Secrets {
  node::SecretText token;
  node::SecretKey data_key;
};

class AccountServiceImpl final : public app_core::AccountService {
 public:
  // Members are initialized in the order of their declaration, not of this list. make_client()
  // reads options_, so options_ and base_url_ must stay declared ahead of client_. The credentials
  // pointer is dereferenced here and must not be null.
  AccountServiceImpl(std::string base_url, std::shared_ptr<store::CredentialProvider> credentials,
                     AccountServiceOptions options)
      : options_(std::move(options)), base_url_(std::move(base_url)),
        client_(make_client(base_url_)), tokens_(credentials->store(store::CredentialKind::AccountSession)) {}

  const std::optional<app_core::AccountSession>& session() const override { return session_; }
  bool token_checked() const override { return checked_; }
  void set_token_checked() override { checked_ = true; }

  // The URLs are compared as plain text, and an equal one keeps the present client. A different
  // one replaces the client at once, so calls made afterwards go to the new address.
  void set_base_url(std::string_view base_url) override {
    if (base_url == base_url_) return;
    base_url_ = std::string(base_url);
    client_ = make_client(base_url_);
  }

  void check_saved_session(store::Store& store) override;
  base::Status register_account(store::Store& store, std::string_view username, std::string_view password) override;
  base::Status login(store::Store& store, std::string_view username, std::string_view password) override;
  // Unlocking is a complete login under the saved name. It needs the service, because login() asks
  // for the salts again and does not read those in account.json. The name is copied first, since a
  // successful login saves a new account document in the store.
  base::Status unlock(store::Store& store, std::string_view password) override {
    if (!store.account()) return base::not_found("No saved account on this machine.");
    const std::string name = store.account()->username;
    return login(store, name, password);
  }
  void logout(store::Store& store) override;

  base::Result<app_core::ComputersView> add_computer(store::Store& store, std::string_view device_id,
                                                     std::string_view name, std::string_view code) override;
  base::Result<app_core::ComputersView> add_this_computer(store::Store& store, std::string_view device_id,
                                                          std::string_view display_name) override;
  base::Result<app_core::ComputersView> remove_computer(store::Store& store, std::string_view device_id,
                                                        std::string_view id) override;
  base::Result<app_core::ComputersView> rename_computer(store::Store& store, std::string_view device_id,
                                                        std::string_view id, std::string_view name) override;
  base::Result<app_core::ComputersView> sync_computers(store::Store& store, std::string_view device_id) override;
  base::Result<app_core::PresenceView> presence() override;

 private:
  // The base URL is a parameter so that the constructor and set_base_url() share this one place
  // where the injected factory takes precedence over the HTTP client.
  std::unique_ptr<node::AccountApi> make_client(std::string_view base_url) const {
    if (options_.make_client) return options_.make_client(base_url);
    return std::make_unique<node::HttpAccountClient>(base_url);
  }
  std::uint64_t now() const { return options_.now_ms ? options_.now_ms() : base::unix_time_ms(); }
  // The commands that sign in refuse a plain-http URL to another machine before they get here; the
  // token check and signing out, which run without that prologue, must not carry a token there either.
  bool url_may_carry_token() const { return app_core::check_service_url(base_url_).ok(); }

  void forget_other_account(std::string_view username);
  base::Status complete_sign_in(store::Store& store, const std::string& username, std::string_view password,
                                const node::Salt& wrap_salt, const protocol::AccountResponse::Login& reply,
                                const std::string& auth_salt_hex, const std::string& wrap_salt_hex);
  void replace_session(std::string username, std::string token, std::vector<store::RosterEntry> computers,
                       const node::SecretKey& data_key, std::uint64_t expires_ms, std::uint32_t version);
  std::optional<store::RosterDoc> load_roster_cache(const store::Store& store, const node::SecretKey& data_key,
                                                    std::string_view username) const;
  base::Status save_roster(store::Store& store);
  base::Status store_sealed(store::Store& store, const SealedRoster& sealed);
  // Reads session_ without a test, so a caller must have made sure that somebody is signed in.
  app_core::ComputersView view(std::string_view device_id) const {
    return app_core::computers_view(session_->computers, session_->version, device_id);
  }
  // The common end of each edit: upload and save, then build the view. The order matters because
  // save_roster() may change both the version and, after a conflict, the list itself.
  base::Result<app_core::ComputersView> saved(store::Store& store, std::string_view device_id) {
    ORV_TRY(save_roster(store));
    return view(device_id);
  }

  AccountServiceOptions options_;
  std::string base_url_;
  std::unique_ptr<node::AccountApi> client_;
  // Session tokens, stored under the normalized user name that check_username() returns.
  std::unique_ptr<store::SessionStore> tokens_;
  std::optional<app_core::AccountSession> session_;
  std::optional<Secrets> secrets_;  // present exactly when session_ is
  // The session's list holds changes that did not reach the service (its last upload failed).
  bool unsynced_ = false;
  // A plain flag for the caller: check_saved_session() neither reads nor sets it, so running the
  // check once depends on the caller using token_checked() and set_token_checked().
  bool checked_ = false;
};

// Expects the name as check_username() returns it. With "ann" signed in, a new login typed as
// "Ann" arrives here as "ann" and counts as the same account, so its token is left alone.
void AccountServiceImpl::forget_other_account(std::string_view username) {
  if (!session_ || session_->username == username) return;
  // Both results are ignored: the old user is signed out here whatever the service says.
  if (url_may_carry_token()) client_->logout(secrets_->token.str()).ignore_error();
  tokens_->remove(session_->username).ignore_error();
}

// data_key must not refer to the key inside secrets_, because that one is destroyed before the
// argument is copied. Callers pass a key they hold themselves. The list given here counts as
// synced until save_roster() finds otherwise.
void AccountServiceImpl::replace_session(std::string username, std::string token,
                                         std::vector<store::RosterEntry> computers, const node::SecretKey& data_key,
                                         std::uint64_t expires_ms, std::uint32_t version) {
  secrets_.reset();  // the previous data key is wiped here
  secrets_.emplace(Secrets{node::SecretText(std::move(token)), data_key});
  unsynced_ = false;
  session_ = app_core::AccountSession{std::move(username), expires_ms, std::move(computers), version};
}

// Creates the account's keys on this machine. The password yields two keys from two salts: the
// auth key is sent to prove who the user is, while the wrap key stays here and encrypts the random
// data key. The service thus receives the data key in wrapped form.
base::Status AccountServiceImpl::register_account(store::Store& store, std::string_view username_in,
                                                  std::string_view password) {
  ORV_ASSIGN_OR_RETURN(const std::string username, check_username(username_in));
  ORV_TRY(check_password(password));
  forget_other_account(username);

  const node::KeyMaterial material = node::new_key_material();
  auto auth_key = node::derive_auth_key(password, material.auth_salt);
  if (!auth_key.ok()) return crypto_error(auth_key.error());
  auto wrap_key = node::derive_wrap_key(password, material.wrap_salt);
  if (!wrap_key.ok()) return crypto_error(wrap_key.error());
  auto wrapped = node::wrap_data_key(*wrap_key, material.data_key, username);
  if (!wrapped.ok()) return crypto_error(wrapped.error());

  // The hex strings are kept in params because account.json is written from the same fields
  // further down, so the saved copy matches what the service was given.
  node::RegisterParams params{username, auth_key->str(), node::hex_lower(material.auth_salt),
                              node::hex_lower(material.wrap_salt), node::hex_lower(wrapped->ciphertext),
                              node::hex_lower(wrapped->nonce)};
  auto token = client_->register_account(params);
  // Wiped before the result is examined, so the auth key is cleared on failure as well as on
  // success.
  node::secure_wipe(params.auth_key.data(), params.auth_key.size());
  if (!token.ok()) return service_error(token.error());

  store::RosterDoc roster = roster_from_favorites(store.favorites(), now());
  // The reply to a registration is just a token, so the expiry is recorded as 0. Version 0 says
  // that the service holds no list yet, and the first upload in save_roster() goes out against it.
  replace_session(username, *token, std::move(roster.computers), material.data_key, 0, 0);
  // The token goes to the keyring first: without it account.json would name an account that the next
  // start cannot find signed in. "credential manager: " is the prefix the page words keyring failures by.
  ORV_TRY(with_prefix(tokens_->save(username, *token), "credential manager"));
  ORV_TRY(with_prefix(store.save_account(store::AccountDoc{1, username, params.auth_salt_hex, params.wrap_salt_hex,
                                                          params.wrapped_dek_hex, params.dek_nonce_hex}),
                      "save account.json"));
  // Last, because it needs the session set above. If the upload itself fails with anything but a
  // conflict, that is logged and sign-up still succeeds with the list kept locally.
  return save_roster(store);
}

// Signs in with two requests: the first fetches the account's salts, the second sends the auth key
// derived with one of them. The password itself is not sent. The other salt is handed on to
// complete_sign_in(), where it gives the wrap key.
base::Status AccountServiceImpl::login(store::Store& store, std::string_view username_in, std::string_view password) {
  ORV_ASSIGN_OR_RETURN(const std::string username, check_username(username_in));
  ORV_TRY(check_password(password));
  forget_other_account(username);

  // Has to come first: without the auth salt chosen at sign-up, the same password would give a
  // different auth key.
  auto salts = client_->login_pre(username);
  if (!salts.ok()) return service_error(salts.error());
  auto auth_salt = node::decode_hex_field(salts->auth_salt_hex, 16, "auth salt");
  if (!auth_salt.ok()) return crypto_error(auth_salt.error());
  auto wrap_salt = node::decode_hex_field(salts->wrap_salt_hex, 16, "wrap salt");
  if (!wrap_salt.ok()) return crypto_error(wrap_salt.error());
  auto auth_key = node::derive_auth_key(password, to_array<16>(*auth_salt));
  if (!auth_key.ok()) return crypto_error(auth_key.error());
  auto reply = client_->login(username, auth_key->str());
  if (!reply.ok()) return service_error(reply.error());
  return complete_sign_in(store, username, password, to_array<16>(*wrap_salt), *reply, salts->auth_salt_hex,
                          salts->wrap_salt_hex);
}

// Unwraps the data key, combines the service's list with what this machine has, and then installs
// the session and saves it. Nothing is written to the session or the store until the key and the
// service's list have both been opened.
base::Status AccountServiceImpl::complete_sign_in(store::Store& store, const std::string& username,
                                                  std::string_view password, const node::Salt& wrap_salt,
                                                  const protocol::AccountResponse::Login& reply,
                                                  const std::string& auth_salt_hex, const std::string& wrap_salt_hex) {
  auto wrap_key = node::derive_wrap_key(password, wrap_salt);
  if (!wrap_key.ok()) return crypto_error(wrap_key.error());
  auto wrapped = node::decode_hex_field(reply.wrapped_dek_hex, 48, "wrapped dek");
  if (!wrapped.ok()) return crypto_error(wrapped.error());
  auto nonce = node::decode_hex_field(reply.dek_nonce_hex, 12, "dek nonce");
  if (!nonce.ok()) return crypto_error(nonce.error());
  // The user name goes into the unwrapping just as it went into wrap_data_key() at sign-up, so it
  // must be the same normalized form.
  auto data_key = node::unwrap_data_key(*wrap_key, *wrapped, to_array<12>(*nonce), username);
  if (!data_key.ok()) return base::invalid_input(std::string(kDamaged));

  // Fetch and reconcile before anything changes.
  auto fetched = client_->roster_get(reply.session_token);
  if (!fetched.ok()) return service_error(fetched.error());
  const SealedRoster service_sealed{fetched->ciphertext_hex, fetched->nonce_hex, fetched->version};
  // An unreadable list from the service ends the sign-in here, before anything could be uploaded
  // over it. An unreadable local cache, in contrast, is skipped on the next line.
  ORV_ASSIGN_OR_RETURN(const std::optional<store::RosterDoc> service_roster,
                       open_roster(*data_key, username, service_sealed));
  const std::optional<store::RosterDoc> cache = load_roster_cache(store, *data_key, username);
  // The service's list goes first, so it wins when both sides carry the same time for a code. A
  // local entry replaces it only with a later time: 2000 beats 1000, but 1000 does not beat 1000.
  store::RosterDoc merged = merge_rosters(service_roster ? service_roster->computers : std::vector<store::RosterEntry>{},
                                          cache ? cache->computers : std::vector<store::RosterEntry>{});
  // Brings in favorites whose code is in neither list. With A on the service and A and B among the
  // favorites, the result is A and B; it differs from the service's list and is uploaded below.
  merged = import_favorites(std::move(merged), store.favorites(), now());

  // Must precede both saves below, which take the name, list and version from session_. The
  // fetched version is what an upload has to be based on.
  replace_session(username, reply.session_token, merged.computers, *data_key, reply.expires_ms, fetched->version);
  // When the service holds no list, this test fails even if the merged one is empty, so the
  // account's first list is uploaded in every case.
  if (service_roster && *service_roster == merged) {
    // Nothing to upload: the service's sealed copy becomes the cache as it is.
    ORV_TRY(store_sealed(store, service_sealed));
  } else {
    ORV_TRY(save_roster(store));
  }
  // The keyring first, as at sign-up: account.json is written only once the token is kept.
  ORV_TRY(with_prefix(tokens_->save(username, reply.session_token), "credential manager"));
  return with_prefix(store.save_account(store::AccountDoc{1, username, auth_salt_hex, wrap_salt_hex,
                                                         reply.wrapped_dek_hex, reply.dek_nonce_hex}),
                     "save account.json");
}

// Returns nothing for a missing cache, one that belongs to another user, or one that does not
// open. The last case is logged but is no error, because sign-in can go on with the service's list
// and the favorites.
std::optional<store::RosterDoc> AccountServiceImpl::load_roster_cache(const store::Store& store,
                                                                      const node::SecretKey& data_key,
                                                                      std::string_view username) const {
  const auto& cache = store.roster();
  if (!cache || cache->username != username) return std::nullopt;
  auto opened = open_roster(data_key, username, SealedRoster{cache->ciphertext_hex, cache->nonce_hex, cache->version});
  if (!opened.ok()) {
    log_line("ignoring unreadable local roster cache: " + opened.error().message);
    return std::nullopt;
  }
  return *opened;
}

// Writes the version from session_, not the one inside sealed, which seal_roster() leaves at 0.
// Callers must therefore set the session's version and list to match the sealed text first. The
// favorites file is rewritten from the same list, so both files describe the same computers.
base::Status AccountServiceImpl::store_sealed(store::Store& store, const SealedRoster& sealed) {
  ORV_TRY(with_prefix(store.save_roster(store::RosterCacheDoc{1, session_->username, sealed.ciphertext_hex,
                                                              sealed.nonce_hex, session_->version}),
                      "save roster.json"));
  return with_prefix(store.replace_favorites(as_favorites(session_->computers)), "save favorites.json");
}

// Uploads the session's list and then saves it locally. Three outcomes of the upload matter:
// accepted, refused because the service has another version, and failed for some other reason. The
// last still ends in a local save and a success, so editing works offline.
base::Status AccountServiceImpl::save_roster(store::Store& store) {
  if (!session_) return not_signed_in();
  // Checked before sealing, so a list above the limit is neither uploaded nor written to the
  // cache.
  if (session_->computers.size() > kMaxComputers) return list_full();
  const std::string& token = secrets_->token.str();
  const node::SecretKey& key = secrets_->data_key;
  ORV_ASSIGN_OR_RETURN(SealedRoster sealed, seal_roster(key, session_->username, store::RosterDoc{1, session_->computers}));
  // The version tells the service which list this one is based on. If it has moved on since, it
  // answers with a conflict instead of overwriting the other machine's changes.
  auto put = client_->roster_put(token, sealed.ciphertext_hex, sealed.nonce_hex, session_->version);
  unsynced_ = false;
  if (put.ok()) {
    // The next upload must name this new version; with the old one it would be refused as a
    // conflict.
    session_->version = *put;
  } else if (put.error().kind == node::AccountErrorKind::Service && put.error().error == "roster_conflict") {
    // Another machine stored a newer list: merge with it and try once more against its version.
    auto fetched = client_->roster_get(token);
    if (!fetched.ok()) return service_error(fetched.error());
    ORV_ASSIGN_OR_RETURN(const std::optional<store::RosterDoc> theirs,
                         open_roster(key, session_->username,
                                     SealedRoster{fetched->ciphertext_hex, fetched->nonce_hex, fetched->version}));
    session_->computers =
        merge_rosters(theirs ? theirs->computers : std::vector<store::RosterEntry>{}, session_->computers).computers;
    // The merge changed the list, so the first sealed text is out of date. Assigning to the same
    // variable also makes the final save below cache the merged list.
    ORV_ASSIGN_OR_RETURN(sealed, seal_roster(key, session_->username, store::RosterDoc{1, session_->computers}));
    // Sent against the version just fetched, not the session's older one, which was already
    // refused. A second refusal is returned as an error and not tried again.
    auto retry = client_->roster_put(token, sealed.ciphertext_hex, sealed.nonce_hex, fetched->version);
    if (!retry.ok()) return service_error(retry.error());
    session_->version = *retry;
  } else {
    log_line("roster upload failed, keeping local cache: " + put.error().text());
    // The session keeps its old version here. The next sync_computers() may then find equal
    // versions, and this flag is what tells it that an upload is still due.
    unsynced_ = true;
  }
  return store_sealed(store, sealed);
}

// Compares the service's version with the session's. Taking 5 for the session: 5 on the service
// means nothing new, 3 means the service has fallen back and needs this list again, and 7 means
// another list was stored and has to be taken over or merged.
base::Result<app_core::ComputersView> AccountServiceImpl::sync_computers(store::Store& store,
                                                                         std::string_view device_id) {
  if (!session_) return not_signed_in();
  auto fetched = client_->roster_get(secrets_->token.str());
  if (!fetched.ok()) return service_error(fetched.error());
  if (fetched->version == session_->version) {
    // Nothing new on the service; a change that did not reach it earlier goes up now.
    if (unsynced_) return saved(store, device_id);
    return view(device_id);
  }
  if (fetched->version < session_->version) {
    // The service lost what this machine last stored there: this machine's list goes up again.
    session_->version = fetched->version;
    return saved(store, device_id);
  }
  const SealedRoster theirs_sealed{fetched->ciphertext_hex, fetched->nonce_hex, fetched->version};
  ORV_ASSIGN_OR_RETURN(const std::optional<store::RosterDoc> theirs,
                       open_roster(secrets_->data_key, session_->username, theirs_sealed));
  std::vector<store::RosterEntry> service_entries = theirs ? theirs->computers : std::vector<store::RosterEntry>{};
  // Set before either path below: saved() uploads against this version, and store_sealed() writes
  // it into the cache.
  session_->version = fetched->version;
  if (unsynced_) {
    // Both sides changed: per code the newer entry wins, and the merged list goes up.
    session_->computers = merge_rosters(service_entries, session_->computers).computers;
    return saved(store, device_id);
  }
  // The service's list as it is, removals included; its sealed copy becomes the cache unchanged.
  session_->computers = std::move(service_entries);
  ORV_TRY(store_sealed(store, theirs_sealed));
  return view(device_id);
}

// Tests whether the token in the keyring still works, and removes it if not. It does not sign
// anybody in: the data key needs the password, so session_ stays empty even when the token is
// good.
void AccountServiceImpl::check_saved_session(store::Store& store) {
  if (session_ || !store.account() || utf8::trim(base_url_).empty() || !url_may_carry_token()) return;
  const std::string username = store.account()->username;
  auto loaded = tokens_->load(username);
  // A keyring that cannot be read is logged and nothing is deleted; a keyring without a token for
  // this user, tested next, is an ordinary case and ends quietly.
  if (!loaded.ok()) {
    log_line("keyring read failed: " + loaded.error().message);
    return;
  }
  if (!*loaded) return;
  node::SecretText token(std::move(**loaded));
  if (!node::check_session_token(token.str()).ok()) {
    tokens_->remove(username).ignore_error();  // a token of the wrong shape can never work
    return;
  }
  // Fetching the list serves purely as a request that needs a valid token. The list is discarded,
  // as there is no key here to open it.
  auto probe = client_->roster_get(token.str());
  if (probe.ok()) return;
  // Only a clear refusal removes the token. Being offline or a failing service is logged, and the
  // token stays for a later run.
  if (probe.error().is_unauthorized()) {
    tokens_->remove(username).ignore_error();
  } else {
    log_line("session check failed: " + probe.error().text());
  }
}

// The store is left untouched: account.json stays, and unlock() needs it to know the name for the
// next sign-in.
void AccountServiceImpl::logout(store::Store&) {
  // Both members are emptied before the network call, so the object is signed out whatever happens
  // next. The local copies keep the token and name for the two calls below, and the secrets are
  // wiped when the function returns.
  std::optional<app_core::AccountSession> session = std::exchange(session_, std::nullopt);
  std::optional<Secrets> secrets = std::exchange(secrets_, std::nullopt);
  if (!session) return;
  // Signing out works offline: neither result matters.
  if (url_may_carry_token()) client_->logout(secrets->token.str()).ignore_error();
  tokens_->remove(session->username).ignore_error();
}

// Adding a code that is already listed renames that entry and keeps its id and creation time. This
// also works on a full list, because the limit is tested just for a new entry.
base::Result<app_core::ComputersView> AccountServiceImpl::add_computer(store::Store& store, std::string_view device_id,
                                                                       std::string_view name_in,
                                                                       std::string_view code_in) {
  ORV_ASSIGN_OR_RETURN(const std::string code, store::read_connection_code(code_in));
  ORV_ASSIGN_OR_RETURN(const std::string name, validate_computer_name(name_in));
  if (!session_) return not_signed_in();
  auto& list = session_->computers;
  // An exact comparison, so it has to use the code returned by read_connection_code() and not the
  // text as typed.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.code == code; });
  const std::uint64_t t = now();
  if (it != list.end()) {
    it->name = name;
    it->updated_at_ms = t;
  } else {
    if (list.size() >= kMaxComputers) return list_full();
    list.push_back(store::RosterEntry{new_computer_id(), name, code, t, t});
  }
  return saved(store, device_id);
}

// Lists this machine under its device id, which serves as the code. A repeated call adds no second
// entry; it refreshes the time, so this entry wins over an older one in a merge.
base::Result<app_core::ComputersView> AccountServiceImpl::add_this_computer(store::Store& store,
                                                                            std::string_view device_id,
                                                                            std::string_view display_name) {
  ORV_ASSIGN_OR_RETURN(const std::string name, validate_computer_name(display_name));
  if (!session_) return not_signed_in();
  auto& list = session_->computers;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.code == device_id; });
  const std::uint64_t t = now();
  if (it != list.end()) {
    it->updated_at_ms = t;  // the name the user gave it stays
  } else {
    if (list.size() >= kMaxComputers) return list_full();
    list.push_back(store::RosterEntry{new_computer_id(), name, std::string(device_id), t, t});
  }
  return saved(store, device_id);
}

// Removes by id, not by code. An unknown id returns before saved(), so nothing is uploaded or
// written.
base::Result<app_core::ComputersView> AccountServiceImpl::remove_computer(store::Store& store,
                                                                          std::string_view device_id,
                                                                          std::string_view id) {
  if (!session_) return not_signed_in();
  if (std::erase_if(session_->computers, [&](const auto& e) { return e.id == id; }) == 0) {
    return base::not_found("Computer not found.");
  }
  return saved(store, device_id);
}

base::Result<app_core::ComputersView> AccountServiceImpl::rename_computer(store::Store& store,
                                                                          std::string_view device_id,
                                                                          std::string_view id,
                                                                          std::string_view name_in) {
  ORV_ASSIGN_OR_RETURN(const std::string name, validate_computer_name(name_in));
  if (!session_) return not_signed_in();
  auto& list = session_->computers;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
  if (it == list.end()) return base::not_found("Computer not found.");
  it->name = name;
  // The new time is what carries the name through a merge. If the entry here and on the service
  // both said 1000, the service's old name would win.
  it->updated_at_ms = now();
  return saved(store, device_id);
}

// Asks the service which of the listed computers are online, without changing the session or the
// store.
base::Result<app_core::PresenceView> AccountServiceImpl::presence() {
  if (!session_) return not_signed_in();
  std::vector<std::string> codes;
  for (const auto& e : session_->computers) {
    if (codes.size() == kPresenceCodes) break;
    codes.push_back(e.code);
  }
  // An empty list is answered here with an empty view, without a request.
  if (codes.empty()) return app_core::PresenceView{};
  auto online = client_->presence(secrets_->token.str(), codes);
  if (!online.ok()) return service_error(online.error());
  return app_core::PresenceView{std::move(online).value()};
}

}  // namespace

// Callers must go on with the returned name and not their input, since it is the key in the
// keyring and part of the encryption: " Ann.K " and "ann.k" both give "ann.k".
base::Result<std::string> check_username(std::string_view text) {
  std::string name = utf8::to_ascii_lower(utf8::trim(text));
  if (!protocol::validate_username(name)) return base::invalid_input(std::string(kUsernameRule));
  return name;
}

// Counts Unicode characters, not bytes: eight letters "é" take 16 bytes in UTF-8 but count as 8
// and are accepted. Spaces at the ends count too.
base::Status check_password(std::string_view password) {
  const std::size_t count = utf8::scalar_count(password);
  if (count < kMinPassword || count > kMaxPassword) {
    return base::invalid_input("Password must be " + std::to_string(kMinPassword) + "–" + std::to_string(kMaxPassword) +
                               " characters.");
  }
  return {};
}

std::unique_ptr<app_core::AccountService> make_account_service(std::string base_url,
                                                               std::shared_ptr<store::CredentialProvider> credentials,
                                                               AccountServiceOptions options) {
  return std::make_unique<AccountServiceImpl>(std::move(base_url), std::move(credentials), std::move(options));
}

}  // namespace account
