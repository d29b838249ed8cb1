/*
 * Converts the stored records to JSON text and back. A public reader hands its bytes to
 * read_whole(), which starts from a default record and lets the read_into() overload for that type
 * fill it from a table of fields; lists go through read_list(), which calls the overload of the
 * element type. Writing mirrors this with write_record() and write_list(), and the two text
 * functions wrap it in a writer of their own. Key names stand in both the tables and the writers,
 * so the two must change together.
 */
#include "store/records.hpp"

#include "jsonio/text_reader.hpp"
#include "jsonio/writer.hpp"

namespace store {
namespace {

using jsonio::TextField;
using jsonio::TextReader;

// Each reader below lists its fields in declaration order.
base::Status read_into(TextReader& r, Favorite& out);
// read_list() needs these declarations above it: the overloads sit in an unnamed namespace, which
// argument-dependent lookup does not search. A new list element type needs one here too.
base::Status read_into(TextReader& r, RosterEntry& out);
base::Status read_into(TextReader& r, Pairing& out);
base::Status read_into(TextReader& r, ChatLine& out);

// An empty third member means the key has no default, so leaving it out is an error. The table
// order is also the array form: ["1a2b3c4d","Desk","0123456789abcdef"] fills id, name and code by
// position, and reordering the rows would change what such a text means.
base::Status read_into(TextReader& r, Favorite& out) {
  const TextField fields[] = {
      {"id", [&](TextReader& x) { return jsonio::read_text(x, out.id); }, {}},
      {"name", [&](TextReader& x) { return jsonio::read_text(x, out.name); }, {}},
      {"code", [&](TextReader& x) { return jsonio::read_text(x, out.code); }, {}},
  };
  return jsonio::read_record(r, "Favorite", fields);
}

// Appends to `out` without clearing it, which works because the record being filled starts with an
// empty list.
template <class T>
base::Status read_list(TextReader& r, std::vector<T>& out) {
  return jsonio::read_sequence(r, [&](TextReader& x) -> base::Status {
    T item;
    // One bad element fails the whole list; nothing is skipped. The item is appended only once it
    // is complete, and each starts from a fresh T, so no value carries over from the element
    // before.
    ORV_TRY(read_into(x, item));
    out.push_back(std::move(item));
    return base::Status{};
  });
}

// An empty array is a valid document, but an object without the key is refused: "{}" is not an
// empty list.
base::Status read_into(TextReader& r, FavoritesDoc& out) {
  const TextField fields[] = {
      {"favorites", [&](TextReader& x) { return read_list(x, out.favorites); }, {}},
  };
  return jsonio::read_record(r, "FavoritesDoc", fields);
}

// `v` is stored but compared with nothing here, so a document with v 2 reads just like one with v
// 1.
base::Status read_into(TextReader& r, AccountDoc& out) {
  const TextField fields[] = {
      {"v", [&](TextReader& x) { return jsonio::read_u16(x, out.v); }, {}},
      {"username", [&](TextReader& x) { return jsonio::read_text(x, out.username); }, {}},
      {"auth_salt_hex", [&](TextReader& x) { return jsonio::read_text(x, out.auth_salt_hex); }, {}},
      {"wrap_salt_hex", [&](TextReader& x) { return jsonio::read_text(x, out.wrap_salt_hex); }, {}},
      {"wrapped_dek_hex", [&](TextReader& x) { return jsonio::read_text(x, out.wrapped_dek_hex); }, {}},
      {"dek_nonce_hex", [&](TextReader& x) { return jsonio::read_text(x, out.dek_nonce_hex); }, {}},
  };
  return jsonio::read_record(r, "AccountDoc", fields);
}

// The sealed list stays hex text at this stage, so a successful read says nothing about whether it
// can be opened.
base::Status read_into(TextReader& r, RosterCacheDoc& out) {
  const TextField fields[] = {
      {"v", [&](TextReader& x) { return jsonio::read_u16(x, out.v); }, {}},
      {"username", [&](TextReader& x) { return jsonio::read_text(x, out.username); }, {}},
      {"ciphertext_hex", [&](TextReader& x) { return jsonio::read_text(x, out.ciphertext_hex); }, {}},
      {"nonce_hex", [&](TextReader& x) { return jsonio::read_text(x, out.nonce_hex); }, {}},
      {"version", [&](TextReader& x) { return jsonio::read_u32(x, out.version); }, {}},
  };
  return jsonio::read_record(r, "RosterCacheDoc", fields);
}

// The two times are taken as they come; an entry updated before it was added is accepted.
base::Status read_into(TextReader& r, RosterEntry& out) {
  const TextField fields[] = {
      {"id", [&](TextReader& x) { return jsonio::read_text(x, out.id); }, {}},
      {"name", [&](TextReader& x) { return jsonio::read_text(x, out.name); }, {}},
      {"code", [&](TextReader& x) { return jsonio::read_text(x, out.code); }, {}},
      {"added_at_ms", [&](TextReader& x) { return jsonio::read_u64(x, out.added_at_ms); }, {}},
      {"updated_at_ms", [&](TextReader& x) { return jsonio::read_u64(x, out.updated_at_ms); }, {}},
  };
  return jsonio::read_record(r, "RosterEntry", fields);
}

base::Status read_into(TextReader& r, RosterDoc& out) {
  const TextField fields[] = {
      {"v", [&](TextReader& x) { return jsonio::read_u16(x, out.v); }, {}},
      {"computers", [&](TextReader& x) { return read_list(x, out.computers); }, {}},
  };
  return jsonio::read_record(r, "RosterDoc", fields);
}

// secret_hex is fourth in the array form, between pending_ack and host_consented, although the
// writer never emits it. An older object with only code, created_ms and "secret_hex":"ab" gives
// pending_ack false, legacy_secret_hex "ab" and host_consented false.
base::Status read_into(TextReader& r, Pairing& out) {
  const TextField fields[] = {
      {"code", [&](TextReader& x) { return jsonio::read_text(x, out.code); }, {}},
      {"created_ms", [&](TextReader& x) { return jsonio::read_u64(x, out.created_ms); }, {}},
      {"pending_ack", [&](TextReader& x) { return jsonio::read_bool(x, out.pending_ack); },
       [&] { out.pending_ack = false; }},
      {"secret_hex",
       [&](TextReader& x) -> base::Status {
         // Read into a local first, so the optional is set only after a good read. An empty text
         // in the file still sets it, unlike an absent key.
         std::string secret;
         ORV_TRY(jsonio::read_text(x, secret));
         out.legacy_secret_hex = std::move(secret);
         return base::Status{};
       },
       [&] { out.legacy_secret_hex.reset(); }},
      {"host_consented", [&](TextReader& x) { return jsonio::read_bool(x, out.host_consented); },
       [&] { out.host_consented = false; }},
  };
  return jsonio::read_record(r, "Pairing", fields);
}

// Codes are not compared with each other, so two pairings with the same code both stay in the
// list.
base::Status read_into(TextReader& r, PairingsDoc& out) {
  const TextField fields[] = {
      {"pairings", [&](TextReader& x) { return read_list(x, out.pairings); }, {}},
  };
  return jsonio::read_record(r, "PairingsDoc", fields);
}

// Any text passes as sender; code that uses the line has to cope with unknown values.
base::Status read_into(TextReader& r, ChatLine& out) {
  const TextField fields[] = {
      {"id", [&](TextReader& x) { return jsonio::read_u64(x, out.id); }, {}},
      {"ts_ms", [&](TextReader& x) { return jsonio::read_u64(x, out.ts_ms); }, {}},
      {"sender", [&](TextReader& x) { return jsonio::read_text(x, out.sender); }, {}},
      {"body", [&](TextReader& x) { return jsonio::read_text(x, out.body); }, {}},
  };
  return jsonio::read_record(r, "ChatLine", fields);
}

// Lines keep the order of the file; they are not sorted by id or time.
base::Status read_into(TextReader& r, ChatDoc& out) {
  const TextField fields[] = {
      {"lines", [&](TextReader& x) { return read_list(x, out.lines); }, {}},
  };
  return jsonio::read_record(r, "ChatDoc", fields);
}

// Has to stay below the read_into() overloads it calls, for the same lookup reason as read_list().
// On an error the partly filled record is dropped and only the error returned.
template <class R>
base::Result<R> read_whole(std::string_view bytes) {
  R record;
  ORV_TRY(jsonio::read_document(bytes, [&](TextReader& r) { return read_into(r, record); }));
  return record;
}

// Writes only the array, so the caller must have written its key just before. An empty vector
// still gives an array, which the readers need because list keys have no default.
template <class T>
void write_list(jsonio::JsonWriter& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) write_record(w, item);
  w.end_array();
}

}  // namespace

base::Result<FavoritesDoc> read_favorites_doc(std::string_view b) { return read_whole<FavoritesDoc>(b); }
base::Result<Favorite> read_favorite(std::string_view b) { return read_whole<Favorite>(b); }
base::Result<AccountDoc> read_account_doc(std::string_view b) { return read_whole<AccountDoc>(b); }
base::Result<RosterCacheDoc> read_roster_cache_doc(std::string_view b) { return read_whole<RosterCacheDoc>(b); }
base::Result<RosterDoc> read_roster_doc(std::string_view b) { return read_whole<RosterDoc>(b); }
base::Result<RosterEntry> read_roster_entry(std::string_view b) { return read_whole<RosterEntry>(b); }
base::Result<PairingsDoc> read_pairings_doc(std::string_view b) { return read_whole<PairingsDoc>(b); }
base::Result<Pairing> read_pairing(std::string_view b) { return read_whole<Pairing>(b); }
base::Result<ChatDoc> read_chat_doc(std::string_view b) { return read_whole<ChatDoc>(b); }
base::Result<ChatLine> read_chat_line(std::string_view b) { return read_whole<ChatLine>(b); }

void write_record(jsonio::JsonWriter& w, const Favorite& r) {
  w.begin_object().key("id").string(r.id).key("name").string(r.name).key("code").string(r.code).end_object();
}

// The chain stops after the key because write_list() supplies the value; the object is closed only
// after that.
void write_record(jsonio::JsonWriter& w, const FavoritesDoc& r) {
  w.begin_object().key("favorites");
  write_list(w, r.favorites);
  w.end_object();
}

void write_record(jsonio::JsonWriter& w, const AccountDoc& r) {
  w.begin_object()
      .key("v").u64(r.v)
      .key("username").string(r.username)
      .key("auth_salt_hex").string(r.auth_salt_hex)
      .key("wrap_salt_hex").string(r.wrap_salt_hex)
      .key("wrapped_dek_hex").string(r.wrapped_dek_hex)
      .key("dek_nonce_hex").string(r.dek_nonce_hex)
      .end_object();
}

void write_record(jsonio::JsonWriter& w, const RosterCacheDoc& r) {
  w.begin_object()
      .key("v").u64(r.v)
      .key("username").string(r.username)
      .key("ciphertext_hex").string(r.ciphertext_hex)
      .key("nonce_hex").string(r.nonce_hex)
      .key("version").u64(r.version)
      .end_object();
}

void write_record(jsonio::JsonWriter& w, const RosterEntry& r) {
  w.begin_object()
      .key("id").string(r.id)
      .key("name").string(r.name)
      .key("code").string(r.code)
      .key("added_at_ms").u64(r.added_at_ms)
      .key("updated_at_ms").u64(r.updated_at_ms)
      .end_object();
}

void write_record(jsonio::JsonWriter& w, const RosterDoc& r) {
  w.begin_object().key("v").u64(r.v).key("computers");
  write_list(w, r.computers);
  w.end_object();
}

// legacy_secret_hex is left out on purpose, so saving a pairing read from an older file loses that
// secret unless it was moved elsewhere first.
void write_record(jsonio::JsonWriter& w, const Pairing& r) {
  w.begin_object()
      .key("code").string(r.code)
      .key("created_ms").u64(r.created_ms)
      .key("pending_ack").boolean(r.pending_ack);
  // Leaving out false loses nothing, since the reader restores false for an absent key. Without
  // consent a pairing is written with just code, created_ms and pending_ack.
  if (r.host_consented) w.key("host_consented").boolean(true);
  w.end_object();
}

void write_record(jsonio::JsonWriter& w, const PairingsDoc& r) {
  w.begin_object().key("pairings");
  write_list(w, r.pairings);
  w.end_object();
}

void write_record(jsonio::JsonWriter& w, const ChatLine& r) {
  w.begin_object()
      .key("id").u64(r.id)
      .key("ts_ms").u64(r.ts_ms)
      .key("sender").string(r.sender)
      .key("body").string(r.body)
      .end_object();
}

void write_record(jsonio::JsonWriter& w, const ChatDoc& r) {
  w.begin_object().key("lines");
  write_list(w, r.lines);
  w.end_object();
}

// The writer's default style applies here; pretty_json() differs only in asking for the other one.
template <class R>
std::string compact_json(const R& record) {
  jsonio::JsonWriter w;
  write_record(w, record);
  return w.take();
}

template <class R>
std::string pretty_json(const R& record) {
  jsonio::JsonWriter w(jsonio::JsonWriter::Style::Pretty);
  write_record(w, record);
  return w.take();
}

// The header only declares the two templates, so each record type must be instantiated here for
// other sources to link. A new record needs its own line below as well as a write_record()
// overload.
#define STORE_INSTANTIATE(R)                      \
  template std::string compact_json<R>(const R&); \
  template std::string pretty_json<R>(const R&);
STORE_INSTANTIATE(Favorite)
STORE_INSTANTIATE(FavoritesDoc)
STORE_INSTANTIATE(AccountDoc)
STORE_INSTANTIATE(RosterCacheDoc)
STORE_INSTANTIATE(RosterEntry)
STORE_INSTANTIATE(RosterDoc)
STORE_INSTANTIATE(Pairing)
STORE_INSTANTIATE(PairingsDoc)
STORE_INSTANTIATE(ChatLine)
STORE_INSTANTIATE(ChatDoc)
#undef STORE_INSTANTIATE

}  // namespace store
