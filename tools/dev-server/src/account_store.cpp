/*
 * Keeps the accounts, sessions, sign-in addresses, inbox lines and device bindings of the service
 * in one SQLite file. open() claims the file and brings its tables up to date in a single
 * transaction. After that, whole tables are read into lists of rows at start-up, while changes are
 * written one by one, with in_transaction() around those that touch several rows which must agree.
 * SQL that takes values goes through Statement, fixed SQL through exec(). The connection is opened
 * without SQLite's own mutex, so callers must not use a store from two threads at once.
 */
#include "account_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <functional>
#include <iterator>

namespace dev_server {

namespace {

// Runs at each open, so it creates only what is missing. A new column belongs in kMigrations and
// not here: an existing table would not receive it, and a new file runs through both.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
  name TEXT PRIMARY KEY,
  auth_hash TEXT NOT NULL,
  auth_salt_hex TEXT NOT NULL,
  wrap_salt_hex TEXT NOT NULL,
  wrapped_dek_hex TEXT NOT NULL,
  dek_nonce_hex TEXT NOT NULL,
  roster_ciphertext_hex TEXT NOT NULL DEFAULT '',
  roster_nonce_hex TEXT NOT NULL DEFAULT '',
  roster_version INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  username TEXT NOT NULL,
  expires_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS inbox (
  id INTEGER PRIMARY KEY,
  recipient TEXT NOT NULL,
  sender TEXT NOT NULL,
  envelope TEXT NOT NULL,
  expires_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS bindings (
  device_id TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL,
  expires_ms INTEGER NOT NULL);
)";

// The steps from each version of the file to the next (version 0: the tables above alone). An account
// kept before its use was kept counts as used: nothing tells that it was not.
constexpr const char* kMigrations[] = {
    R"(
ALTER TABLE users ADD COLUMN used INTEGER NOT NULL DEFAULT 1;
ALTER TABLE users ADD COLUMN registered_ms INTEGER NOT NULL DEFAULT 0;
CREATE TABLE addresses (
  name TEXT NOT NULL,
  address TEXT NOT NULL,
  seq INTEGER NOT NULL,
  PRIMARY KEY (name, address));
)",
};
// The number of steps is the version, so with one step it is 1. New steps go at the end, because a
// file remembers only how many it has been through.
constexpr int kVersion = static_cast<int>(std::size(kMigrations));

// Statement: one prepared statement, bound by position and stepped; finalized when it goes.
class Statement {
 public:
  // A failed prepare is remembered in status_ and reported by run(), so calls can be chained
  // without a test in between.
  Statement(sqlite3* db, const char* sql) : db_(db) { status_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  // Finalizing a null statement, as left by a failed prepare, does nothing.
  ~Statement() { sqlite3_finalize(stmt_); }
  // A copy would finalize the same statement twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds the next position; SQLite counts parameters from 1, hence the increment before use.
  // After an error further binds are skipped, so the first error is the one kept. SQLITE_TRANSIENT
  // makes SQLite copy the text, so `value` may go before run().
  Statement& text(const std::string& value) {
    if (status_ == SQLITE_OK) status_ = sqlite3_bind_text(stmt_, ++bound_, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLite's integers are signed 64-bit; the read methods cast them back to unsigned.
  Statement& integer(std::uint64_t value) {
    if (status_ == SQLITE_OK) status_ = sqlite3_bind_int64(stmt_, ++bound_, static_cast<sqlite3_int64>(value));
    return *this;
  }
  // run() steps until done; each row goes to `row`.
  base::Status run(const std::function<void(sqlite3_stmt*)>& row = {}) {
    // An earlier failed prepare or bind ends here, before a step is taken.
    if (status_ != SQLITE_OK) return failure();
    while (true) {
      const int step = sqlite3_step(stmt_);
      if (step == SQLITE_DONE) return {};
      if (step != SQLITE_ROW) {
        status_ = step;
        return failure();
      }
      if (row) row(stmt_);
    }
  }

 private:
  // The text is that of the connection's latest error, so it has to be fetched before db_ is used
  // again.
  base::Error failure() const { return base::io_error(std::string("data file: ") + sqlite3_errmsg(db_)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int status_ = SQLITE_OK;
  int bound_ = 0;
};

// A NULL column gives an empty string. The length comes from SQLite and not from a terminator, so
// a zero byte within the text does not cut it short.
std::string column_text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
}

}  // namespace

base::Result<std::unique_ptr<AccountStore>> AccountStore::open(const std::string& path) {
  // Created owner-only before SQLite sees it: the file holds key material.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::io_error("data file " + path + ": cannot be opened or created");
  ::close(fd);
  sqlite3* db = nullptr;
  // There is no create flag, as the file exists by now.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    // Without memory for a handle SQLite leaves db null, and there is nothing to ask for a
    // message. Otherwise a handle exists even after a failed open and has to be closed.
    const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return base::io_error("data file " + path + ": " + why);
  }
  // From here on the store owns db, so the early returns below close it, and closing rolls back a
  // transaction still open.
  std::unique_ptr<AccountStore> store(new AccountStore(db));
  // Exclusive locking: the first write takes the file for as long as this service runs, so that a
  // second service on the same file fails at once instead of both keeping diverging copies.
  for (const char* sql : {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                          "BEGIN IMMEDIATE"}) {
    // BEGIN IMMEDIATE has to be last: SQLite does not switch to WAL inside a transaction. It takes
    // the write lock right away, so a file held elsewhere shows up here.
    if (auto st = store->exec(sql); !st.ok()) {
      // An extended code carries its primary code in the low byte: 261 & 0xff is 5, which is
      // SQLITE_BUSY.
      if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_BUSY) {
        return base::io_error("data file " + path + " is in use by another service");
      }
      return base::io_error(path + ": " + st.error().message);
    }
  }
  // The schema, the migration steps and the version number are committed together below, so a
  // failure in between leaves the file at its earlier version.
  if (auto st = store->exec(kSchema); !st.ok()) return base::io_error(path + ": " + st.error().message);
  if (auto st = store->migrate(); !st.ok()) return base::io_error(path + ": " + st.error().message);
  if (auto st = store->exec("COMMIT"); !st.ok()) return base::io_error(path + ": " + st.error().message);
  return store;
}

// Relies on the transaction that open() holds. A new file reports version 0, runs the one step and
// is marked 1; a file at 1 runs nothing.
base::Status AccountStore::migrate() {
  int version = 0;
  ORV_TRY(Statement(db_, "PRAGMA user_version").run([&](sqlite3_stmt* row) { version = sqlite3_column_int(row, 0); }));
  // The layout of a later version is not known here, so the file is refused before anything in it
  // changes.
  if (version > kVersion) {
    return base::io_error("data file: made by a newer service (version " + std::to_string(version) + ")");
  }
  for (int step = version; step < kVersion; ++step) ORV_TRY(exec(kMigrations[step]));
  if (version == kVersion) return {};
  return exec(("PRAGMA user_version = " + std::to_string(kVersion)).c_str());
}

// Either the changes of all steps are kept or none. `steps` must not call a method that opens a
// transaction itself, since SQLite does not nest BEGIN. The error returned is that of the step or
// COMMIT that failed, not that of the ROLLBACK.
base::Status AccountStore::in_transaction(const std::function<base::Status()>& steps) {
  ORV_TRY(exec("BEGIN IMMEDIATE"));
  base::Status done = steps();
  if (done.ok()) done = exec("COMMIT");
  // A failed COMMIT may leave the transaction open; ROLLBACK then ends it (and fails harmlessly when
  // there is none).
  if (!done.ok()) exec("ROLLBACK").ignore_error();
  return done;
}

// Statements live only within the expression that runs them, so none is left open to keep the
// database from closing.
AccountStore::~AccountStore() { sqlite3_close(db_); }

base::Status AccountStore::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  // The message is copied before it is freed, as SQLite allocated it.
  std::string text = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return base::io_error("data file: " + text);
}

// Returns `fresh` on the first run and the stored secret on later ones; reading it back afterwards
// covers both cases.
base::Result<std::string> AccountStore::secret(const std::string& fresh) {
  // INSERT OR IGNORE keeps the secret of an earlier run.
  ORV_TRY(Statement(db_, "INSERT OR IGNORE INTO meta (key, value) VALUES ('secret', ?)").text(fresh).run());
  std::string kept;
  ORV_TRY(Statement(db_, "SELECT value FROM meta WHERE key = 'secret'").run([&](sqlite3_stmt* row) {
    kept = column_text(row, 0);
  }));
  return kept;
}

// Accounts from before registered_ms was kept have 0 there and come first; rowid settles ties.
// load() numbers the accounts in this order, which decides which unused one is replaced first.
base::Result<std::vector<AccountStore::UserRow>> AccountStore::users() {
  std::vector<UserRow> out;
  ORV_TRY(Statement(db_,
                    "SELECT name, auth_hash, auth_salt_hex, wrap_salt_hex, wrapped_dek_hex, dek_nonce_hex, "
                    "roster_ciphertext_hex, roster_nonce_hex, roster_version, used, registered_ms FROM users "
                    "ORDER BY registered_ms, rowid")
              .run([&](sqlite3_stmt* row) {
                // The column numbers follow the SELECT list and the values follow the fields of
                // UserRow, so a change to one needs the same change in the others.
                out.push_back(UserRow{column_text(row, 0), column_text(row, 1), column_text(row, 2),
                                      column_text(row, 3), column_text(row, 4), column_text(row, 5),
                                      column_text(row, 6), column_text(row, 7),
                                      static_cast<std::uint32_t>(sqlite3_column_int64(row, 8)),
                                      sqlite3_column_int64(row, 9) != 0,
                                      static_cast<std::uint64_t>(sqlite3_column_int64(row, 10))});
              }));
  return out;
}

// Sorted by seq within a name, so its latest sign-in comes last and load() replays them in the
// order they happened.
base::Result<std::vector<AccountStore::AddressRow>> AccountStore::addresses() {
  std::vector<AddressRow> out;
  ORV_TRY(Statement(db_, "SELECT name, address FROM addresses ORDER BY name, seq").run([&](sqlite3_stmt* row) {
    out.push_back(AddressRow{column_text(row, 0), column_text(row, 1)});
  }));
  return out;
}

// Comes in no set order; the service sorts the sessions by expiry itself. Ended ones are not
// filtered out here, so load() calls drop_expired() first.
base::Result<std::vector<AccountStore::SessionRow>> AccountStore::sessions() {
  std::vector<SessionRow> out;
  ORV_TRY(Statement(db_, "SELECT token_hash, username, expires_ms FROM sessions").run([&](sqlite3_stmt* row) {
    out.push_back(SessionRow{column_text(row, 0), column_text(row, 1),
                             static_cast<std::uint64_t>(sqlite3_column_int64(row, 2))});
  }));
  return out;
}

// The order of the ids is the order of arrival. The service rebuilds its inboxes in this order,
// and its expiry relies on older lines standing in front.
base::Result<std::vector<AccountStore::LineRow>> AccountStore::lines() {
  std::vector<LineRow> out;
  ORV_TRY(Statement(db_, "SELECT recipient, sender, envelope, expires_ms, id FROM inbox ORDER BY id").run([&](sqlite3_stmt* row) {
    out.push_back(LineRow{column_text(row, 0), column_text(row, 1), column_text(row, 2),
                          static_cast<std::uint64_t>(sqlite3_column_int64(row, 3)), sqlite3_column_int64(row, 4)});
  }));
  return out;
}

base::Result<std::vector<AccountStore::BindingRow>> AccountStore::bindings() {
  std::vector<BindingRow> out;
  ORV_TRY(Statement(db_, "SELECT device_id, token_hash, expires_ms FROM bindings").run([&](sqlite3_stmt* row) {
    out.push_back(BindingRow{column_text(row, 0), column_text(row, 1),
                             static_cast<std::uint64_t>(sqlite3_column_int64(row, 2))});
  }));
  return out;
}

// Writes the account, its first session and its address, and removes the replaced account, all or
// nothing. The roster fields of `u` are not written; the columns take their defaults of empty text
// and version 0.
base::Status AccountStore::add_user(const UserRow& u, const SessionRow& session, const std::string& address,
                                    const std::string& replaced) {
  return in_transaction([&]() -> base::Status {
    // Sessions and addresses are tied to the name alone. Left behind, they would belong to whoever
    // registers that name next.
    if (!replaced.empty()) {
      for (const char* sql : {"DELETE FROM users WHERE name = ?", "DELETE FROM sessions WHERE username = ?",
                              "DELETE FROM addresses WHERE name = ?"}) {
        ORV_TRY(Statement(db_, sql).text(replaced).run());
      }
    }
    ORV_TRY(Statement(db_,
                      "INSERT INTO users (name, auth_hash, auth_salt_hex, wrap_salt_hex, wrapped_dek_hex, dek_nonce_hex, "
                      "used, registered_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
                .text(u.name)
                .text(u.auth_hash)
                .text(u.auth_salt_hex)
                .text(u.wrap_salt_hex)
                .text(u.wrapped_dek_hex)
                .text(u.dek_nonce_hex)
                .integer(u.used ? 1 : 0)
                .integer(u.registered_ms)
                .run());
    ORV_TRY(insert_session(session));
    // The account is new, so one address is all there is to keep.
    return keep_address(u.name, address, 1);
  });
}

// One UPDATE changes the roster and marks the account as used, so the two cannot come apart. The
// version is written as given, the caller having compared it already. A name that does not exist
// changes no row and still counts as success.
base::Status AccountStore::put_roster(const std::string& name, const std::string& ciphertext_hex,
                                      const std::string& nonce_hex, std::uint32_t version) {
  return Statement(db_,
                   "UPDATE users SET roster_ciphertext_hex = ?, roster_nonce_hex = ?, roster_version = ?, used = 1 "
                   "WHERE name = ?")
      .text(ciphertext_hex)
      .text(nonce_hex)
      .integer(version)
      .text(name)
      .run();
}

// Opens no transaction, so that add_user() and add_session() can run it within theirs. A token
// hash already present fails on the primary key.
base::Status AccountStore::insert_session(const SessionRow& session) {
  return Statement(db_, "INSERT INTO sessions (token_hash, username, expires_ms) VALUES (?, ?, ?)")
      .text(session.token_hash)
      .text(session.username)
      .integer(session.expires_ms)
      .run();
}

// Puts the address on top of the name's list and then trims the list. An address already known is
// not added again but moves to the top with a new number. Runs within the caller's transaction.
base::Status AccountStore::keep_address(const std::string& name, const std::string& address, std::size_t addresses) {
  // The latest sign-in numbers above every other, so that the order survives equal clocks.
  ORV_TRY(Statement(db_,
                    "INSERT INTO addresses (name, address, seq) VALUES (?1, ?2, (SELECT IFNULL(MAX(seq), 0) + 1 FROM addresses)) "
                    "ON CONFLICT (name, address) DO UPDATE SET seq = excluded.seq")
              .text(name)
              .text(address)
              .run());
  // Keeps the highest numbers: with a limit of 2 and the numbers 3, 7 and 9, the row with 3 goes.
  // ?1 appears twice but is bound once.
  return Statement(db_,
                   "DELETE FROM addresses WHERE name = ?1 AND seq NOT IN "
                   "(SELECT seq FROM addresses WHERE name = ?1 ORDER BY seq DESC LIMIT ?2)")
      .text(name)
      .integer(addresses)
      .run();
}

// The sign-in also marks the account as used in the same transaction, so after a restart it is not
// taken for one that may be replaced.
base::Status AccountStore::add_session(const SessionRow& session, const std::string& address, std::size_t addresses) {
  return in_transaction([&]() -> base::Status {
    ORV_TRY(insert_session(session));
    ORV_TRY(Statement(db_, "UPDATE users SET used = 1 WHERE name = ?").text(session.username).run());
    return keep_address(session.username, address, addresses);
  });
}

// Deleting a session that is not in the file succeeds too.
base::Status AccountStore::drop_session(const std::string& token_hash) {
  return Statement(db_, "DELETE FROM sessions WHERE token_hash = ?").text(token_hash).run();
}

base::Status AccountStore::drop_sessions() { return exec("DELETE FROM sessions"); }

base::Result<std::int64_t> AccountStore::add_line(const LineRow& line) {
  ORV_TRY(Statement(db_, "INSERT INTO inbox (recipient, sender, envelope, expires_ms) VALUES (?, ?, ?, ?)")
              .text(line.recipient)
              .text(line.sender)
              .text(line.envelope_json)
              .integer(line.expires_ms)
              .run());
  // inbox.id is an INTEGER PRIMARY KEY and so the same as the rowid. It has to be read before the
  // next insert on this connection.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

base::Status AccountStore::drop_line(std::int64_t id) {
  return Statement(db_, "DELETE FROM inbox WHERE id = ?").integer(static_cast<std::uint64_t>(id)).run();
}

base::Status AccountStore::keep_bindings(const std::vector<BindingRow>& kept, const std::vector<std::string>& forgotten) {
  return in_transaction([&]() -> base::Status {
    // Deletes come before inserts, so a device that is in both lists ends up kept.
    for (const std::string& id : forgotten) ORV_TRY(Statement(db_, "DELETE FROM bindings WHERE device_id = ?").text(id).run());
    for (const BindingRow& binding : kept) {
      // device_id is the primary key, so a new binding of a device replaces its earlier one.
      ORV_TRY(Statement(db_, "INSERT OR REPLACE INTO bindings (device_id, token_hash, expires_ms) VALUES (?, ?, ?)")
                  .text(binding.device_id)
                  .text(binding.token_hash)
                  .integer(binding.expires_ms)
                  .run());
    }
    return {};
  });
}

// The three deletes are separate; if a later one fails, the earlier ones stand, and the next call
// does the rest. The bound includes now_ms itself, as the service's own expiry tests do.
base::Status AccountStore::drop_expired(std::uint64_t now_ms) {
  ORV_TRY(Statement(db_, "DELETE FROM inbox WHERE expires_ms <= ?").integer(now_ms).run());
  ORV_TRY(Statement(db_, "DELETE FROM bindings WHERE expires_ms <= ?").integer(now_ms).run());
  return Statement(db_, "DELETE FROM sessions WHERE expires_ms <= ?").integer(now_ms).run();
}

}  // namespace dev_server
