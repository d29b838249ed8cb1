// The account service's data file: users with their key material and rosters, the sessions not yet
// ended (each by its token's hash, never the token), the chat lines not yet expired and the device
// bindings of signaling not yet expired (each device id with its token's hash), in one SQLite database
// (WAL, one transaction per change), so that a restart of the service loses no account, signs nobody
// out, loses no undelivered line and leaves no machine's id free for another token. One service at a
// time holds the file.
#pragma once

#include <cstdint>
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
  // users(), sessions(), lines() and bindings() read everything stored (lines oldest first).
  base::Result<std::vector<UserRow>> users();
  base::Result<std::vector<SessionRow>> sessions();
  base::Result<std::vector<LineRow>> lines();
  base::Result<std::vector<BindingRow>> bindings();

  // add_user() stores a new user together with its first session, both or neither.
  base::Status add_user(const UserRow& user, const SessionRow& session);
  base::Status put_roster(const std::string& name, const std::string& ciphertext_hex, const std::string& nonce_hex,
                          std::uint32_t version);
  base::Status add_session(const SessionRow& session);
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

  sqlite3* db_;
};

}  // namespace dev_server
