/*
 * Turns the records that commands reply with into JSON text. Each record type has a write_record
 * overload that writes one object into a JsonWriter, and the reply_json templates choose the
 * overload, wrap lists in an array and hand back the finished text. The account view is worked out
 * here too, from the session and the saved user. Keys come out in the order they are written.
 */
#include "shell/reply_records.hpp"

#include "jsonio/writer.hpp"

using app_core::ComputersView;
using app_core::ComputerView;
using app_core::PresenceView;

namespace shell {

// The last return answers for a value outside the enumerators. With no default label, a compiler
// that checks enum switches can point out a status added without a name.
const char* account_state_name(AccountStatus status) {
  switch (status) {
    case AccountStatus::LoggedOut: return "logged_out";
    case AccountStatus::SavedAccount: return "saved_account";
    case AccountStatus::LoggedIn: return "logged_in";
  }
  return "logged_out";
}

// A live session wins over a saved account, so a user who has both is shown as logged in. An
// expiry of 0 stands for none known: session user "ann" with 0 gives LoggedIn with no expiry,
// while 5000 is passed on as 5000.
AccountStateView account_state_view(const std::optional<std::string>& session_user, std::uint64_t session_expires_ms,
                                    const std::optional<std::string>& saved_user) {
  if (session_user) {
    return {AccountStatus::LoggedIn, session_user,
            session_expires_ms == 0 ? std::nullopt : std::optional<std::uint64_t>(session_expires_ms)};
  }
  if (saved_user) return {AccountStatus::SavedAccount, saved_user, std::nullopt};
  return {};
}

void write_record(jsonio::JsonWriter& w, const IdentityView& r) {
  w.begin_object()
      .key("device_id").string(r.device_id)
      .key("device_name").string(r.device_name)
      .key("connection_code").string(r.connection_code)
      .end_object();
}

void write_record(jsonio::JsonWriter& w, const SettingsView& r) {
  w.begin_object()
      .key("device_id").string(r.device_id)
      .key("device_name").string(r.device_name)
      .key("signaling_base_url").string(r.signaling_base_url)
      .key("default_quality").string(r.default_quality)
      .key("default_viewer_scale").string(r.default_viewer_scale)
      .key("skipped_onboarding").boolean(r.skipped_onboarding)
      .end_object();
}

// All three keys are written in every state, with null for a missing expiry, so readers need not
// test whether the key exists.
void write_record(jsonio::JsonWriter& w, const AccountStateView& r) {
  w.begin_object().key("status").string(account_state_name(r.status)).key("username").optional_string(r.username);
  w.key("expires_ms");
  if (r.expires_ms) {
    w.u64(*r.expires_ms);
  } else {
    w.null();
  }
  w.end_object();
}

void write_record(jsonio::JsonWriter& w, const ComputerView& r) {
  w.begin_object()
      .key("id").string(r.entry.id)
      .key("name").string(r.entry.name)
      .key("code").string(r.entry.code)
      .key("added_at_ms").u64(r.entry.added_at_ms)
      .key("updated_at_ms").u64(r.entry.updated_at_ms)
      .key("is_self").boolean(r.is_self)
      .end_object();
}

void write_record(jsonio::JsonWriter& w, const ComputersView& r) {
  w.begin_object().key("computers").begin_array();
  // Calls the ComputerView overload above for each element; with no computers the array is still
  // written, empty.
  for (const auto& c : r.computers) write_record(w, c);
  w.end_array().key("server_version").u64(r.server_version).end_object();
}

void write_record(jsonio::JsonWriter& w, const PresenceView& r) {
  w.begin_object().key("online").begin_array();
  for (const auto& code : r.online) w.string(code);
  w.end_array().end_object();
}

// Both using lines are needed: a using declaration inside the function hides the overloads of the
// enclosing namespace, so naming only the store's would lose the ones above.
template <class R>
std::string reply_json(const R& record) {
  jsonio::JsonWriter w;
  using shell::write_record;
  using store::write_record;
  write_record(w, record);
  return w.take();
}

// Preferred over the single-record template for a vector because it is the more specialised match.
// An empty vector gives an empty array.
template <class R>
std::string reply_json(const std::vector<R>& records) {
  jsonio::JsonWriter w;
  using shell::write_record;
  using store::write_record;
  w.begin_array();
  for (const auto& r : records) write_record(w, r);
  w.end_array();
  return w.take();
}

// The template bodies live in this source file, so other files can link only against the
// instantiations listed here. A new reply type needs its line, and a list of it needs a separate
// one.
template std::string reply_json<IdentityView>(const IdentityView&);
template std::string reply_json<SettingsView>(const SettingsView&);
template std::string reply_json<AccountStateView>(const AccountStateView&);
template std::string reply_json<ComputersView>(const ComputersView&);
template std::string reply_json<PresenceView>(const PresenceView&);
template std::string reply_json<store::Favorite>(const store::Favorite&);
template std::string reply_json<store::Favorite>(const std::vector<store::Favorite>&);
template std::string reply_json<store::Pairing>(const std::vector<store::Pairing>&);
template std::string reply_json<store::ChatLine>(const std::vector<store::ChatLine>&);

}  // namespace shell
