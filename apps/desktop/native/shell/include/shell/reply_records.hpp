// The records the commands answer with, written as compact JSON with their keys in declaration order
// (every key present, an absent value as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_core/service_records.hpp"
#include "base/result.hpp"
#include "store/records.hpp"

namespace jsonio {
class JsonWriter;
}

namespace shell {

struct IdentityView {
  std::string device_id;
  std::string device_name;
  std::string connection_code;  // the same text as device_id
};

// The settings without the device token and the assistant's fields.
struct SettingsView {
  std::string device_id;
  std::string device_name;
  std::string signaling_base_url;
  std::string default_quality;
  std::string default_viewer_scale;
  bool skipped_onboarding = false;
};

enum class AccountStatus { LoggedOut, SavedAccount, LoggedIn };

struct AccountStateView {
  AccountStatus status = AccountStatus::LoggedOut;
  std::optional<std::string> username;     // none for logged_out
  std::optional<std::uint64_t> expires_ms;  // only for logged_in with a known end time
};

// account_state_name() is "logged_out", "saved_account" or "logged_in".
const char* account_state_name(AccountStatus status);

// account_state_view() derives the state in this order: a session in memory (its end time, none when
// 0), else a saved account's user name, else logged out.
AccountStateView account_state_view(const std::optional<std::string>& session_user, std::uint64_t session_expires_ms,
                                    const std::optional<std::string>& saved_user);


void write_record(jsonio::JsonWriter& w, const IdentityView& r);
void write_record(jsonio::JsonWriter& w, const SettingsView& r);
void write_record(jsonio::JsonWriter& w, const AccountStateView& r);
void write_record(jsonio::JsonWriter& w, const app_core::ComputerView& r);
void write_record(jsonio::JsonWriter& w, const app_core::ComputersView& r);
void write_record(jsonio::JsonWriter& w, const app_core::PresenceView& r);

// reply_json() writes a reply record, or a list of any record with a writer, as compact JSON.
template <class R>
std::string reply_json(const R& record);
template <class R>
std::string reply_json(const std::vector<R>& records);

}  // namespace shell
