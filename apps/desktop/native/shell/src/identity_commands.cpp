// get_identity, get_settings, set_settings and the favorite commands: thin layers over the Store (the
// favorites through saved_machines.hpp), each holding "store" from its first read to its reply.
#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "app_core/engine_start.hpp"
#include "app_core/saved_machines.hpp"
#include "app_core/service_url.hpp"
#include "commands.hpp"
#include "jsonio/utf8.hpp"
#include "shell/device_name.hpp"
#include "shell/reply_records.hpp"

using app_core::AppHandle;
using app_core::check_service_url;
using app_core::engine_restart_refusal;
using app_core::remove_machine;
using app_core::rename_machine;
using app_core::restart_engine;
using app_core::save_machine;

namespace shell {
namespace {

SettingsView settings_view(const store::AppSettings& s) {
  return {s.device_id, s.device_name, s.signaling_base_url, s.default_quality, s.default_viewer_scale,
          s.skipped_onboarding};
}

}  // namespace

Reply get_identity(const AppHandle& app) {
  auto store = app.services().store.lock();
  const auto& s = store->settings();
  return reply_json(IdentityView{s.device_id, resolve_device_name(s.device_name), s.device_id});
}

Reply get_settings(const AppHandle& app) {
  auto store = app.services().store.lock();
  return reply_json(settings_view(store->settings()));
}

Reply set_settings(const AppHandle& app, const SettingsPatch& patch) {
  const std::string url(utf8::trim(patch.signaling_base_url));
  // The service receives this device's bearer token: never over plain HTTP to another machine.
  ORV_TRY(check_service_url(url));
  bool url_changed = false;
  {
    auto store = app.services().store.lock();
    url_changed = store->settings().signaling_base_url != url;
  }
  // A new service address reaches the running engine by a restart of it, which would cut a session.
  if (url_changed) {
    if (auto refused = engine_restart_refusal(app)) return base::state_error(*refused);
  }
  SettingsView view;
  {
    auto store = app.services().store.lock();
    store::AppSettings next = store->settings();
    next.device_name = patch.device_name;
    next.signaling_base_url = url;
    next.default_quality = patch.default_quality;
    next.default_viewer_scale = patch.default_viewer_scale;
    next.skipped_onboarding = patch.skipped_onboarding;
    ORV_TRY(store->save_settings(std::move(next)));  // on failure memory already holds the new values
    view = settings_view(store->settings());
  }
  if (url_changed) ORV_TRY(restart_engine(app));
  return reply_json(view);
}

Reply list_favorites(const AppHandle& app) {
  auto store = app.services().store.lock();
  return reply_json(store->favorites());
}

// The favorite commands change the saved machines: while an account is signed in, its computer list.
Reply add_favorite(const AppHandle& app, const AddFavoriteArgs& args) {
  ORV_ASSIGN_OR_RETURN(const store::Favorite favorite, save_machine(app, args.name, args.code));
  return reply_json(favorite);
}

Reply remove_favorite(const AppHandle& app, const RemoveFavoriteArgs& args) {
  ORV_ASSIGN_OR_RETURN(const std::vector<store::Favorite> favorites, remove_machine(app, args.id));
  return reply_json(favorites);
}

Reply rename_favorite(const AppHandle& app, const RenameFavoriteArgs& args) {
  ORV_ASSIGN_OR_RETURN(const store::Favorite favorite, rename_machine(app, args.id, args.name));
  return reply_json(favorite);
}

}  // namespace shell
