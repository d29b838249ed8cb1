// The account service's data file: users with their key material and rosters (and whether each was
// used, and when it was made), the sessions not yet ended (each by its token's hash, never the token),
// the addresses each user signed in from lately, the chat lines not yet expired and the device
// bindings of signaling not yet expired (each device id with its token's hash), in one SQLite database
// (WAL, one transaction per change), so that a restart of the service loses no account, signs nobody
// out, forgets no address a user signs in from, loses no undelivered line and leaves no machine's id
// free for another token. One service at a time holds the file.
//
// The file's version (SQLite's user_version) says which of its columns and tables it has; open() brings
// an older file up to date in place, and keeps what it holds (an account of a file from before the
// accounts' use was kept counts as used).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

struct sqlite3;

namespace dev_server {

class AccountStore {
 public:
  struct UserRow {
    std::string name;
    std::string auth_hash, auth_salt_hex, wrap_salt_hex, wrapped_dek_hex, dek_nonce_hex;
    std::string roster_ciphertext_hex, roster_nonce_hex;
    std::uint32_t roster_version = 0;
    bool used = false;               // signed in to since it was made, or holding a list
    std::uint64_t registered_ms = 0;  // when it was made
  };
  struct SessionRow {
    std::string token_hash;  // the token itself is never stored
    std::string username;
    std::uint64_t expires_ms = 0;
  };
  struct LineRow {
    std::string recipient, sender, envelope_json;
    std::uint64_t expires_ms = 0;
    std::int64_t id = 0;  // the row's, set by lines() and add_line()
  };
  struct AddressRow {
    std::string name;
    std::string address;
  };
  struct BindingRow {
    std::string device_id;
    std::string token_hash;  // the token itself is never stored
    std::uint64_t expires_ms = 0;
  };

  // open() opens (or creates, owner-only) the database at `path` and takes it for this process;
  // fails when the file cannot be used or another service holds it.
  static base::Result<std::unique_ptr<AccountStore>> open(const std::string& path);
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // secret() is the service's own secret, made on first use and kept.
  base::Result<std::string> secret(const std::string& fresh);
  // users(), sessions(), addresses(), lines() and bindings() read everything stored (the users in the
  // order they were made, each name's addresses the latest last, lines oldest first).
  base::Result<std::vector<UserRow>> users();
  base::Result<std::vector<SessionRow>> sessions();
  base::Result<std::vector<AddressRow>> addresses();
  base::Result<std::vector<LineRow>> lines();
  base::Result<std::vector<BindingRow>> bindings();

  // add_user() stores a new user together with its first session and the address it came from, after
  // removing the user `replaced` (when not empty) with all it held; all of it or none.
  base::Status add_user(const UserRow& user, const SessionRow& session, const std::string& address,
                        const std::string& replaced);
  // put_roster() stores a user's list (which makes the user used).
  base::Status put_roster(const std::string& name, const std::string& ciphertext_hex, const std::string& nonce_hex,
                          std::uint32_t version);
  // add_session() stores a sign-in: its session, the address it came from (at most `addresses` kept
  // per user, the latest), and that the user was used.
  base::Status add_session(const SessionRow& session, const std::string& address, std::size_t addresses);
  // drop_session() removes one session (signing out); drop_sessions() removes every one.
  base::Status drop_session(const std::string& token_hash);
  base::Status drop_sessions();
  // add_line() stores a line and returns its row's id; drop_line() removes one.
  base::Result<std::int64_t> add_line(const LineRow& line);
  base::Status drop_line(std::int64_t id);
  // keep_bindings() drops the bindings of `forgotten` and then stores or renews those of `kept`, in
  // one transaction.
  base::Status keep_bindings(const std::vector<BindingRow>& kept, const std::vector<std::string>& forgotten);
  // drop_expired() removes the lines, sessions and bindings that expire at or before `now_ms`.
  base::Status drop_expired(std::uint64_t now_ms);

 private:
  explicit AccountStore(sqlite3* db) : db_(db) {}
  base::Status exec(const char* sql);
  // migrate() brings the file's tables to this version, within the transaction open() holds.
  base::Status migrate();
  base::Status insert_session(const SessionRow& session);
  base::Status keep_address(const std::string& name, const std::string& address, std::size_t addresses);
  // in_transaction() runs `steps` within one transaction: all of them or none.
  base::Status in_transaction(const std::function<base::Status()>& steps);

  sqlite3* db_;
};

}  // namespace dev_server
