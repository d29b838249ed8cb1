#include "shell/reply_records.hpp"

#include <nlohmann/json.hpp>

#include "jsonio/text_reader.hpp"
#include "jsonio/value.hpp"
#include "jsonio/writer.hpp"

namespace shell {

using nlohmann::json;

const char* account_state_name(AccountStatus status) {
  switch (status) {
    case AccountStatus::LoggedOut: return "logged_out";
    case AccountStatus::SavedAccount: return "saved_account";
    case AccountStatus::LoggedIn: return "logged_in";
  }
  return "logged_out";
}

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
  for (const auto& c : r.computers) write_record(w, c);
  w.end_array().key("server_version").u64(r.server_version).end_object();
}

void write_record(jsonio::JsonWriter& w, const PresenceView& r) {
  w.begin_object().key("online").begin_array();
  for (const auto& code : r.online) w.string(code);
  w.end_array().end_object();
}

template <class R>
std::string reply_json(const R& record) {
  jsonio::JsonWriter w;
  using shell::write_record;
  using store::write_record;
  write_record(w, record);
  return w.take();
}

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

template std::string reply_json<IdentityView>(const IdentityView&);
template std::string reply_json<SettingsView>(const SettingsView&);
template std::string reply_json<AccountStateView>(const AccountStateView&);
template std::string reply_json<ComputersView>(const ComputersView&);
template std::string reply_json<PresenceView>(const PresenceView&);
template std::string reply_json<store::Favorite>(const store::Favorite&);
template std::string reply_json<store::Favorite>(const std::vector<store::Favorite>&);
template std::string reply_json<store::Pairing>(const std::vector<store::Pairing>&);
template std::string reply_json<store::ChatLine>(const std::vector<store::ChatLine>&);

// ---- readers ---------------------------------------------------------------------------------------

namespace {

using jsonio::ValueField;

ValueField required(std::string_view name, std::function<base::Status(const json&)> read) {
  return {name, ValueField::Kind::Required, std::move(read), {}};
}

}  // namespace

base::Result<ChatEnvelope> read_chat_envelope(const json& value) {
  ChatEnvelope r;
  const ValueField fields[] = {
      required("v", [&](const json& x) { return jsonio::value_u32(x, r.v); }),
      required("from", [&](const json& x) { return jsonio::value_text(x, r.from); }),
      required("nonce_hex", [&](const json& x) { return jsonio::value_text(x, r.nonce_hex); }),
      required("ct_hex", [&](const json& x) { return jsonio::value_text(x, r.ct_hex); }),
      required("ts_ms", [&](const json& x) { return jsonio::value_u64(x, r.ts_ms); }),
  };
  ORV_TRY(jsonio::read_value_record(value, "ChatEnvelope", fields));
  return r;
}


base::Result<ConnectParams> read_connect_params(const json& value) {
  ConnectParams r;
  const ValueField fields[] = {required("device_code", [&](const json& x) { return jsonio::value_text(x, r.device_code); })};
  ORV_TRY(jsonio::read_value_record(value, "ConnectParams", fields));
  return r;
}

base::Result<ClickParams> read_click_params(const json& value) {
  ClickParams r;
  const ValueField fields[] = {
      required("x", [&](const json& x) { return jsonio::value_f64(x, r.x); }),
      required("y", [&](const json& x) { return jsonio::value_f64(x, r.y); }),
      {"button", ValueField::Kind::Optional,
       [&](const json& x) -> base::Status {
         std::string b;
         ORV_TRY(jsonio::value_text(x, b));
         r.button = std::move(b);
         return {};
       },
       {}},
  };
  ORV_TRY(jsonio::read_value_record(value, "ClickParams", fields));
  return r;
}

base::Result<TypeTextParams> read_type_text_params(const json& value) {
  TypeTextParams r;
  const ValueField fields[] = {required("text", [&](const json& x) { return jsonio::value_text(x, r.text); })};
  ORV_TRY(jsonio::read_value_record(value, "TypeTextParams", fields));
  return r;
}

base::Result<KeyParams> read_key_params(const json& value) {
  KeyParams r;
  const ValueField fields[] = {required("name", [&](const json& x) { return jsonio::value_text(x, r.name); })};
  ORV_TRY(jsonio::read_value_record(value, "KeyParams", fields));
  return r;
}

base::Result<ScrollParams> read_scroll_params(const json& value) {
  ScrollParams r;
  const ValueField fields[] = {required("delta_v", [&](const json& x) { return jsonio::value_i32(x, r.delta_v); })};
  ORV_TRY(jsonio::read_value_record(value, "ScrollParams", fields));
  return r;
}

base::Result<WaitParams> read_wait_params(const json& value) {
  WaitParams r;
  const ValueField fields[] = {{"timeout_ms", ValueField::Kind::Optional,
                                [&](const json& x) -> base::Status {
                                  std::uint64_t t = 0;
                                  ORV_TRY(jsonio::value_u64(x, t));
                                  r.timeout_ms = t;
                                  return {};
                                },
                                {}}};
  ORV_TRY(jsonio::read_value_record(value, "WaitParams", fields));
  return r;
}

namespace {

// The array forms accept nothing but an array; the same field tables read the object form too.
template <class R>
base::Result<R> array_only(const json& value, std::string_view name, base::Result<R> (*read)(const json&)) {
  if (!value.is_array()) return jsonio::value_invalid_type(value, jsonio::record_what(name));
  return read(value);
}

}  // namespace

base::Result<ConnectParams> read_connect_params_array(const json& v) {
  return array_only(v, "ConnectParams", read_connect_params);
}
base::Result<ClickParams> read_click_params_array(const json& v) { return array_only(v, "ClickParams", read_click_params); }
base::Result<TypeTextParams> read_type_text_params_array(const json& v) {
  return array_only(v, "TypeTextParams", read_type_text_params);
}
base::Result<KeyParams> read_key_params_array(const json& v) { return array_only(v, "KeyParams", read_key_params); }
base::Result<ScrollParams> read_scroll_params_array(const json& v) {
  return array_only(v, "ScrollParams", read_scroll_params);
}
base::Result<WaitParams> read_wait_params_array(const json& v) { return array_only(v, "WaitParams", read_wait_params); }

}  // namespace shell
