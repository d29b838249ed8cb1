/*
 * Hands the shared parts of the app, its options and AppServices, to code that holds an AppHandle.
 * Copies of a handle share one Context through context_, so services registered through one copy
 * are seen by the others. The Context keeps a plain pointer and owns no services:
 * withdraw_services() must run before they are destroyed. After that find_services() gives null
 * and services() breaks an invariant.
 */
#include "app_core/app_handle.hpp"

#include <atomic>

#include "app_core/app_services.hpp"
#include "base/named_mutex.hpp"
#include "store/data_folders.hpp"

namespace app_core {

struct AppHandle::Context {
  AppOptions options;
  std::atomic<AppServices*> services{nullptr};
  std::atomic<bool> registered{false};
};

AppHandle::AppHandle(AppOptions options) : context_(std::make_shared<Context>()) {
  if (!options.data_folder) options.data_folder = [] { return store::data_folder(); };
  if (!options.log_folder) options.log_folder = [] { return store::log_folder(); };
  context_->options = std::move(options);
}

void AppHandle::register_services(AppServices& services) const {
  // The flag is never cleared, not even by withdraw_services(), so one Context takes services once
  // in its life.
  if (context_->registered.exchange(true)) base::broken_invariant("AppServices registered twice");
  context_->services.store(&services, std::memory_order_release);
}

void AppHandle::withdraw_services() const { context_->services.store(nullptr, std::memory_order_release); }

AppServices& AppHandle::services() const {
  AppServices* s = find_services();
  if (!s) base::broken_invariant("AppServices not registered");
  return *s;
}

AppServices* AppHandle::find_services() const { return context_->services.load(std::memory_order_acquire); }

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool AppHandle::emit(std::string_view name, std::string payload_json) const {
  if (!valid_event_name(name)) return false;
  // Without an event sink a valid name still gives true; false means only that the name was
  // refused.
  if (context_->options.events) context_->options.events->emit(name, std::move(payload_json));
  return true;
}

bool AppHandle::mcp_mode() const { return context_->options.mcp_mode; }

base::Result<std::filesystem::path> AppHandle::data_folder() const { return context_->options.data_folder(); }

std::filesystem::path AppHandle::log_folder() const { return context_->options.log_folder(); }

}  // namespace app_core
