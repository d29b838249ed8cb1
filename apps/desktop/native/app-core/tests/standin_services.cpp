/*
 * Gives account and chat services with fixed answers, so that the application's commands can run
 * where there are no accounts and no pairings. The account operations that return a result fail
 * with a short readable error, and the chat loads come back empty. Nothing is written to the store
 * or kept between calls, except the token-checked flag. Callers reach both classes only through
 * the two factory functions at the end, which return them as interface pointers.
 */
#include "standin_services.hpp"

#include <nlohmann/json.hpp>

#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "app_core/service_url.hpp"
#include "base/clock.hpp"
#include "jsonio/utf8.hpp"
#include "jsonio/value.hpp"

namespace app_core {
namespace {

// Answers the operations that need a session, while kNoAccounts answers those that would open one.
constexpr std::string_view kNotSignedIn = "Not signed in — unlock or sign in first.";
constexpr std::string_view kNoAccounts = "Accounts are not available in this build.";

class StandinAccount final : public AccountService {
 public:
  // No method assigns session_, so this stays empty. It returns a reference to the member, so the
  // result must not outlive the service.
  const std::optional<AccountSession>& session() const override { return session_; }
  bool token_checked() const override { return checked_; }
  void set_token_checked() override { checked_ = true; }
  void set_base_url(std::string_view) override {}
  void check_saved_session(store::Store&) override {}
  base::Status register_account(store::Store&, std::string_view, std::string_view) override { return unavailable(); }
  base::Status login(store::Store&, std::string_view, std::string_view) override { return unavailable(); }
  // The store is asked first, so a machine without a saved account gets not_found; only one that
  // has an account hears that accounts are unavailable.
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
  base::Result<ComputersView> sync_computers(store::Store&, std::string_view) override { return signed_out(); }
  base::Result<PresenceView> presence() override { return base::state_error(std::string(kNotSignedIn)); }

 private:
  static base::Status unavailable() { return base::state_error(std::string(kNoAccounts)); }
  // Returns a plain Error rather than a Status, so that methods with a ComputersView result can
  // return it directly.
  static base::Error signed_out() { return base::state_error(std::string(kNotSignedIn)); }
  std::optional<AccountSession> session_;
  bool checked_ = false;
};

class StandinChat final : public ChatService {
 public:
  std::vector<store::Pairing> load_pairings() override { return {}; }
  void remove_pairing(std::string_view) override {}
  store::ChatLine record_outgoing_chat(std::string_view, std::string_view sender, std::string_view text) override {
    // The clock is read once, so the line's first two numbers are equal. The line is only handed
    // back: load_chat_history() stays empty afterwards.
    const std::uint64_t now = base::unix_time_ms();
    return store::ChatLine{now, now, std::string(sender), std::string(text)};
  }
  std::vector<store::ChatLine> load_chat_history(std::string_view) override { return {}; }
  base::Status send_inbox(const InboxMessage& message) override {
    return base::not_found("no pairing with " + message.code + " — connect once to establish chat");
  }
  void accept_paired_consent(const AppHandle&, std::string_view, bool) override {}
  void prove_pairing(const AppHandle&, const engine::PairingBinding&) override {}
  void check_pairing_proof(const AppHandle&, const engine::PairingBinding&, const std::vector<std::uint8_t>&) override {}
  void offer_pairing(const AppHandle&, std::string_view) override {}
  void store_peer_pairing(const AppHandle&, std::string_view, std::string_view) override {}
  void confirm_pairing(const AppHandle&, std::string_view) override {}
  // Nothing is remembered, so a repeated id is answered as Recorded too.
  IncomingLine record_incoming_chat(const AppHandle&, std::string_view, std::uint64_t, std::uint64_t, std::string_view,
                                    std::string_view) override {
    return IncomingLine::Recorded;
  }
  void start_poller(const AppHandle&) override {}
  void stop_poller() override {}
};

}  // namespace

std::unique_ptr<AccountService> make_standin_account_service() { return std::make_unique<StandinAccount>(); }
std::unique_ptr<ChatService> make_standin_chat_service() { return std::make_unique<StandinChat>(); }

}  // namespace app_core
