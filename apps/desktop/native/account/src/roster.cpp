/*
 * Turns a computer list into sealed hex text and back, and combines lists from different sources.
 * Sealing goes from compact JSON through encryption to hex, and opening reverses these steps, with
 * a separate error text for each kind of failure. The code identifies a computer when lists are
 * combined; ids are not compared. The functions share no state and work on their arguments.
 */
#include "account/roster.hpp"

#include <algorithm>

#include "base/random.hpp"
#include "jsonio/utf8.hpp"
#include "store/text_helpers.hpp"

namespace account {

namespace {

constexpr std::size_t kMaxOpenedHex = 131072;

// Compares exactly, so the code must already be in the form used by the list; import_favorites()
// passes it through normal_code() first.
bool has_code(const std::vector<store::RosterEntry>& list, std::string_view code) {
  for (const auto& e : list) {
    if (e.code == code) return true;
  }
  return false;
}

std::string normal_code(std::string_view code) { return utf8::to_ascii_lower(utf8::trim(code)); }

}  // namespace

// The size limit applies to the JSON before encryption and hex coding. The user name goes into the
// encryption, and open_roster() must be given the same one.
base::Result<SealedRoster> seal_roster(const node::SecretKey& data_key, std::string_view username,
                                       const store::RosterDoc& roster) {
  const std::string plain = store::compact_json(roster);
  if (plain.size() > kMaxRosterPlaintext) return base::invalid_input("The computer list is too large to sync.");
  auto sealed = node::encrypt_roster(data_key, base::ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()),
                                     username);
  if (!sealed.ok()) return base::internal_error(sealed.error().text());
  return SealedRoster{node::hex_lower(sealed->ciphertext), node::hex_lower(sealed->nonce), 0};
}

base::Result<std::optional<store::RosterDoc>> open_roster(const node::SecretKey& data_key, std::string_view username,
                                                          const SealedRoster& sealed) {
  if (sealed.version == 0 || sealed.ciphertext_hex.empty()) return std::optional<store::RosterDoc>();
  if (sealed.ciphertext_hex.size() > kMaxOpenedHex) {
    return base::invalid_input("The saved computer list is too large to be valid.");
  }
  // The list has no fixed length, so the expected byte count comes from the text itself: 200 hex
  // digits must give 100 bytes. The nonce below has a fixed length of 12.
  auto ciphertext = node::decode_hex_field(sealed.ciphertext_hex, sealed.ciphertext_hex.size() / 2, "roster");
  if (!ciphertext.ok()) return base::invalid_input(ciphertext.error().text());
  auto nonce_bytes = node::decode_hex_field(sealed.nonce_hex, 12, "roster nonce");
  if (!nonce_bytes.ok()) return base::invalid_input(nonce_bytes.error().text());
  node::Nonce nonce;
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
  auto plain = node::decrypt_roster(data_key, *ciphertext, nonce, username);
  if (!plain.ok()) return base::invalid_input("The saved computer list could not be decrypted.");
  auto doc = store::read_roster_doc(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!doc.ok()) return base::invalid_input("The saved computer list is damaged (unreadable): " + doc.error().message);
  return std::optional<store::RosterDoc>(std::move(doc).value());
}

// Equal times keep the service's entry. New local codes go to the end, so they are the first to be
// cut: 127 service entries and 3 new local ones make 130, and the last two are dropped.
store::RosterDoc merge_rosters(const std::vector<store::RosterEntry>& service, const std::vector<store::RosterEntry>& local) {
  store::RosterDoc out;
  for (const auto& e : service) {
    if (!has_code(out.computers, e.code)) out.computers.push_back(e);
  }
  for (const auto& e : local) {
    auto it = std::find_if(out.computers.begin(), out.computers.end(), [&](const auto& x) { return x.code == e.code; });
    if (it == out.computers.end()) {
      out.computers.push_back(e);
    } else if (it->updated_at_ms < e.updated_at_ms) {
      *it = e;
    }
  }
  if (out.computers.size() > kMaxComputers) out.computers.resize(kMaxComputers);
  return out;
}

// Each added code is seen by the next check, so " AB1 " and "ab1" among the favorites give one
// entry, "ab1", with the name of the first.
store::RosterDoc import_favorites(store::RosterDoc roster, const std::vector<store::Favorite>& favorites, std::uint64_t now) {
  for (const auto& f : favorites) {
    const std::string code = normal_code(f.code);
    if (code.empty() || has_code(roster.computers, code)) continue;
    roster.computers.push_back(store::RosterEntry{f.id, f.name, code, now, now});
  }
  if (roster.computers.size() > kMaxComputers) roster.computers.resize(kMaxComputers);
  roster.v = 1;
  return roster;
}

store::RosterDoc roster_from_favorites(const std::vector<store::Favorite>& favorites, std::uint64_t now) {
  store::RosterDoc roster;
  for (const auto& f : favorites) {
    const std::string code = normal_code(f.code);
    if (!code.empty()) roster.computers.push_back(store::RosterEntry{f.id, f.name, code, now, now});
  }
  return roster;
}

base::Result<std::string> validate_computer_name(std::string_view name) {
  const std::string trimmed(utf8::trim(name));
  if (trimmed.empty()) return base::invalid_input("Enter a name.");
  if (utf8::scalar_count(trimmed) > kMaxRosterNameLength) {
    return base::invalid_input("Name must be at most " + std::to_string(kMaxRosterNameLength) + " characters.");
  }
  return trimmed;
}

// Eight random bytes give 16 hex digits, of which the first 8 are kept, that is 32 random bits.
// The id is not compared with those already in a list.
std::string new_computer_id() { return store::hex_encode(base::random_bytes(8)).substr(0, 8); }

}  // namespace account
