// The saved machines: the favorites alone without a session, the account's computer list (which the
// favorites then mirror) while signed in.
#include "app_core/saved_machines.hpp"

#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "app_core/service_url.hpp"
#include "jsonio/utf8.hpp"
#include "store/connection_code.hpp"

namespace app_core {
namespace {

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
  // The store is locked before the account here and in remove_machine() and rename_machine(); one
  // common order keeps two of these calls from blocking each other for good.
  auto store = services.store.lock();
  auto account = services.account.lock();
  if (!(*account)->session()) return store->add_favorite(name, code);
  // The favorites' own checks first, so that the answers are the same either way.
  if (utf8::trim(code).empty()) return base::invalid_input("connection code is empty");
  ORV_ASSIGN_OR_RETURN(const std::string normalized, store::read_connection_code(code));
  // The comparison uses the normalized code, so another spelling of a saved code is found as a
  // duplicate too.
  if (favorite_with(*store, &store::Favorite::code, normalized).ok()) {
    return base::invalid_input("this code is already in favorites");
  }
  // The account gets the address now in the settings before each change, so a change of service
  // takes effect without a new sign-in step here.
  ORV_TRY(use_settings_service_url(*store, **account));
  const std::string device_id = store->settings().device_id;
  ORV_TRY((*account)->add_computer(*store, device_id, utf8::trim(name), normalized));
  // The account call returns the whole list, so the new entry is looked up again by its code, the
  // one key known here before the entry has an id.
  return favorite_with(*store, &store::Favorite::code, normalized);
}

std::string saved_machine_name(const AppHandle& app, std::string_view code) {
  auto store = app.services().store.lock();
  // The code is compared as given, without read_connection_code(), so callers pass it in the
  // stored form. An empty answer means either an unknown code or a blank name.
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
  ORV_TRY(use_settings_service_url(*store, **account));
  const std::string device_id = store->settings().device_id;
  // The favorite's id goes to the account unchanged, which works because the mirrored favorites
  // carry the ids of the account's list.
  ORV_TRY((*account)->remove_computer(*store, device_id, id));
  return store->favorites();
}

base::Result<store::Favorite> rename_machine(const AppHandle& app, std::string_view id, std::string_view name) {
  auto& services = app.services();
  auto store = services.store.lock();
  auto account = services.account.lock();
  if (!(*account)->session()) return store->rename_favorite(id, name);
  ORV_TRY(use_settings_service_url(*store, **account));
  const std::string device_id = store->settings().device_id;
  ORV_TRY((*account)->rename_computer(*store, device_id, id, name));
  // The search goes by id because the name has just changed and need not be unique.
  return favorite_with(*store, &store::Favorite::id, id);
}

}  // namespace app_core
