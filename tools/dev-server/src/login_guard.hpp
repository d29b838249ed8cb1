// LoginGuard: which sign-ins the account service hears, from the wrong keys it met lately and the
// addresses each name signed in from. No clock, sockets or files: its owner passes the time in and
// keeps the known addresses in its data file. Not thread-safe; its owner's lock.
//
// Wrong keys count per name and client address (past per_address within the window, that address's
// sign-ins to the name are held back unread) and per name from all addresses (past per_name, only the
// addresses the name signed in from lately are heard). An unknown name counts as a wrong key does, so
// that its answers look alike.
//
// Bounded whatever names clients make up: a name with an account has one record (the owner tells which
// names have one, and there are at most as many as accounts), a name without one has a record only
// among the latest unknown_names such names to fail (a flood of made-up names cycles those, never the
// record of a name with an account, so it cannot clear the count of a name it guesses at); a name holds
// at most addresses_per_name address records (the known ones kept first) of at most per_address times
// each, and its own at most per_name times. The window's times past the latest `limit` cannot change
// an answer, so no more are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dev_server {

struct LoginGuardLimits {
  std::uint32_t per_address = 5;       // wrong keys per name and client address in the window
  std::uint32_t per_name = 20;         // from all addresses; then only known addresses are heard
  std::size_t known_addresses = 16;    // the latest addresses a name signed in from
  std::uint64_t window_ms = 60'000;
  std::size_t unknown_names = 16384;   // names without an account whose wrong keys are counted at once
  std::size_t addresses_per_name = 48;
};

class LoginGuard {
 public:
  explicit LoginGuard(LoginGuardLimits limits) : limits_(limits) {}

  // held_back(): how long (ms) sign-ins to `name` from `address` are held back unread, or none when
  // they are heard now.
  std::optional<std::uint64_t> held_back(const std::string& name, const std::string& address, std::uint64_t now) const;
  // failed() counts a wrong key (or an unknown name) for `name` from `address`; `account`: the name
  // has an account.
  void failed(const std::string& name, const std::string& address, std::uint64_t now, bool account);
  // signed_in(): `name` (which has an account) signed in, or was made, from `address`.
  void signed_in(const std::string& name, const std::string& address);
  // account_made(): `name` has an account from now on (its record, if any, stays); forget(): it has
  // none any more, and what was known of it goes.
  void account_made(const std::string& name);
  void forget(const std::string& name);
  // sweep() drops the times that have left the window, and records left with nothing.
  void sweep(std::uint64_t now);

  // The addresses `name` signed in from, the latest last.
  std::vector<std::string> known(const std::string& name) const;
  // records(): the names with a record now (tests and diagnostics).
  std::size_t records() const { return records_.size(); }

 private:
  // Failure times, oldest first, at most the limit that applies.
  using Times = std::vector<std::uint64_t>;
  struct AddressRecord {
    std::string address;
    Times times;
  };
  struct Record {
    bool account = false;
    Times times;                         // from every address
    std::vector<AddressRecord> by_address;
    std::vector<std::string> known;      // the addresses it signed in from, the latest last
    std::list<std::string>::iterator unknown_at{};  // its place among unknown names (when !account)
  };

  bool full(const Times& times, std::uint32_t limit, std::uint64_t now) const;
  void add(Times& times, std::uint32_t limit, std::uint64_t now) const;
  void drop_old(Times& times, std::uint64_t now) const;
  AddressRecord& address_record(Record& record, const std::string& address);
  // record(): the record of `name`, made when absent (a name without an account may push out the
  // unknown name that failed longest ago).
  Record& record(const std::string& name, bool account);
  void erase(std::map<std::string, Record>::iterator it);

  LoginGuardLimits limits_;
  std::map<std::string, Record> records_;  // by name
  std::list<std::string> unknown_;         // names without an account, the one that failed longest ago first
};

}  // namespace dev_server
