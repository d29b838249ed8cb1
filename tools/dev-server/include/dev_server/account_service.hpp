// The account service at /api/account: users with their key material, session tokens, the sealed
// computer list with versions, presence; and the chat inbox at /api/chat.
//
// Account: every request is a POST of one JSON object with "protocol_version" 1 and "action". Answers
// are {"ok":true,"protocol_version":1,"action":...,fields} or, with a 4xx status,
// {"ok":false,"error":code[,"detail"][,"retry_after_s"][,"current_version"]}. The service keeps only
// a salted hash of each auth key (compared in constant time), hands out random 64-hex tokens that
// expire, and answers login_pre for an unknown name with salts derived from a secret of its own (so
// that names are not disclosed). Wrong keys for a name are counted per client address: past
// max_failed_logins within the window, that address's next sign-ins for the name are answered 429
// "rate_limited" without their key being looked at (an answer that told a right key from a wrong one
// would let a guesser go on at any rate), while the right key from an address that has not failed
// signs in. Past max_failed_logins_per_name from all addresses together, only the addresses the name
// signed in from lately have their key looked at. Clients that share an address (every local client
// comes from a loopback one) cannot be told apart: one that failed holds the others back for the
// window too. The counts are bounded however many names clients make up (LoginGuard): a name without
// an account is counted only among the latest failed_names such names.
//
// What the accounts hold is bounded: at most max_accounts users, at most sessions_per_user sessions per
// user (a new sign-in ends the user's oldest), and the rosters: each within the protocol's bound, the
// part of each past roster_free_bytes all together within roster_pool_bytes (503 storage_full; a roster
// within its free part always fits). An account is used once it was signed in to after it was made or
// holds a list (the application saves its list as soon as it registers); a registration past
// max_accounts takes the place of the unused account made longest ago, so that no client can close
// registration with accounts it makes and leaves, and no used account ever goes. Where every account
// is used, a registration gets 503 storage_full.
//
// Chat inbox: POST {"to","envelope"} and GET, with the device token of /api/signal as the bearer. The
// token must be bound to a device there; the envelope's "from" must be that device, and "to" a device
// id within kDeviceIdRule. Envelopes are kept per recipient, oldest first, as the text their sender
// wrote, until they expire; a GET never removes them. A GET answers one page: the oldest envelopes,
// at most inbox_page_bytes of them (one at least), and, when more follow, "next", a text that a GET
// with ?after= gives back for the next page (older clients ignore it and read the first page), so
// that no answer grows past what a client reads however many lines strangers leave. One sender holds
// at most inbox_cap_per_sender envelopes in a recipient's inbox (429 inbox_full) and at most
// inbox_sender_bytes in all inboxes (the devices whose tokens came into being lately from one address
// count as one sender), one client address at most inbox_address_bytes, and all inboxes together at
// most inbox_total_bytes. A post past one of these shares or the total first makes the sender holding
// the most there give way with its oldest line, as long as it holds more than the poster will
// (FairShare); one for which nobody gives way is refused (429 sender_share_full, 429
// address_share_full, 503 storage_full). So a stranger cannot crowd a paired peer's lines out of an
// inbox, and a device that holds nothing gets its line through a flood. Each envelope counts with its
// text and a fixed cost for its record and its inbox's. A timer drops expired envelopes, sessions and
// failure records.
//
// Users, their rosters, their sessions, the chat lines and signaling's device bindings are kept in the
// data file when one is given (load()), so a restart of the service loses none of them, signs nobody
// out and leaves every device id bound to its token: a session is kept as its token's hash with its
// expiry (never the token), and signing out or expiry removes it. The addresses each name signed in
// from are kept too (a restart must not hold the owner back with the guessers); failed-login counts
// live in memory only.
//
// Handlers run on the server thread; the test hooks may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "dev_server/http_server.hpp"
#include "dev_server/fair_share.hpp"

namespace dev_server {

class AccountStore;
class LoginGuard;
class SignalService;
struct BoundDevice;
struct DeviceBinding;

inline constexpr std::string_view kAccountPath = "/api/account";
inline constexpr std::string_view kChatPath = "/api/chat";

struct AccountServiceOptions {
  std::uint64_t token_ttl_ms = 7ull * 24 * 3600 * 1000;
  std::uint32_t max_failed_logins = 5;       // wrong keys per user name and client address in the window
  std::uint32_t max_failed_logins_per_name = 20;  // from all addresses; then only known ones are heard
  std::size_t known_addresses_per_name = 16;      // the latest addresses a name signed in from
  std::uint64_t failure_window_ms = 60'000;  // also the retry_after_s the 429 names
  std::size_t failed_names = 16384;          // names without an account whose wrong keys count at once
  // Users in all; past it a registration takes the place of the unused account made longest ago, and
  // gets 503 where every account is used.
  std::size_t max_accounts = 4096;
  std::size_t sessions_per_user = 16;        // past it a new sign-in ends the user's oldest session
  // Each roster's ciphertext_hex up to this many characters always fits; what rosters hold past it,
  // all together, is at most roster_pool_bytes (a roster_put past it gets 503).
  std::size_t roster_free_bytes = 16u << 10;
  std::size_t roster_pool_bytes = 16u << 20;
  std::size_t inbox_cap_per_sender = 256;    // envelopes one sender may have in one recipient's inbox
  std::size_t inbox_total_bytes = 64u << 20;   // the envelopes' text bytes in all inboxes together
  // What one sender may hold in all inboxes together (the devices whose tokens came into being lately
  // from one address count as one sender), and what the senders of one client address may hold.
  std::size_t inbox_sender_bytes = 16u << 20;
  std::size_t inbox_address_bytes = 32u << 20;
  std::size_t inbox_page_bytes = 1u << 20;   // envelope text per answer to a GET (at least one envelope)
  std::uint64_t envelope_ttl_ms = 24ull * 3600 * 1000;
  std::size_t max_ct_hex = 128u << 10;       // characters of one envelope's "ct_hex"
  base::Duration sweep_interval = std::chrono::seconds(10);  // how often the expiry timer runs
  std::function<std::uint64_t()> now_ms;     // empty: base::unix_time_ms
  std::string data_file;                     // the SQLite database; empty: everything in memory only
};

class AccountService {
 public:
  // `signal` (may be null) gives presence and the device tokens; it must outlive this service.
  AccountService(AccountServiceOptions options, SignalService* signal);
  // Hands the device bindings that changed since the last timer to the data file: the server must
  // have stopped (or never run), and `signal` must still be there.
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // load() opens the data file (when the options name one) and reads what it holds, signaling's device
  // bindings included, which it keeps from then on; before install() and before the server starts.
  // Fails when the file cannot be used, also when another service holds it.
  base::Status load();

  // install() adds /api/account (POST) and /api/chat (GET, POST), and the expiry timer.
  void install(HttpServer& server);

  // sweep() drops expired envelopes, sessions and failure records (the timer calls it; any thread).
  void sweep();
  // inbox_bytes(): the cost of every inbox's envelopes together (any thread).
  std::size_t inbox_bytes() const;

  HttpResponse handle_account(const HttpRequest& request);
  HttpResponse handle_chat(const HttpRequest& request);

  // ---- test hooks ----
  // fail_next(): the next `count` account requests are answered with `response` as it is (counted,
  // not looked at), for the client's error tables.
  void fail_next(HttpResponse response, int count = 1);
  // fail_next_chat(): the same for the inbox.
  void fail_next_chat(HttpResponse response, int count = 1);
  // set_online(): marks a code online (or not) besides what signaling says.
  void set_online(const std::string& code, bool online);
  // inject_envelope(): stores an envelope value for a recipient as it is, unchecked.
  void inject_envelope(const std::string& to, std::string envelope_json);
  // Requests that reached each route (faulted ones included).
  std::uint64_t account_requests() const;
  std::uint64_t chat_requests() const;
  // expire_tokens(): every session ends now, also in the data file (a service that lost them).
  void expire_tokens();
  // failure_records(): the names whose wrong keys or sign-in addresses are held now.
  std::size_t failure_records() const;

 private:
  struct Roster {
    std::string ciphertext_hex;
    std::string nonce_hex;
    std::uint32_t version = 0;
  };
  struct User {
    std::string auth_hash;  // SHA-256 over the service secret and the auth key
    std::string auth_salt_hex, wrap_salt_hex, wrapped_dek_hex, dek_nonce_hex;
    Roster roster;
    bool used = false;          // signed in to since it was made, or holding a list
    std::uint64_t order = 0;    // the order accounts were made in (unused_)
  };
  struct Session {
    std::string username;
    std::uint64_t expires_ms = 0;
    std::uint64_t order = 0;  // sessions that expire alike ended in the order they began
  };
  struct Stored {
    std::string from;           // the sending device
    std::string envelope_json;  // as the sender wrote it
    std::uint64_t expires_ms = 0;
    std::uint64_t id = 0;       // counts up across all inboxes of this run: the pages' cursor; set by add_line()
    std::int64_t file_id = 0;   // its row in the data file (0: none)
  };
  struct Inbox {
    std::deque<Stored> lines;                     // oldest first
    std::map<std::string, std::size_t> senders;  // lines held, by sending device
  };

  std::uint64_t now_ms() const;
  // expire() drops the expired envelopes at the front of an inbox, expire_inboxes() those of every
  // inbox (and inboxes left empty). With mutex_ held, as are the other steps below.
  void expire(Inbox& box, std::uint64_t now);
  void expire_inboxes(std::uint64_t now);
  // add_line() stores a line for `to`, charged to `key`; push_out() drops the line `id` to make room
  // for another sender's; drop_line() takes a line out of its inbox.
  void add_line(const std::string& to, Stored line, const ShareKey& key);
  void push_out(std::uint64_t id);
  void drop_line(Inbox& box, std::deque<Stored>::iterator line);
  // chat_room(): makes room for a line of `cost` from `key`, or the refusal.
  std::optional<HttpResponse> chat_room(const ShareKey& key, std::size_t cost, std::uint64_t now);
  // keep_bindings(): signaling's device bindings into the data file.
  base::Status keep_bindings(const std::vector<DeviceBinding>& kept, const std::vector<std::string>& forgotten);
  // add_session() records a sign-in from `address` for its user, ending the user's oldest session when
  // it has as many as it may; note_session() puts a session in memory; end_session() removes one from
  // memory (the file is the caller's).
  base::Status add_session(const std::string& token_hash, const std::string& username, std::uint64_t expires_ms,
                           const std::string& address);
  void note_session(const std::string& token_hash, const std::string& username, std::uint64_t expires_ms);
  void end_session(std::map<std::string, Session>::iterator session);
  // roster_over(): what a roster of `hex` characters counts against the roster pool.
  std::size_t roster_over(std::size_t hex) const;
  // line_cost(): what a line counts against the budgets.
  static std::size_t line_cost(const Stored& line);
  // The account request being answered (account_service.cpp).
  struct AccountCall;
  // account_locked() reads the body, checks its protocol version and runs its action from the table
  // of actions. With mutex_ held, as are the steps below.
  HttpResponse account_locked(const HttpRequest& request);
  // signed_in() finds the session of the bearer token and its user for the call, or the refusal.
  std::optional<HttpResponse> signed_in(AccountCall& call);
  // One step per action; those of a signed-in user find the caller's session and user in the call.
  HttpResponse register_user(const AccountCall& call);
  HttpResponse login_pre(const AccountCall& call);
  HttpResponse login(const AccountCall& call);
  // mark_used(): the user was signed in to or saved a list; it never gives way to a new account.
  void mark_used(std::map<std::string, User>::iterator user);
  // remove_user(): an unused account gives way, with its sessions (the file is the caller's).
  void remove_user(const std::string& name);
  HttpResponse logout(const AccountCall& call);
  HttpResponse roster_get(const AccountCall& call);
  HttpResponse roster_put(const AccountCall& call);
  HttpResponse presence(const AccountCall& call);
  HttpResponse chat_locked(const HttpRequest& request);
  HttpResponse chat_page(const HttpRequest& request, const std::string& device, std::uint64_t now);
  HttpResponse chat_post(const HttpRequest& request, const BoundDevice& sender, std::uint64_t now);

  AccountServiceOptions options_;
  SignalService* signal_;
  // Hashes auth keys and tokens and makes the fake salts of unknown names; random, and kept in the
  // data file when there is one, so that hashes and salts stay the same across restarts.
  std::string secret_;
  std::unique_ptr<AccountStore> store_;  // null: nothing is kept past the run

  mutable std::mutex mutex_;
  std::map<std::string, User> users_;                            // by user name
  std::map<std::string, Session> sessions_;                      // by the token's hash
  // Each user's sessions' tokens' hashes by their expiry and order (the oldest first).
  std::map<std::string, std::map<std::pair<std::uint64_t, std::uint64_t>, std::string>> sessions_by_user_;
  std::uint64_t next_session_order_ = 0;
  std::size_t roster_pool_used_ = 0;                             // the rosters' parts past their free part
  std::map<std::string, Inbox> inboxes_;                         // by recipient code
  FairShare inbox_shares_;                                       // the cost of every inbox's envelopes, by id
  std::map<std::uint64_t, std::string> line_at_;                 // the recipient of each line, by id
  std::uint64_t next_line_id_ = 1;
  std::uint64_t last_expiry_ = 0;                                // when every inbox was last expired
  // The unused accounts, by the order they were made in (the oldest gives way first).
  std::set<std::pair<std::uint64_t, std::string>> unused_;
  std::uint64_t next_user_order_ = 0;
  // Failed logins in the window and the addresses each name signed in from lately.
  std::unique_ptr<LoginGuard> guard_;
  std::set<std::string> online_overrides_;
  std::deque<HttpResponse> account_faults_;
  std::deque<HttpResponse> chat_faults_;
  std::uint64_t account_requests_ = 0;
  std::uint64_t chat_requests_ = 0;
};

}  // namespace dev_server
