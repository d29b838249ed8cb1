/*
 * Builds a fresh settings record, reads one from JSON text and prints it back. Reading runs a
 * table of fields whose callbacks all write into one record; the optional keys also carry a
 * callback that fills in a default. Printing spells out the same keys by hand in the same order,
 * so a field added to one list has to be added to the other.
 */
#include "store/app_settings.hpp"

#include "base/random.hpp"
#include "jsonio/text_reader.hpp"
#include "jsonio/writer.hpp"
#include "base/random.hpp"
#include "store/text_helpers.hpp"

namespace store {

AppSettings AppSettings::make_default() {
  AppSettings s;
  // 8 bytes become 16 lower-case hex digits, exactly the form is_connection_code() accepts.
  s.device_id = hex_encode(base::random_bytes(8));
  s.device_name = "";
  s.signaling_base_url = std::string(kDefaultSignalingBaseUrl);
  s.default_quality = "balanced";
  s.default_viewer_scale = "fit";
  s.device_token = base::random_token_hex();
  s.skipped_onboarding = false;
  s.agent_base_url = std::string(kDefaultAgentBaseUrl);
  s.agent_model = std::string(kDefaultAgentModel);
  return s;
}

base::Result<AppSettings> read_app_settings(std::string_view bytes, bool* token_made) {
  using jsonio::TextField;
  using jsonio::TextReader;
  AppSettings s;
  // Each reader made here keeps a reference to its target string, so the record must stay in place
  // while the table is in use.
  const auto text = [](std::string& out) { return [&out](TextReader& r) { return jsonio::read_text(r, out); }; };
  const TextField fields[] = {
      {"device_id", text(s.device_id), {}},
      {"device_name", text(s.device_name), {}},
      {"signaling_base_url", text(s.signaling_base_url), {}},
      {"default_quality", text(s.default_quality), {}},
      {"default_viewer_scale", text(s.default_viewer_scale), {}},
      {"device_token", text(s.device_token),
       [&] {
         // Runs only for an absent key: a blank token in the text is kept as blank. The flag is
         // only ever raised, so the caller has to start it at false.
         s.device_token = base::random_token_hex();
         if (token_made) *token_made = true;
       }},
      {"skipped_onboarding", [&](TextReader& r) { return jsonio::read_bool(r, s.skipped_onboarding); },
       [&] { s.skipped_onboarding = false; }},
      {"agent_base_url", text(s.agent_base_url), [&] { s.agent_base_url = std::string(kDefaultAgentBaseUrl); }},
      {"agent_model", text(s.agent_model), [&] { s.agent_model = std::string(kDefaultAgentModel); }},
  };
  ORV_TRY(jsonio::read_document(bytes, [&](TextReader& r) { return jsonio::read_record(r, "AppSettings", fields); }));
  return s;
}

// Keys holding default values are written too, so reading this text back never draws another
// token.
std::string pretty_settings_json(const AppSettings& s) {
  jsonio::JsonWriter w(jsonio::JsonWriter::Style::Pretty);
  w.begin_object()
      .key("device_id").string(s.device_id)
      .key("device_name").string(s.device_name)
      .key("signaling_base_url").string(s.signaling_base_url)
      .key("default_quality").string(s.default_quality)
      .key("default_viewer_scale").string(s.default_viewer_scale)
      .key("device_token").string(s.device_token)
      .key("skipped_onboarding").boolean(s.skipped_onboarding)
      .key("agent_base_url").string(s.agent_base_url)
      .key("agent_model").string(s.agent_model)
      .end_object();
  return w.take();
}

}  // namespace store
