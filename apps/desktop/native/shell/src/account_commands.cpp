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
#include "shell/saved_machines.hpp"
#include "store/connection_code.hpp"

namespace shell {
namespace {

constexpr std::string_view kNoService = "No account service configured. Open Settings and set the service URL first.";
constexpr std::string_view kNotSignedIn = "Not signed in — unlock or sign in first.";

AccountStateView state_of(const store::Store& store, const AccountService& account) {
  const auto& session = account.session();
  std::optional<std::string> saved;
  if (store.account()) saved = store.account()->username;
  return account_state_view(session ? std::optional<std::string>(session->username) : std::nullopt,
                            session ? session->expires_ms : 0, saved);
}

// The service preamble: the account service always learns the URL the settings hold now; a blank
// one (or plain http:// to another machine) stops the command.
base::Status preamble(store::Store& store, AccountService& account) {
  const std::string url = store.settings().signaling_base_url;
  account.set_base_url(url);
  if (utf8::trim(url).empty()) return base::state_error(std::string(kNoService));
  return check_service_url(url);
}

// with_account() runs `body` with "store" and then "account" held.
template <class F>
Reply with_account(const AppHandle& app, F&& body) {
  auto& services = app.services();
  auto store = services.store.lock();
  auto account = services.account.lock();
  return body(*store, **account);
}

template <class F>
Reply sign_in(const AppHandle& app, F&& operation) {
  return with_account(app, [&](store::Store& store, AccountService& account) -> Reply {
    ORV_TRY(preamble(store, account));
    ORV_TRY(operation(store, account));
    return reply_json(state_of(store, account));
  });
}

template <class F>
Reply computer_change(const AppHandle& app, F&& operation) {
  return with_account(app, [&](store::Store& store, AccountService& account) -> Reply {
    ORV_TRY(preamble(store, account));
    ORV_ASSIGN_OR_RETURN(const ComputersView view, operation(store, account));
    return reply_json(view);
  });
}

// favorite_with() is the favorite whose `field` equals `value`, after an account change rewrote them.
base::Result<store::Favorite> favorite_with(const store::Store& store, std::string store::Favorite::* field,
                                            std::string_view value) {
  for (const auto& f : store.favorites()) {
    if (f.*field == value) return f;
  }
  return base::not_found("favorite not found");
}

}  // namespace

base::Result<store::Favorite> save_machine(const AppHandle& app, std::string_view name, std::string_view code) {
  auto& services = app.services();
  auto store = services.store.lock();
  auto account = services.account.lock();
  if (!(*account)->session()) return store->add_favorite(name, code);
  // The favorites' own checks first, so that the answers are the same either way.
  if (utf8::trim(code).empty()) return base::invalid_input("connection code is empty");
  ORV_ASSIGN_OR_RETURN(const std::string normalized, store::read_connection_code(code));
  if (favorite_with(*store, &store::Favorite::code, normalized).ok()) {
    return base::invalid_input("this code is already in favorites");
  }
  ORV_TRY(preamble(*store, **account));
  const std::string device_id = store->settings().device_id;
  ORV_TRY((*account)->add_computer(*store, device_id, utf8::trim(name), normalized));
  return favorite_with(*store, &store::Favorite::code, normalized);
}

std::string saved_machine_name(const AppHandle& app, std::string_view code) {
  auto store = app.services().store.lock();
  auto saved = favorite_with(*store, &store::Favorite::code, code);
  return saved.ok() ? std::string(utf8::trim(saved->name)) : std::string();
}

base::Result<std::vector<store::Favorite>> remove_machine(const AppHandle& app, std::string_view id) {
  auto& services = app.services();
  auto store = services.store.lock();
  auto account = services.account.lock();
  if (!(*account)->session()) {
    ORV_TRY(store->remove_favorite(id));
    return store->favorites();
  }
  ORV_TRY(preamble(*store, **account));
  const std::string device_id = store->settings().device_id;
  ORV_TRY((*account)->remove_computer(*store, device_id, id));
  return store->favorites();
}

base::Result<store::Favorite> rename_machine(const AppHandle& app, std::string_view id, std::string_view name) {
  auto& services = app.services();
  auto store = services.store.lock();
  auto account = services.account.lock();
  if (!(*account)->session()) return store->rename_favorite(id, name);
  ORV_TRY(preamble(*store, **account));
  const std::string device_id = store->settings().device_id;
  ORV_TRY((*account)->rename_computer(*store, device_id, id, name));
  return favorite_with(*store, &store::Favorite::id, id);
}

Reply account_state(const AppHandle& app) {
  return with_account(app, [](store::Store& store, AccountService& account) -> Reply {
    // The saved token is checked with the service once per run, however often the page asks.
    if (!account.token_checked()) {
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

Reply account_unlock(const AppHandle& app, const AccountPasswordArgs& args) {
  return sign_in(app, [&](store::Store& s, AccountService& a) { return a.unlock(s, args.password); });
}

Reply account_logout(const AppHandle& app) {
  return with_account(app, [](store::Store& store, AccountService& account) -> Reply {
    account.logout(store);
    return reply_json(state_of(store, account));
  });
}

Reply computers_list(const AppHandle& app) {
  return with_account(app, [](store::Store& store, AccountService& account) -> Reply {
    ORV_TRY(preamble(store, account));
    const auto& session = account.session();
    if (!session) return base::state_error(std::string(kNotSignedIn));
    return reply_json(computers_view(session->computers, session->version, store.settings().device_id));
  });
}

Reply computer_add(const AppHandle& app, const ComputerAddArgs& args) {
  return computer_change(app, [&](store::Store& s, AccountService& a) {
    const std::string device_id = s.settings().device_id;
    return a.add_computer(s, device_id, args.name, args.code);
  });
}

Reply computer_add_this(const AppHandle& app) {
  return computer_change(app, [&](store::Store& s, AccountService& a) {
    const std::string device_id = s.settings().device_id;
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
    ORV_TRY(preamble(store, account));
    ORV_ASSIGN_OR_RETURN(const PresenceView view, account.presence());
    return reply_json(view);
  });
}

Reply chat_history(const AppHandle& app, std::string_view code) {
  const std::string peer = utf8::to_ascii_lower(utf8::trim(code));
  return reply_json(app.services().chat->load_chat_history(peer));
}

Reply pairing_remove(const AppHandle& app, std::string_view code) {
  app.services().chat->remove_pairing(code);
  return std::string(kNull);
}

Reply pairings_list(const AppHandle& app) { return reply_json(app.services().chat->load_pairings()); }

}  // namespace shell
