// The signed-in user's computer list: its sealing under the account's data key, the merge of two
// lists, the import of favorites and the checks of names. Pure functions (new_computer_id draws from
// the secure generator); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "account_client/account_crypto.hpp"
#include "store/records.hpp"

namespace account {

inline constexpr std::size_t kMaxComputers = 128;
inline constexpr std::size_t kMaxRosterPlaintext = 65536;  // bytes of the compact JSON
inline constexpr std::size_t kMaxRosterNameLength = 64;        // characters

// The list as the service and the cache hold it; version 0 means the service holds none.
struct SealedRoster {
  std::string ciphertext_hex;
  std::string nonce_hex;
  std::uint32_t version = 0;
};

// seal_roster(): compact JSON (at most 65536 bytes, else "The computer list is too large to sync."),
// sealed for the user name; the version is left 0 for the caller.
base::Result<SealedRoster> seal_roster(const node::SecretKey& data_key, std::string_view username,
                                       const store::RosterDoc& roster);

// open_roster(): no list for version 0 or an empty ciphertext; else the list, or the text of what is
// wrong with it ("The saved computer list is too large to be valid.", a "bad hex (...)" text, "The
// saved computer list could not be decrypted.", "The saved computer list is damaged (unreadable): ...").
base::Result<std::optional<store::RosterDoc>> open_roster(const node::SecretKey& data_key, std::string_view username,
                                                          const SealedRoster& sealed);

// merge_rosters(): the service's entries (the first of each code), then each local entry replaces the
// entry of its code when that one is older, or is appended when its code is new; the first 128 stay.
store::RosterDoc merge_rosters(const std::vector<store::RosterEntry>& service, const std::vector<store::RosterEntry>& local);

// import_favorites(): each favorite whose trimmed, lower-cased code is not empty and not yet listed is
// appended with `now` as both times; the first 128 stay.
store::RosterDoc import_favorites(store::RosterDoc roster, const std::vector<store::Favorite>& favorites, std::uint64_t now);

// roster_from_favorites(): the first list of a registration: every favorite with a non-empty code, in
// order, neither deduplicated nor cut.
store::RosterDoc roster_from_favorites(const std::vector<store::Favorite>& favorites, std::uint64_t now);

// validate_computer_name(): the trimmed name; "Enter a name." when empty, "Name must be at most 64
// characters." when longer.
base::Result<std::string> validate_computer_name(std::string_view name);

// new_computer_id(): 8 lower-case hex digits from the secure generator.
std::string new_computer_id();

}  // namespace account
