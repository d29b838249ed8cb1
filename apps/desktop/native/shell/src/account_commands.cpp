// The account, computer, chat-history and pairing commands. Account commands take "store" and then
// "account" and hold both until their reply is built; the pairing and history commands hold nothing
// (the chat service locks what it needs).
#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "app_core/service_url.hpp"
#include "commands.hpp"
#include "jsonio/utf8.hpp"
#include "shell/device_name.hpp"
#include "shell/reply_records.hpp"
#include "store/connection_code.hpp"

using app_core::AccountService;
using app_core::AppHandle;
using app_core::computers_view;
using app_core::ComputersView;
using app_core::PresenceView;
using app_core::use_settings_service_url;

namespace shell {
namespace {

// Only computers_list answers with this text; the other commands pass on whatever error the
// account service gives.
constexpr std::string_view kNotSignedIn = "Not signed in — unlock or sign in first.";

// Combines two sources: the live session gives the current username and expiry, the store gives
// the remembered username. With no session but a saved account, the page gets no current username,
// an expiry of 0 and the saved name. Read it after an operation, under the same locks, so that
// both halves describe the same moment.
AccountStateView state_of(const store::Store& store, const AccountService& account) {
  const auto& session = account.session();
  std::optional<std::string> saved;
  if (store.account()) saved = store.account()->username;
  return account_state_view(session ? std::optional<std::string>(session->username) : std::nullopt,
                            session ? session->expires_ms : 0, saved);
}

// with_account() runs `body` with "store" and then "account" held.
template <class F>
Reply with_account(const AppHandle& app, F&& body) {
  // The guards are locals, so they are released after the body has returned its reply, "account"
  // first and then "store". Code that took the two in the opposite order could deadlock with this.
  auto& services = app.services();
  auto store = services.store.lock();
  auto account = services.account.lock();
  // The first star goes through the guard to the unique_ptr, the second to the service it owns.
  return body(*store, **account);
}

// Shared by register, login and unlock. The service address from the settings is applied first, so
// the operation talks to the configured service; the first error ends the command, and only a
// successful operation is answered with the new state.
template <class F>
Reply sign_in(const AppHandle& app, F&& operation) {
  return with_account(app, [&](store::Store& store, AccountService& account) -> Reply {
    ORV_TRY(use_settings_service_url(store, account));
    ORV_TRY(operation(store, account));
    return reply_json(state_of(store, account));
  });
}

// Like sign_in(), but the operation itself yields the view to send, so nothing is read back from
// the session afterwards.
template <class F>
Reply computer_change(const AppHandle& app, F&& operation) {
  return with_account(app, [&](store::Store& store, AccountService& account) -> Reply {
    ORV_TRY(use_settings_service_url(store, account));
    ORV_ASSIGN_OR_RETURN(const ComputersView view, operation(store, account));
    return reply_json(view);
  });
}

}  // namespace

Reply account_state(const AppHandle& app) {
  return with_account(app, [](store::Store& store, AccountService& account) -> Reply {
    // The saved token is checked with the service once per run, however often the page asks.
    if (!account.token_checked()) {
      // Marked before the check runs, and the check's outcome is not looked at here: the reply is
      // simply the state it leaves behind.
      account.set_token_checked();
      account.check_saved_session(store);
    }
    return reply_json(state_of(store, account));
  });
}

Reply account_register(const AppHandle& app, const AccountCredentialsArgs& args) {
  return sign_in(app, [&](store::Store& s, AccountService& a) { return a.register_account(s, args.username, args.password); });
}

Reply account_login(const AppHandle& app, const AccountCredentialsArgs& args) {
  return sign_in(app, [&](store::Store& s, AccountService& a) { return a.login(s, args.username, args.password); });
}

// Unlike login, the page sends no username; the service has the store and the password to work
// from.
Reply account_unlock(const AppHandle& app, const AccountPasswordArgs& args) {
  return sign_in(app, [&](store::Store& s, AccountService& a) { return a.unlock(s, args.password); });
}

Reply account_logout(const AppHandle& app) {
  return with_account(app, [](store::Store& store, AccountService& account) -> Reply {
    // No service address is applied first, and the reply is read after the logout so that it shows
    // the result.
    account.logout(store);
    return reply_json(state_of(store, account));
  });
}

Reply computers_list(const AppHandle& app) {
  return with_account(app, [](store::Store& store, AccountService& account) -> Reply {
    ORV_TRY(use_settings_service_url(store, account));
    const auto& session = account.session();
    // The list comes from what the session already holds, so without a session there is nothing to
    // show and the command fails instead of returning an empty list.
    if (!session) return base::state_error(std::string(kNotSignedIn));
    return reply_json(computers_view(session->computers, session->version, store.settings().device_id));
  });
}

Reply computer_add(const AppHandle& app, const ComputerAddArgs& args) {
  return computer_change(app, [&](store::Store& s, AccountService& a) {
    // Copied because the operation is also given the store itself; the id stays the same even if
    // the settings change meanwhile.
    const std::string device_id = s.settings().device_id;
    return a.add_computer(s, device_id, args.name, args.code);
  });
}

Reply computer_add_this(const AppHandle& app) {
  return computer_change(app, [&](store::Store& s, AccountService& a) {
    const std::string device_id = s.settings().device_id;
    // A blank name in the settings falls back to the host name, then to "this-pc": a setting of
    // three spaces on a machine called "desk" adds the computer as "desk".
    return a.add_this_computer(s, device_id, resolve_device_name(s.settings().device_name));
  });
}

Reply computer_remove(const AppHandle& app, const ComputerIdArgs& args) {
  return computer_change(app, [&](store::Store& s, AccountService& a) {
    const std::string device_id = s.settings().device_id;
    return a.remove_computer(s, device_id, args.id);
  });
}

Reply computer_rename(const AppHandle& app, const ComputerRenameArgs& args) {
  return computer_change(app, [&](store::Store& s, AccountService& a) {
    const std::string device_id = s.settings().device_id;
    return a.rename_computer(s, device_id, args.id, args.name);
  });
}

Reply computers_sync(const AppHandle& app) {
  return computer_change(app, [&](store::Store& s, AccountService& a) {
    const std::string device_id = s.settings().device_id;
    return a.sync_computers(s, device_id);
  });
}

Reply computers_presence(const AppHandle& app) {
  return with_account(app, [](store::Store& store, AccountService& account) -> Reply {
    ORV_TRY(use_settings_service_url(store, account));
    ORV_ASSIGN_OR_RETURN(const PresenceView view, account.presence());
    return reply_json(view);
  });
}

Reply chat_history(const AppHandle& app, std::string_view code) {
  // The history is looked up by the trimmed code with ASCII letters in lower case, so " AB12 "
  // finds "ab12". The code's form is not checked here, unlike in chat_send.
  const std::string peer = utf8::to_ascii_lower(utf8::trim(code));
  return reply_json(app.services().chat->load_chat_history(peer));
}

Reply pairing_remove(const AppHandle& app, std::string_view code) {
  // No outcome is passed to the page; it can call pairings_list to see what is left.
  app.services().chat->remove_pairing(code);
  return std::string(kNull);
}

Reply pairings_list(const AppHandle& app) { return reply_json(app.services().chat->load_pairings()); }

}  // namespace shell
