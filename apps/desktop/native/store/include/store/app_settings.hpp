// AppSettings: the desktop application's settings document (settings.json).
//
// Nine fields in declaration order, which is the order of the keys in the file and of the elements of
// the array form. Reading follows the strict document rules of jsonio/text_reader.hpp: the first five
// fields are required, a missing device_token gets a fresh one, a missing skipped_onboarding false,
// a missing agent_base_url or agent_model its default. The record trims and checks nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace store {

// Deployment values: the signaling service a fresh profile uses (the local development service,
// tools/dev-server, at its default port) and the assistant provider's API base.
inline constexpr std::string_view kDefaultSignalingBaseUrl = "http://127.0.0.1:8787";
inline constexpr std::string_view kDefaultAgentBaseUrl = "https://api.deepseek.com/v1";
inline constexpr std::string_view kDefaultAgentModel = "deepseek-flash";

struct AppSettings {
  std::string device_id;             // this installation's identity and connection code
  std::string device_name;           // empty: use the computer's name
  std::string signaling_base_url;    // blank: no service configured
  std::string default_quality;       // "auto", "low", "high"; anything else starts at balanced
  std::string default_viewer_scale;  // "one_to_one", anything else fit
  std::string device_token;          // bearer token at the service; never sent to the page
  bool skipped_onboarding = false;
  std::string agent_base_url;
  std::string agent_model;

  // make_default() draws a new device id (8 random bytes, 16 hex digits) and device token (32 random
  // bytes, 64 hex digits) on every call.
  static AppSettings make_default();
  bool operator==(const AppSettings&) const = default;
};

// read_app_settings() reads the bytes of settings.json; `token_made`, when given, is set when the
// file had no device_token and a fresh one was drawn (it is left alone otherwise).
base::Result<AppSettings> read_app_settings(std::string_view bytes, bool* token_made = nullptr);

// pretty_settings_json() is the file's text: all nine keys, two-space indent, no final line break.
std::string pretty_settings_json(const AppSettings& settings);

}  // namespace store
