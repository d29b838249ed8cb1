// The JSON records the application keeps in its data folder or seals for the account service, with
// one reader (from the bytes of a whole document) and one writer each.
//
// Readers follow the strict document rules of jsonio/text_reader.hpp: object form by key in text
// order or array form by position, unknown keys skipped, repeated keys refused, every field required
// (only Pairing.pending_ack and Pairing.host_consented have defaults), errors ending in " at line L
// column C" and naming the record as "struct Favorite" or "struct Favorite with 3 elements". They
// check form only: hex digits, lengths and versions are the users' business. Writers put every field
// in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace jsonio {
class JsonWriter;
}

namespace store {

// One saved machine (favorites.json); also a reply of the favorite commands.
struct Favorite {
  std::string id;    // 8 lower-case hex digits when the store made it; a computer's id when copied
  std::string name;  // may be empty
  std::string code;  // the machine's connection code
  bool operator==(const Favorite&) const = default;
};

struct FavoritesDoc {
  std::vector<Favorite> favorites;
  bool operator==(const FavoritesDoc&) const = default;
};

// account.json: the account last registered or signed in here, with its key material (no password,
// no token).
struct AccountDoc {
  std::uint16_t v = 1;
  std::string username;
  std::string auth_salt_hex;    // 16 bytes
  std::string wrap_salt_hex;    // 16 bytes
  std::string wrapped_dek_hex;  // 48 bytes: the data key sealed with AES-256-GCM, tag included
  std::string dek_nonce_hex;    // 12 bytes
  bool operator==(const AccountDoc&) const = default;
};

// roster.json: the computer list as last synced, still sealed.
struct RosterCacheDoc {
  std::uint16_t v = 1;
  std::string username;
  std::string ciphertext_hex;
  std::string nonce_hex;  // 12 bytes
  std::uint32_t version = 0;
  bool operator==(const RosterCacheDoc&) const = default;
};

struct RosterEntry {
  std::string id;
  std::string name;
  std::string code;
  std::uint64_t added_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  bool operator==(const RosterEntry&) const = default;
};

// The plaintext computer list; only ever in memory, sealed before it is uploaded or cached.
struct RosterDoc {
  std::uint16_t v = 1;
  std::vector<RosterEntry> computers;
  bool operator==(const RosterDoc&) const = default;
};

// A pairing with another machine. Its secret lives in the credential store, never in pairings.json
// or a reply; files written before that rule may still carry "secret_hex", which the reader keeps in
// `legacy_secret_hex` (never written back) so that it can be moved into the credential store.
struct Pairing {
  std::string code;
  std::uint64_t created_ms = 0;
  bool pending_ack = false;
  std::optional<std::string> legacy_secret_hex;
  // host_consented: this machine's user once let the peer in as host. Only such a pairing lets the
  // peer's later requests in without a prompt; written only when true, false when absent.
  bool host_consented = false;
  bool operator==(const Pairing&) const = default;
};

struct PairingsDoc {
  std::vector<Pairing> pairings;
  bool operator==(const PairingsDoc&) const = default;
};

struct ChatLine {
  std::uint64_t id = 0;
  std::uint64_t ts_ms = 0;
  std::string sender;  // "user", "agent", "peer-user", "peer-agent"
  std::string body;
  bool operator==(const ChatLine&) const = default;
};

struct ChatDoc {
  std::vector<ChatLine> lines;  // oldest first
  bool operator==(const ChatDoc&) const = default;
};

// Readers: the bytes of a whole document.
base::Result<FavoritesDoc> read_favorites_doc(std::string_view bytes);
base::Result<Favorite> read_favorite(std::string_view bytes);
base::Result<AccountDoc> read_account_doc(std::string_view bytes);
base::Result<RosterCacheDoc> read_roster_cache_doc(std::string_view bytes);
base::Result<RosterDoc> read_roster_doc(std::string_view bytes);
base::Result<RosterEntry> read_roster_entry(std::string_view bytes);
base::Result<PairingsDoc> read_pairings_doc(std::string_view bytes);
base::Result<Pairing> read_pairing(std::string_view bytes);
base::Result<ChatDoc> read_chat_doc(std::string_view bytes);
base::Result<ChatLine> read_chat_line(std::string_view bytes);

// Writers: the record as one JSON value at the writer's position (compact or pretty by the writer).
void write_record(jsonio::JsonWriter& w, const Favorite& r);
void write_record(jsonio::JsonWriter& w, const FavoritesDoc& r);
void write_record(jsonio::JsonWriter& w, const AccountDoc& r);
void write_record(jsonio::JsonWriter& w, const RosterCacheDoc& r);
void write_record(jsonio::JsonWriter& w, const RosterEntry& r);
void write_record(jsonio::JsonWriter& w, const RosterDoc& r);
void write_record(jsonio::JsonWriter& w, const Pairing& r);  // code, created_ms, pending_ack[, host_consented]
void write_record(jsonio::JsonWriter& w, const PairingsDoc& r);
void write_record(jsonio::JsonWriter& w, const ChatLine& r);
void write_record(jsonio::JsonWriter& w, const ChatDoc& r);

// compact_json() and pretty_json() write any of the records above as a whole text.
template <class R>
std::string compact_json(const R& record);
template <class R>
std::string pretty_json(const R& record);

}  // namespace store
