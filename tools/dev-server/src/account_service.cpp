/*
 * Answers the dev server's account requests (registration, sign-in, roster, presence) and its chat
 * inbox requests with JSON. Both public handlers take mutex_, count the request, hand out a queued
 * fault if one waits, and otherwise pass on to their locked half, which checks the caller and
 * dispatches. The state lives in maps; with a data file, a change that a client asks for is
 * written there first, and the maps follow once the write succeeded. load() fills the maps from
 * that file, so it has to run before requests that should see kept data. Inbox lines are also
 * counted in shares, which decide whose lines give way when space runs out.
 */
#include "dev_server/account_service.hpp"

#include <algorithm>
#include <charconv>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "account_store.hpp"
#include "dev_server/signal_service.hpp"
#include "json_text.hpp"
#include "login_guard.hpp"
#include "sha256_hex.hpp"
#include "jsonio/value.hpp"
#include "protocol/account_messages.hpp"

namespace dev_server {

using nlohmann::json;

namespace {

// Counted in hex characters: 131072 of them carry 65536 bytes of ciphertext.
constexpr std::size_t kMaxRosterHex = 131072;
// A request with 51 codes is refused as a whole, not cut to the first 50.
constexpr std::size_t kMaxPresenceCodes = 50;
// What a stored line counts besides its text: its record, and the record of an inbox that it may have
// made (a flood of small lines to made-up recipients costs mostly these).
constexpr std::size_t kLineCost = 1024;

HttpResponse answer(int status, const json& body) { return HttpResponse{status, jsonio::compact_text(body)}; }

// The shared members are set last, so an action's own fields cannot replace them.
HttpResponse ok_reply(std::string_view action, json fields = json::object()) {
  fields["ok"] = true;
  fields["protocol_version"] = protocol::ACCOUNT_PROTOCOL_VERSION;
  fields["action"] = action;
  return answer(200, fields);
}

// Without a detail the member is left out of the body, not sent as null.
HttpResponse refuse(int status, std::string_view error, std::optional<std::string> detail = std::nullopt) {
  json body{{"ok", false}, {"error", error}};
  if (detail) body["detail"] = *detail;
  return answer(status, body);
}

// A missing member and one of another type give the same nullopt, so callers need a single test
// for both.
std::optional<std::string> text_field(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool lower_hex(std::string_view text, std::size_t bytes) { return protocol::is_lower_hex_of_len(text, bytes); }

// Two digits make a byte, hence the even length. An empty text passes, because 0 is even and
// all_of() over nothing is true; a roster may therefore be stored empty.
bool even_lower_hex(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// fake_salt(): 16 bytes from HMAC-SHA-256(secret, label ':' name), the same for a name every time.
std::string fake_salt(std::string_view secret, std::string_view label, std::string_view name) {
  // Label "auth" and name "bob" give the message "auth:bob". The label keeps the two salts of one
  // name different from each other.
  const std::string message = std::string(label) + ":" + std::string(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len);
  // The digest has 32 bytes; the first 16 are used, the length that register_user() asks of a real
  // salt.
  return base::to_hex(base::ByteView(digest, 16));
}

// Faults leave in the order they were queued, one for each request. With an empty queue the
// request is handled as usual.
std::optional<HttpResponse> take_fault(std::deque<HttpResponse>& faults) {
  if (faults.empty()) return std::nullopt;
  HttpResponse fault = std::move(faults.front());
  faults.pop_front();
  return fault;
}

// storage_failure(): the data file refused a change; nothing was changed.
HttpResponse storage_failure(const std::string& why) {
  // The cause goes to the log alone; the client gets a fixed text.
  base::diag("[dev-server] ", why);
  return refuse(500, "storage_error", "the service could not store the change");
}

// The sizes are compared first because CRYPTO_memcmp() reads the same number of bytes from both.
// Its running time does not depend on where the texts differ, unlike that of ==.
bool same_hash(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// read_object(): `text` as a JSON object into `out`, or the refusal of it.
std::optional<HttpResponse> read_object(std::string_view text, json& out) {
  auto parsed = jsonio::parse_value(text, {.service_faults = true});
  // Nesting that goes too deep is reported in the parser's own words; other parse errors and
  // values that are not objects share one fixed text. `out` is assigned only on success.
  if (!parsed.ok() && jsonio::nested_too_deep(parsed.error())) return refuse(400, "bad_request", parsed.error().message);
  if (!parsed.ok() || !parsed->is_object()) return refuse(400, "bad_request", "body is not a JSON object");
  out = std::move(parsed).value();
  return std::nullopt;
}

// is_number_unsigned() turns down negative numbers, fractions and text before get() could convert
// them, so -1 does not turn into a huge unsigned value.
bool current_version(const json& body) {
  auto version = body.find("protocol_version");
  return version != body.end() && version->is_number_unsigned() &&
         version->get<std::uint64_t>() == protocol::ACCOUNT_PROTOCOL_VERSION;
}

// A session just made: the token its client is given, and what the service keeps of it (the token's hash).
struct NewSession {
  std::string token;
  AccountStore::SessionRow row;
};

// Records nothing: the caller puts the row into the file and the maps, and the plain token goes
// into the reply only. The hash depends on `secret`, so a session can be found again only under
// the same one.
NewSession new_session(std::string_view secret, const std::string& name, std::uint64_t expires_ms) {
  std::string token = base::random_token_hex();
  AccountStore::SessionRow row{sha256_hex(secret, token), name, expires_ms};
  return NewSession{std::move(token), std::move(row)};
}

// The current version is sent as a number too, so a client need not parse it out of the detail.
HttpResponse roster_conflict(std::uint64_t base_version, std::uint32_t current) {
  json refusal{{"ok", false},
               {"error", "roster_conflict"},
               {"detail", "base_version " + std::to_string(base_version) + " is not the current version " +
                              std::to_string(current)},
               {"current_version", current}};
  return answer(409, refusal);
}

}  // namespace

// The random secret_ stands until load() finds an earlier one in the data file. Without a file it
// lasts for this run, and so do the hashes made with it.
AccountService::AccountService(AccountServiceOptions options, SignalService* signal)
    : options_(std::move(options)),
      signal_(signal),
      secret_(base::random_token_hex()),
      guard_(std::make_unique<LoginGuard>(LoginGuardLimits{options_.max_failed_logins, options_.max_failed_logins_per_name,
                                                           options_.known_addresses_per_name, options_.failure_window_ms,
                                                           options_.failed_names})) {}

// The body runs before the members are destroyed, so a flush that calls back into keep_bindings()
// still finds store_ open. signal_ is not owned here and must still be valid at this point.
AccountService::~AccountService() {
  if (store_ && signal_) signal_->flush_bindings();
}

// Everything is read into local lists first, so a failure on the way returns before the maps
// change. An empty data_file means that the service works in memory only, which is a success.
base::Status AccountService::load() {
  if (options_.data_file.empty()) return {};
  ORV_ASSIGN_OR_RETURN(auto store, AccountStore::open(options_.data_file));
  // Offers the constructor's random secret and takes back the one that stands in the file. The key
  // and token hashes in the file match only under the secret they were made with.
  ORV_ASSIGN_OR_RETURN(std::string secret, store->secret(secret_));
  ORV_ASSIGN_OR_RETURN(auto users, store->users());
  const std::uint64_t now = now_ms();
  // Has to come before the sessions, lines and bindings are read: rows that ended by `now` are
  // gone then, and the subtraction for the bindings below cannot wrap below zero.
  ORV_TRY(store->drop_expired(now));
  ORV_ASSIGN_OR_RETURN(auto sessions, store->sessions());
  ORV_ASSIGN_OR_RETURN(auto addresses, store->addresses());
  ORV_ASSIGN_OR_RETURN(auto lines, store->lines());
  ORV_ASSIGN_OR_RETURN(auto bindings, store->bindings());
  {
    std::lock_guard lock(mutex_);
    secret_ = std::move(secret);
    for (AccountStore::UserRow& u : users) {  // in the order they were made
      roster_pool_used_ += roster_over(u.roster_ciphertext_hex.size());
      // The rows come sorted by registration, so these fresh numbers keep the order in which a
      // full service replaces unused accounts.
      const std::uint64_t order = ++next_user_order_;
      if (!u.used) unused_.emplace(order, u.name);
      guard_->account_made(u.name);
      users_[u.name] = User{std::move(u.auth_hash), std::move(u.auth_salt_hex), std::move(u.wrap_salt_hex),
                            std::move(u.wrapped_dek_hex), std::move(u.dek_nonce_hex),
                            Roster{std::move(u.roster_ciphertext_hex), std::move(u.roster_nonce_hex), u.roster_version},
                            u.used, order};
    }
    for (AccountStore::SessionRow& session : sessions) note_session(session.token_hash, session.username, session.expires_ms);
    // Comes after the accounts, because a row whose name has no account is skipped. The rows of a
    // name run from its oldest sign-in to its latest, so the guard hears of them in that order.
    for (const AccountStore::AddressRow& row : addresses) {
      if (users_.contains(row.name)) guard_->signed_in(row.name, row.address);
    }
    for (AccountStore::LineRow& line : lines) {
      // The file keeps no client address: a line read back counts against its sender alone.
      const ShareKey key{std::string(), std::string(), line.sender};
      // The 0 stands in for the id in memory, which add_line() assigns. The row's own id becomes
      // file_id, by which push_out() finds it in the file.
      add_line(line.recipient, Stored{std::move(line.sender), std::move(line.envelope_json), line.expires_ms, 0, line.id}, key);
    }
    store_ = std::move(store);
  }
  // The block above has released mutex_. keep_bindings() takes it itself, so a call back from the
  // signal service does not find it held here.
  if (signal_) {
    std::vector<DeviceBinding> kept;
    for (AccountStore::BindingRow& binding : bindings) {
      // The file keeps a point in time, the signal service takes the time left: an expiry of 5000
      // at `now` 2000 is handed over as 3000 ms.
      kept.push_back(DeviceBinding{std::move(binding.device_id), std::move(binding.token_hash),
                                   std::chrono::milliseconds(binding.expires_ms - now)});
    }
    signal_->restore_bindings(std::move(kept));
    signal_->keep_bindings_with([this](const std::vector<DeviceBinding>& kept, const std::vector<std::string>& forgotten) {
      return keep_bindings(kept, forgotten);
    });
  }
  return {};
}

// The reverse of what load() does with bindings: time left becomes a point in time that still
// means something after a restart. Without a data file there is nothing to keep, and that counts
// as success.
base::Status AccountService::keep_bindings(const std::vector<DeviceBinding>& kept, const std::vector<std::string>& forgotten) {
  std::lock_guard lock(mutex_);
  if (!store_) return {};
  const std::uint64_t now = now_ms();
  std::vector<AccountStore::BindingRow> rows;
  rows.reserve(kept.size());
  for (const DeviceBinding& binding : kept) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(binding.remaining).count();
    // A binding already past its end, say by 5 ms, is clamped to 0 and written as ending now, so
    // the next drop_expired() removes it.
    rows.push_back(AccountStore::BindingRow{binding.device_id, binding.token_hash,
                                            now + static_cast<std::uint64_t>(std::max<std::int64_t>(remaining, 0))});
  }
  return store_->keep_bindings(rows, forgotten);
}

// Expiry times and the login guard both get their time from here, so a clock set in the options
// moves them together.
std::uint64_t AccountService::now_ms() const { return options_.now_ms ? options_.now_ms() : base::unix_time_ms(); }

void AccountService::sweep() {
  std::lock_guard lock(mutex_);
  const std::uint64_t now = now_ms();
  expire_inboxes(now);
  // What is left in the file is dropped again at the next sweep or load; it has expired all the same
  // (a session read back from the file is checked against its expiry before it is used).
  if (store_) store_->drop_expired(now).ignore_error();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // end_session() erases the entry `it` points to, so the next position is taken beforehand.
    // Erasing from a std::map leaves the other iterators valid.
    auto next = std::next(it);
    if (it->second.expires_ms <= now) end_session(it);
    it = next;
  }
  guard_->sweep(now);
}

// Counts kLineCost for each line besides its text, the same measure that inbox_total_bytes is
// compared with.
std::size_t AccountService::inbox_bytes() const {
  std::lock_guard lock(mutex_);
  return inbox_shares_.total();
}

// A 200-byte envelope costs 1224. chat_room() tests and add_line() records this same figure; if
// they differed, the limits would no longer match what is held.
std::size_t AccountService::line_cost(const Stored& line) { return line.envelope_json.size() + kLineCost; }

// A line ends at the very millisecond of expires_ms. The box may be left empty but stays in
// inboxes_ until expire_inboxes() comes by, so callers can go on using their reference to it.
void AccountService::expire(Inbox& box, std::uint64_t now) {
  // Kept in the order of their expiry: every envelope gets the same time to live.
  while (!box.lines.empty() && box.lines.front().expires_ms <= now) drop_line(box, box.lines.begin());
}

// The time is noted so that chat_room() can tell how long ago the last full pass was and not
// repeat it for each line of a flood.
void AccountService::expire_inboxes(std::uint64_t now) {
  last_expiry_ = now;
  for (auto it = inboxes_.begin(); it != inboxes_.end();) {
    expire(it->second, now);
    // Erasing empty inboxes here is what gives back the space of recipients that nobody reads.
    // erase() returns the next position, since `it` is no longer valid.
    it = it->second.lines.empty() ? inboxes_.erase(it) : std::next(it);
  }
}

// Undoes add_line() in memory: the share, the id index, the sender's count and the line itself.
// The file is left to push_out() and drop_expired(). The line is erased last because its id and
// sender are read until then, and `line` is invalid afterwards.
void AccountService::drop_line(Inbox& box, std::deque<Stored>::iterator line) {
  inbox_shares_.remove(line->id);
  line_at_.erase(line->id);
  // A count that reaches zero is removed, so the map holds only senders that have a line in this
  // box.
  if (auto sender = box.senders.find(line->from); sender != box.senders.end() && --sender->second == 0) {
    box.senders.erase(sender);
  }
  box.lines.erase(line);
}

// Touches memory only; the caller has already written the line to the file if it belongs there.
// Ids rise with each call, so each box stays sorted by id, which the binary searches in push_out()
// and chat_page() need.
void AccountService::add_line(const std::string& to, Stored line, const ShareKey& key) {
  line.id = next_line_id_++;
  inbox_shares_.add(line.id, key, line_cost(line));
  line_at_[line.id] = to;
  Inbox& box = inboxes_[to];
  ++box.senders[line.from];
  // Moves the line away, so it must stay after the uses of its id, sender and text above.
  box.lines.push_back(std::move(line));
}

// Takes a line out before its time to make room for another sender's. An id that is no longer held
// is ignored.
void AccountService::push_out(std::uint64_t id) {
  auto at = line_at_.find(id);
  if (at == line_at_.end()) return;
  auto box = inboxes_.find(at->second);
  auto& lines = box->second.lines;  // in the order of their ids
  auto line = std::lower_bound(lines.begin(), lines.end(), id, [](const Stored& l, std::uint64_t i) { return l.id < i; });
  // A file_id of 0 marks a line that was never written, either because there is no data file or
  // because inject_envelope() put it in.
  if (store_ && line->file_id != 0) {
    // A failed delete is only logged, as the room in memory is needed either way. The row is then
    // read back at the next load() unless it has expired by then.
    if (auto dropped = store_->drop_line(line->file_id); !dropped.ok()) {
      base::diag("[dev-server] ", "a line pushed out stays in the data file: " + dropped.error().message);
    }
  }
  drop_line(box->second, line);
  if (lines.empty()) inboxes_.erase(box);
}

HttpResponse AccountService::handle_account(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  // Counted before the fault is taken, so account_requests() includes requests that were answered
  // with a fault.
  ++account_requests_;
  if (auto fault = take_fault(account_faults_)) return *fault;
  return account_locked(request);
}

// The account request being answered, as its action reads it.
struct AccountService::AccountCall {
  // The references are good only while account_locked() runs, so a call must not be kept beyond
  // its request.
  const HttpRequest& request;
  const json& body;
  // Read once for each request, so that the expiry check and a new session's end use the same
  // moment.
  std::uint64_t now;
  // For the actions of a signed-in user (set by signed_in()): the caller's session and user.
  std::map<std::string, Session>::iterator session{};
  // Unset, like session, for the actions whose row in kActions says false: register_user(),
  // login_pre() and login() must not read either of them.
  std::map<std::string, User>::iterator user{};
};

// Expects mutex_ to be held. The checks run from the general to the particular: JSON object,
// protocol version, known action, session, and only then the action itself.
HttpResponse AccountService::account_locked(const HttpRequest& request) {
  using Answer = HttpResponse (AccountService::*)(const AccountCall&);
  struct Action {
    std::string_view name;
    bool signed_in;  // acts for the user whose session token is the bearer
    Answer answer;
  };
  // The flag is what makes signed_in() run first, so an action that reads call.user or
  // call.session needs true here.
  static constexpr Action kActions[] = {
      {"register", false, &AccountService::register_user}, {"login_pre", false, &AccountService::login_pre},
      {"login", false, &AccountService::login},            {"logout", true, &AccountService::logout},
      {"roster_get", true, &AccountService::roster_get},   {"roster_put", true, &AccountService::roster_put},
      {"presence", true, &AccountService::presence},
  };
  json body;
  if (auto refusal = read_object(request.body, body)) return *refusal;
  if (!current_version(body)) return refuse(400, "unsupported_protocol_version");
  // A missing action, or one that is not text, becomes "", which matches no row and ends as an
  // unknown action.
  const std::string name = text_field(body, "action").value_or("");
  AccountCall call{request, body, now_ms()};
  const auto action = std::find_if(std::begin(kActions), std::end(kActions), [&](const Action& a) { return a.name == name; });
  if (action == std::end(kActions)) return refuse(400, "bad_request", "unknown action");
  if (action->signed_in) {
    if (auto refusal = signed_in(call)) return *refusal;
  }
  return (this->*action->answer)(call);
}

// Finds the session by the hash of the bearer token, since sessions_ holds no plain tokens. A
// missing token, an unknown or ended session and a session without its user all get the same 401.
// The call is filled in only on success.
std::optional<HttpResponse> AccountService::signed_in(AccountCall& call) {
  const std::string token = bearer_token(call.request.authorization);
  auto session = token.empty() ? sessions_.end() : sessions_.find(sha256_hex(secret_, token));
  // The expiry is tested here as well because sweep() may not have removed an ended session yet.
  if (session == sessions_.end() || session->second.expires_ms <= call.now) return refuse(401, "unauthorized");
  auto user = users_.find(session->second.username);
  if (user == users_.end()) return refuse(401, "unauthorized");
  call.session = session;
  call.user = user;
  return std::nullopt;
}

// Checks the input, chooses an account to replace if the service is full, writes it all to the
// file in one step, and changes the maps last. A refused write therefore leaves both the new name
// and the replaced account as they were.
HttpResponse AccountService::register_user(const AccountCall& call) {
  const auto name = text_field(call.body, "username");
  const auto key = text_field(call.body, "auth_key");
  const auto auth_salt = text_field(call.body, "auth_salt_hex");
  const auto wrap_salt = text_field(call.body, "wrap_salt_hex");
  const auto dek = text_field(call.body, "wrapped_dek_hex");
  const auto nonce = text_field(call.body, "dek_nonce_hex");
  if (!name || !protocol::validate_username(*name)) return refuse(400, "bad_request", "username");
  if (!key || !lower_hex(*key, 32) || !auth_salt || !lower_hex(*auth_salt, 16) || !wrap_salt ||
      !lower_hex(*wrap_salt, 16) || !dek || !lower_hex(*dek, 48) || !nonce || !lower_hex(*nonce, 12)) {
    return refuse(400, "bad_request", "key material");
  }
  if (users_.contains(*name)) return refuse(409, "username_taken");
  // A full service makes room with the unused account made longest ago: accounts that a client makes
  // and leaves never close registration, and none that was used goes.
  std::string replaced;
  if (users_.size() >= options_.max_accounts) {
    if (unused_.empty()) return refuse(503, "storage_full", "every account the service may hold is in use");
    // unused_ is sorted by order, so its first entry is the oldest. The name is copied because
    // remove_user() erases that entry.
    replaced = unused_.begin()->second;
  }
  // If the write below fails, this number is lost. That does no harm, as only the order of the
  // numbers counts and not gaps between them.
  const std::uint64_t order = ++next_user_order_;
  // The key is kept only as its hash under secret_. The roster starts empty, and the account
  // counts as unused.
  User user{sha256_hex(secret_, *key), *auth_salt, *wrap_salt, *dek, *nonce, {}, false, order};
  NewSession session = new_session(secret_, *name, call.now + options_.token_ttl_ms);
  if (store_) {
    AccountStore::UserRow row{*name, user.auth_hash, user.auth_salt_hex, user.wrap_salt_hex, user.wrapped_dek_hex,
                              user.dek_nonce_hex, "", "", 0, false, call.now};
    auto kept = store_->add_user(row, session.row, call.request.peer_address, replaced);
    if (!kept.ok()) return storage_failure(kept.error().message);
  }
  // Waits until the file has accepted the exchange. The session maps, the roster pool and the
  // guard let go of the old account here.
  if (!replaced.empty()) remove_user(replaced);
  users_[*name] = std::move(user);
  // From now on the account can itself be replaced, until a login or a roster_put marks it as
  // used.
  unused_.emplace(order, *name);
  note_session(session.row.token_hash, *name, session.row.expires_ms);
  guard_->account_made(*name);
  guard_->signed_in(*name, call.request.peer_address);
  return ok_reply("register", {{"session_token", session.token}, {"expires_ms", session.row.expires_ms}});
}

// Works on memory only; add_user() deletes the matching rows in its own transaction. Inbox lines
// belong to devices and not to accounts, so they stay.
void AccountService::remove_user(const std::string& name) {
  auto user = users_.find(name);
  if (user == users_.end()) return;
  if (auto own = sessions_by_user_.find(name); own != sessions_by_user_.end()) {
    for (const auto& [when, token_hash] : own->second) sessions_.erase(token_hash);
    sessions_by_user_.erase(own);
  }
  // Gives the account's part of the shared pool back while its roster can still be read; the user
  // goes last for that reason.
  roster_pool_used_ -= roster_over(user->second.roster.ciphertext_hex.size());
  unused_.erase({user->second.order, name});
  guard_->forget(name);
  users_.erase(user);
}

// A one-way step that takes the account out of reach of replacement. The file's `used` column is
// not written here: add_session() and put_roster() of the store set it together with the change
// that counts as use.
void AccountService::mark_used(std::map<std::string, User>::iterator user) {
  if (user->second.used) return;
  user->second.used = true;
  unused_.erase({user->second.order, user->first});
}

// An unknown name gets two made-up salts in a reply of the same form. They derive from secret_ and
// the name, so asking twice gives the same salts, as it would for a real account.
HttpResponse AccountService::login_pre(const AccountCall& call) {
  const auto name = text_field(call.body, "username");
  if (!name || !protocol::validate_username(*name)) return refuse(400, "bad_request", "username");
  auto user = users_.find(*name);
  if (user == users_.end()) {
    return ok_reply("login_pre", {{"auth_salt_hex", fake_salt(secret_, "auth", *name)},
                                  {"wrap_salt_hex", fake_salt(secret_, "wrap", *name)}});
  }
  return ok_reply("login_pre", {{"auth_salt_hex", user->second.auth_salt_hex}, {"wrap_salt_hex", user->second.wrap_salt_hex}});
}

HttpResponse AccountService::login(const AccountCall& call) {
  const auto name = text_field(call.body, "username");
  const auto key = text_field(call.body, "auth_key");
  if (!name || !protocol::validate_username(*name) || !key) return refuse(400, "bad_request", "username");
  // A name whose keys failed too often from here, or from everywhere while this address is not one
  // it signed in from, is refused before its key is looked at.
  const std::string& address = call.request.peer_address;
  if (const auto held = guard_->held_back(*name, address, call.now)) {
    // Rounded up to whole seconds: 1 ms left gives 1 and 1001 ms give 2, so a client that waits as
    // told does not return too early.
    return answer(429, json{{"ok", false}, {"error", "rate_limited"}, {"retry_after_s", (*held + 999) / 1000}});
  }
  auto user = users_.find(*name);
  // An unknown name costs the same hash and gives the same answer as a wrong key.
  const std::string offered = sha256_hex(secret_, *key);
  const bool match = user != users_.end() && same_hash(offered, user->second.auth_hash);
  if (!match) {
    // The guard is also told whether the name has an account, although the client's answer does
    // not show it.
    guard_->failed(*name, address, call.now, user != users_.end());
    return refuse(401, "invalid_credentials");
  }
  NewSession session = new_session(secret_, *name, call.now + options_.token_ttl_ms);
  if (auto kept = add_session(session.row.token_hash, *name, session.row.expires_ms, address); !kept.ok()) {
    return storage_failure(kept.error().message);
  }
  // Comes only after the session was kept, so a failed write does not note the address as one the
  // user signed in from.
  guard_->signed_in(*name, address);
  mark_used(user);
  return ok_reply("login", {{"session_token", session.token},
                            {"expires_ms", session.row.expires_ms},
                            {"wrapped_dek_hex", user->second.wrapped_dek_hex},
                            {"dek_nonce_hex", user->second.dek_nonce_hex}});
}

// Writes each step to the file before the maps follow. login() uses it, while register_user() has
// no older sessions to end and goes through add_user() instead.
base::Status AccountService::add_session(const std::string& token_hash, const std::string& username,
                                         std::uint64_t expires_ms, const std::string& address) {
  // A user who signs in on one more machine than it may ends its oldest session.
  for (auto own = sessions_by_user_.find(username);
       own != sessions_by_user_.end() && own->second.size() >= options_.sessions_per_user;
       own = sessions_by_user_.find(username)) {
    // The list is sorted by expiry and then by order, so the first entry is the oldest. With a
    // limit of 3 and 3 sessions held, one ends here and the new one makes 3 again. The hash is
    // copied because end_session() erases the entry.
    const std::string oldest = own->second.begin()->second;
    if (store_) ORV_TRY(store_->drop_session(oldest));
    end_session(sessions_.find(oldest));  // may drop the user's entry
  }
  if (store_) {
    ORV_TRY(store_->add_session(AccountStore::SessionRow{token_hash, username, expires_ms}, address,
                                options_.known_addresses_per_name));
  }
  note_session(token_hash, username, expires_ms);
  return {};
}

// Enters a session into both maps, which must agree: add_session() repeats until the user's list
// is short enough, and an entry there without its session would never be removed by end_session().
void AccountService::note_session(const std::string& token_hash, const std::string& username, std::uint64_t expires_ms) {
  // Two sessions of a user may end in the same millisecond. The number keeps their keys apart;
  // without it emplace() would drop the second one.
  const std::uint64_t order = ++next_session_order_;
  sessions_by_user_[username].emplace(std::pair(expires_ms, order), token_hash);
  sessions_[token_hash] = Session{username, expires_ms, order};
}

// Accepts end() and then does nothing. The entry in the user's list is found by expiry and order,
// so both have to stay as note_session() stored them.
void AccountService::end_session(std::map<std::string, Session>::iterator session) {
  if (session == sessions_.end()) return;
  if (auto own = sessions_by_user_.find(session->second.username); own != sessions_by_user_.end()) {
    own->second.erase({session->second.expires_ms, session->second.order});
    if (own->second.empty()) sessions_by_user_.erase(own);
  }
  sessions_.erase(session);
}

HttpResponse AccountService::logout(const AccountCall& call) {
  // A session the file still held would be good again after a restart: signing out fails then.
  if (store_) {
    if (auto dropped = store_->drop_session(call.session->first); !dropped.ok()) return storage_failure(dropped.error().message);
  }
  end_session(call.session);
  return ok_reply("logout");
}

// The part of a roster that counts against the shared pool, in hex characters. With 1000 free, a
// roster of 1500 counts 500 and one of 800 counts nothing.
std::size_t AccountService::roster_over(std::size_t hex) const {
  return hex > options_.roster_free_bytes ? hex - options_.roster_free_bytes : 0;
}

// The version sent here is what the client has to send back as base_version in its next
// roster_put.
HttpResponse AccountService::roster_get(const AccountCall& call) {
  const Roster& roster = call.user->second.roster;
  return ok_reply("roster_get", {{"ciphertext_hex", roster.ciphertext_hex}, {"nonce_hex", roster.nonce_hex},
                                 {"version", roster.version}});
}

// A put is taken only if it was made from the version now stored. If two clients both read version
// 4, the first put makes it 5, and the second, still naming 4, gets a 409 with the current version
// 5.
HttpResponse AccountService::roster_put(const AccountCall& call) {
  const auto ct = text_field(call.body, "ciphertext_hex");
  const auto nonce = text_field(call.body, "nonce_hex");
  auto base = call.body.find("base_version");
  if (!ct || !even_lower_hex(*ct) || ct->size() > kMaxRosterHex) return refuse(400, "bad_request", "ciphertext_hex");
  if (!nonce || !lower_hex(*nonce, 12)) return refuse(400, "bad_request", "nonce_hex");
  if (base == call.body.end() || !base->is_number_unsigned()) return refuse(400, "bad_request", "base_version");
  Roster& roster = call.user->second.roster;
  // Compared in 64 bits: narrowed to the 32 bits of the stored version, 4294967296 would pass for
  // 0.
  if (base->get<std::uint64_t>() != roster.version) return roster_conflict(base->get<std::uint64_t>(), roster.version);
  const std::size_t before = roster_over(roster.ciphertext_hex.size());
  const std::size_t after = roster_over(ct->size());
  // Only growth is tested, so a list that shrinks or keeps its size is taken even when the pool is
  // full. With a pool of 1000 and 900 used, growth of 150 is refused and 100 fits. std::min()
  // makes the room 0, not a wrapped huge number, when more is used than the pool allows, as after
  // a restart with a smaller limit.
  if (after > before && after - before > options_.roster_pool_bytes - std::min(options_.roster_pool_bytes, roster_pool_used_)) {
    return refuse(503, "storage_full", "the service's store of computer lists is full; a list of up to " +
                                           std::to_string(options_.roster_free_bytes) + " characters always fits");
  }
  if (store_) {
    auto kept = store_->put_roster(call.user->first, *ct, *nonce, roster.version + 1);
    if (!kept.ok()) return storage_failure(kept.error().message);
  }
  // `before` is already part of the sum, so subtracting it first cannot go below zero.
  roster_pool_used_ = roster_pool_used_ - before + after;
  roster = Roster{*ct, *nonce, roster.version + 1};
  mark_used(call.user);
  return ok_reply("roster_put", {{"version", roster.version}});
}

// Returns those of the given codes that are online, in the order asked; a code given twice can
// come back twice. One entry that is not text refuses the whole request.
HttpResponse AccountService::presence(const AccountCall& call) {
  auto codes = call.body.find("codes");
  if (codes == call.body.end() || !codes->is_array() || codes->empty() || codes->size() > kMaxPresenceCodes) {
    return refuse(400, "bad_request", "codes");
  }
  json online = json::array();
  for (const json& code : *codes) {
    if (!code.is_string()) return refuse(400, "bad_request", "codes");
    const std::string c = code.get<std::string>();
    // An override from set_online() is enough by itself. Without a signal service it is the only
    // source.
    if (online_overrides_.contains(c) || (signal_ && signal_->online(c))) online.push_back(c);
  }
  return ok_reply("presence", {{"online", online}});
}

// Chat has its own counter and fault queue, so a fault queued for account requests does not reach
// it.
HttpResponse AccountService::handle_chat(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  ++chat_requests_;
  if (auto fault = take_fault(chat_faults_)) return *fault;
  return chat_locked(request);
}

// The bearer here is a device token that the signal service knows, not a session token of an
// account. Without a signal service no device can be found and the answer is 401. A method other
// than GET is treated as a post.
HttpResponse AccountService::chat_locked(const HttpRequest& request) {
  const std::string token = bearer_token(request.authorization);
  const std::optional<BoundDevice> device = signal_ ? signal_->device_for_token(token) : std::nullopt;
  if (!device) return refuse(401, "unauthorized");
  const std::uint64_t now = now_ms();
  return request.method == "GET" ? chat_page(request, device->device_id, now) : chat_post(request, *device, now);
}

// Sends the lines after the cursor, up to a page. Reading removes nothing: a line stays until it
// expires or is pushed out, so a client can ask again with the same cursor.
HttpResponse AccountService::chat_page(const HttpRequest& request, const std::string& device, std::uint64_t now) {
  std::uint64_t after = 0;
  if (auto cursor = request.query.find("after"); cursor != request.query.end()) {
    const std::string& text = cursor->second;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), after);
    // The whole text has to be one number: "12x" stops before its end, and a value too large for
    // 64 bits sets an error. Both are refused.
    if (text.empty() || read.ec != std::errc() || read.ptr != text.data() + text.size()) {
      return refuse(400, "bad_request", "after");
    }
  }
  // Joined by hand because the envelopes are held as JSON text; they go out character for
  // character as they were stored.
  std::string out = "{\"envelopes\":[";
  std::optional<std::uint64_t> next;
  if (auto box = inboxes_.find(device); box != inboxes_.end()) {
    expire(box->second, now);
    const auto& lines = box->second.lines;  // in the order of their ids
    auto it = std::upper_bound(lines.begin(), lines.end(), after,
                               [](std::uint64_t cursor, const Stored& line) { return cursor < line.id; });
    std::size_t bytes = 0;
    for (auto first = it; it != lines.end(); ++it) {
      // The first line goes out whatever its size, or a line larger than a page would block the
      // inbox. With a page of 100 and lines of 60, 30 and 20 bytes, the first two fit (90) and the
      // third (110) waits.
      if (it != first && bytes + it->envelope_json.size() > options_.inbox_page_bytes) {
        // The id of the last line sent, which the client passes as `after` to get the following
        // page.
        next = std::prev(it)->id;
        break;
      }
      if (it != first) out += ",";
      out += it->envelope_json;
      bytes += it->envelope_json.size();
    }
  }
  out += "]";
  // Sent as text, so that a reader that holds numbers as doubles loses no digits of a large id.
  if (next) out += ",\"next\":\"" + std::to_string(*next) + "\"";
  out += "}";
  return HttpResponse{200, std::move(out)};
}

// Cheap checks come first, then the limits, then the file, and the inbox last. The line is held in
// memory only once the file has it.
HttpResponse AccountService::chat_post(const HttpRequest& request, const BoundDevice& sender, std::uint64_t now) {
  const std::string& device = sender.device_id;
  // Tested before parsing, so an oversized body costs no parse. The 4096 bytes leave room for what
  // surrounds ct_hex.
  if (request.body.size() > options_.max_ct_hex + 4096) return refuse(413, "too_large");
  json body;
  if (auto refusal = read_object(request.body, body)) return *refusal;
  const auto to = text_field(body, "to");
  if (!to || to->empty()) return refuse(400, "bad_request", "to");
  if (!valid_device_id(*to)) return refuse(400, "bad_request", "to: " + std::string(kDeviceIdRule));
  auto envelope = body.find("envelope");
  if (envelope == body.end() || !envelope->is_object()) return refuse(400, "bad_request", "envelope");
  // A missing `from` is nullopt, which equals no device id, and is refused like a wrong one.
  if (text_field(*envelope, "from") != device) return refuse(403, "from_mismatch");
  const auto ct = text_field(*envelope, "ct_hex");
  if (!ct || ct->size() > options_.max_ct_hex) return refuse(413, "too_large");
  // The body parsed as an object, so its envelope member is there as text.
  Stored line{device, std::string(member_text(request.body, "envelope").value_or(std::string_view{})),
              now + options_.envelope_ttl_ms};
  // The reference to the box must not outlive this block, because chat_room() below may erase
  // inboxes.
  if (auto box_at = inboxes_.find(*to); box_at != inboxes_.end()) {
    Inbox& box = box_at->second;
    // Expired lines go first, so they do not count towards the sender's cap in this inbox.
    expire(box, now);
    const auto held = box.senders.find(device);
    if (held != box.senders.end() && held->second >= options_.inbox_cap_per_sender) {
      return refuse(429, "inbox_full", "the recipient's inbox holds as many lines from this device as it may");
    }
  }
  // Devices with new_identity set get the same group name, so chat_room() can count those of one
  // address together.
  const ShareKey key{request.peer_address, sender.new_identity ? std::string(kNewIdentities) : std::string(), device};
  if (auto refusal = chat_room(key, line_cost(line), now)) return *refusal;
  if (store_) {
    auto kept = store_->add_line(AccountStore::LineRow{*to, line.from, line.envelope_json, line.expires_ms});
    if (!kept.ok()) return storage_failure(kept.error().message);
    // Kept so that push_out() can delete the row when this line has to give way.
    line.file_id = *kept;
  }
  add_line(*to, std::move(line), key);
  return answer(200, json{{"ok", true}});
}

// Returns nullopt once the line fits, otherwise the refusal. Each pass looks for a limit that is
// exceeded, from the narrowest scope to the widest, frees something there and tests again. The
// sender's own share is tested before the loop, since no other sender's line gives way for it.
std::optional<HttpResponse> AccountService::chat_room(const ShareKey& key, std::size_t cost, std::uint64_t now) {
  // Compares the cost with the room left rather than adding it to what is held, so nothing can
  // overflow. With a limit of 100 and 70 held, 30 fits and 31 does not; with 120 held the room is
  // 0.
  const auto fits = [cost](std::size_t limit, std::size_t held) { return cost <= limit - std::min(limit, held); };
  const HttpResponse sender_full = refuse(429, "sender_share_full",
                                          "this device's lines take as much of the service's chat store as one sender may");
  if (!fits(options_.inbox_sender_bytes, inbox_shares_.held_by(key.holder))) return sender_full;
  for (;;) {
    std::optional<HttpResponse> refusal;
    // Tells giver() below in which scope to look for a line to drop.
    FairShare::Scope full = FairShare::Scope::All;
    // The new identities of one address hold one sender's share together.
    if (!fits(options_.inbox_sender_bytes, inbox_shares_.held_in(FairShare::Scope::Group, key))) {
      refusal = sender_full;
      full = FairShare::Scope::Group;
    } else if (!fits(options_.inbox_address_bytes, inbox_shares_.held_in(FairShare::Scope::Address, key))) {
      refusal = refuse(429, "address_share_full",
                       "the lines from this client's address take as much of the service's chat store as one client may");
      full = FairShare::Scope::Address;
    } else if (!fits(options_.inbox_total_bytes, inbox_shares_.total())) {
      refusal = refuse(503, "storage_full", "the service's chat store is full; try again later");
    }
    if (!refusal) return std::nullopt;
    // Expired lines go before anyone gives way; the timer may not have come round yet (at most once a
    // second for a flood).
    if (now >= last_expiry_ + 1000) {
      expire_inboxes(now);
      continue;
    }
    // The sender holding the most there gives way, when it holds more than this one will.
    const std::optional<std::uint64_t> giver = inbox_shares_.giver(key, cost, full);
    if (!giver) return refusal;
    // Each pass through here removes a held line, so the loop ends either with enough room or with
    // no giver left.
    push_out(*giver);
  }
}

// Queues `count` copies behind those already waiting; a count of 0 or less adds none.
void AccountService::fail_next(HttpResponse response, int count) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i) account_faults_.push_back(response);
}

void AccountService::fail_next_chat(HttpResponse response, int count) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i) chat_faults_.push_back(response);
}

// An override can only make a code appear online. Taking it back leaves a code online if the
// signal service says so.
void AccountService::set_online(const std::string& code, bool online) {
  std::lock_guard lock(mutex_);
  if (online) {
    online_overrides_.insert(code);
  } else {
    online_overrides_.erase(code);
  }
}

// Skips the checks, the limits and the data file, so the line is gone after a restart, though it
// does count in the total. chat_page() pastes the text into its reply unread, so it has to be
// valid JSON.
void AccountService::inject_envelope(const std::string& to, std::string envelope_json) {
  std::lock_guard lock(mutex_);
  add_line(to, Stored{"", std::move(envelope_json), now_ms() + options_.envelope_ttl_ms}, ShareKey{});
}

std::uint64_t AccountService::account_requests() const {
  std::lock_guard lock(mutex_);
  return account_requests_;
}

std::uint64_t AccountService::chat_requests() const {
  std::lock_guard lock(mutex_);
  return chat_requests_;
}

std::size_t AccountService::failure_records() const {
  std::lock_guard lock(mutex_);
  return guard_->records();
}

void AccountService::expire_tokens() {
  std::lock_guard lock(mutex_);
  if (store_) store_->drop_sessions().ignore_error();  // a test hook: the test sees what the file kept
  sessions_.clear();
  // Emptied together with sessions_, as the two maps have to agree.
  sessions_by_user_.clear();
}

}  // namespace dev_server
