/*
 * Fills the account, chat and assistant interfaces for a build that has no real services behind
 * them. Account calls are refused with fixed messages, chat accepts lines but keeps none, and the
 * assistant stores its configuration yet refuses to take messages. The classes are local, so the
 * three factories at the end are the way to get them. Of the three, only the assistant writes to
 * the credential store or the settings.
 */
#include "shell/standin_services.hpp"

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "jsonio/utf8.hpp"
#include "jsonio/value.hpp"
#include "shell/app_handle.hpp"
#include "shell/app_services.hpp"
#include "shell/service_url.hpp"

namespace shell {
namespace {

constexpr std::string_view kNotSignedIn = "Not signed in — unlock or sign in first.";
constexpr std::string_view kNoAccounts = "Accounts are not available in this build.";

// Two refusals are kept apart: registering and signing in fail because accounts are unavailable,
// while the computer list and presence fail because nobody is signed in. The calls that return
// nothing, apart from set_token_checked, do nothing.
class StandinAccount final : public AccountService {
 public:
  const std::optional<AccountSession>& session() const override { return session_; }
  bool token_checked() const override { return checked_; }
  void set_token_checked() override { checked_ = true; }
  void set_base_url(std::string_view) override {}
  void check_saved_session(store::Store&) override {}
  base::Status register_account(store::Store&, std::string_view, std::string_view) override { return unavailable(); }
  base::Status login(store::Store&, std::string_view, std::string_view) override { return unavailable(); }
  // A machine without a saved account gets a not-found error; one that has an account gets the
  // same refusal as `login`.
  base::Status unlock(store::Store& store, std::string_view) override {
    if (!store.account()) return base::not_found("No saved account on this machine.");
    return unavailable();
  }
  void logout(store::Store&) override {}
  base::Result<ComputersView> add_computer(store::Store&, std::string_view, std::string_view, std::string_view) override {
    return signed_out();
  }
  base::Result<ComputersView> add_this_computer(store::Store&, std::string_view, std::string_view) override {
    return signed_out();
  }
  base::Result<ComputersView> remove_computer(store::Store&, std::string_view, std::string_view) override {
    return signed_out();
  }
  base::Result<ComputersView> rename_computer(store::Store&, std::string_view, std::string_view, std::string_view) override {
    return signed_out();
  }
  base::Result<PresenceView> presence() override { return base::state_error(std::string(kNotSignedIn)); }

 private:
  static base::Status unavailable() { return base::state_error(std::string(kNoAccounts)); }
  // Returns a plain Error, not a Status, so that it can become the failed Result<ComputersView>
  // its callers return.
  static base::Error signed_out() { return base::state_error(std::string(kNotSignedIn)); }
  // Nothing assigns this, so session() hands out an empty optional for the object's whole life.
  std::optional<AccountSession> session_;
  bool checked_ = false;
};

// Keeps no state at all: pairings and history load as empty lists, even after lines were recorded.
class StandinChat final : public ChatService {
 public:
  std::vector<store::Pairing> load_pairings() override { return {}; }
  void remove_pairing(std::string_view) override {}
  store::ChatLine record_outgoing_chat(std::string_view, std::string_view sender, std::string_view text) override {
    // One clock reading fills both numbers of the line, so they are equal. The line goes back to
    // the caller and is not stored.
    const std::uint64_t now = base::unix_time_ms();
    return store::ChatLine{now, now, std::string(sender), std::string(text)};
  }
  std::vector<store::ChatLine> load_chat_history(std::string_view) override { return {}; }
  // Fails for every message, in step with load_pairings, which has no pairing to offer.
  base::Status send_inbox(const InboxMessage& message) override {
    return base::not_found("no pairing with " + message.code + " — connect once to establish chat");
  }
  void accept_paired_consent(const AppHandle&, std::string_view) override {}
  void offer_pairing(const AppHandle&, std::string_view) override {}
  void store_peer_pairing(const AppHandle&, std::string_view, std::string_view) override {}
  void confirm_pairing(const AppHandle&, std::string_view) override {}
  bool record_incoming_chat(const AppHandle&, std::string_view, std::uint64_t, std::uint64_t, std::string_view,
                            std::string_view) override {
    // The answer is the same for a repeated line, since there is no history to compare it with.
    return true;
  }
  void start_poller(const AppHandle&) override {}
};

// The assistant's configuration works (key in the credential store, URL and model in the settings);
// there is no worker behind it.
class StandinAssistant final : public AssistantService {
 public:
  // The provider is needed only while constructing; what the object keeps is the store it opens
  // for the assistant's key.
  explicit StandinAssistant(std::shared_ptr<store::CredentialProvider> credentials)
      : keys_(credentials->store(store::CredentialKind::AgentApiKey)) {}

  void respawn(const AppHandle&) override {}

  std::string status_json(const AppHandle& app) override {
    store::AppSettings settings;
    {
      // The settings are copied under the lock and the lock is released at the end of this block,
      // so the key is loaded without holding up other users of the store.
      auto store = app.services().store.lock();
      settings = store->settings();
    }
    const auto key = keys_->load("agent-api-key");
    // Three things must hold: the load worked, a key was found and it is not empty. A failed load
    // therefore shows as not configured instead of failing the status call.
    const bool configured = key.ok() && key->has_value() && !(*key)->empty();
    return jsonio::compact_text(nlohmann::json{{"base_url", settings.agent_base_url},
                                               {"busy", false},
                                               {"configured", configured},
                                               {"model", settings.agent_model}});
  }

  // Fields left out keep their present value. A key is trimmed first: " k1 " is saved as "k1",
  // while one made only of spaces removes the saved key. The reply is the fresh status, built
  // after the changes.
  base::Result<std::string> configure(const AppHandle& app, const AgentConfigureArgs& args) override {
    if (args.api_key) {
      const std::string key(utf8::trim(*args.api_key));
      if (key.empty()) {
        ORV_TRY(keys_->remove("agent-api-key"));
      } else {
        ORV_TRY(keys_->save("agent-api-key", key));
      }
    }
    if (args.base_url || args.model) {
      // This lock has to end with the block, because status_json below takes the same one again.
      auto store = app.services().store.lock();
      // Works on a copy, so an address that check_service_url refuses returns before save_settings
      // and leaves the stored settings as they were.
      store::AppSettings next = store->settings();
      if (args.base_url) {
        next.agent_base_url = std::string(utf8::trim(*args.base_url));
        ORV_TRY(check_service_url(next.agent_base_url));
      }
      if (args.model) next.agent_model = std::string(utf8::trim(*args.model));
      ORV_TRY(store->save_settings(std::move(next)));
    }
    return status_json(app);
  }

  // Does not succeed for any text; blank text is reported as bad input, so that a caller can tell
  // it from the assistant not running.
  base::Status send(const AppHandle&, std::string_view text) override {
    if (utf8::trim(text).empty()) return base::invalid_input("empty message");
    return base::state_error("assistant not running");
  }

 private:
  std::unique_ptr<store::SessionStore> keys_;
};

}  // namespace

std::unique_ptr<AccountService> make_standin_account_service() { return std::make_unique<StandinAccount>(); }
std::unique_ptr<ChatService> make_standin_chat_service() { return std::make_unique<StandinChat>(); }
std::unique_ptr<AssistantService> make_standin_assistant(std::shared_ptr<store::CredentialProvider> credentials) {
  return std::make_unique<StandinAssistant>(std::move(credentials));
}

}  // namespace shell
