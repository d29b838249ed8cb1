// AppHandle: the cheap, cloneable reference to the running application that every command and every
// thread started by the application holds. Through it a holder reaches the registered AppServices,
// emits named events to the page, and asks for the per-user folders.
//
// A handle does not own the services: their one owner (main, or a test) keeps them alive until every
// thread that uses them has been stopped, so no thread holding a handle keeps them, or itself, alive.
// Any thread may use a handle. Registration happens once, on the main thread, before any other thread
// exists that could look the services up.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace app_core {

struct AppServices;

// Where events for the page go. emit() may be called from any thread and never blocks; once the page
// is gone it does nothing.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, std::string payload_json) = 0;
};

struct AppOptions {
  bool mcp_mode = false;
  std::shared_ptr<EventSink> events;  // none: events are dropped
  // The per-user folders; empty: the XDG folders of the application identifier.
  std::function<base::Result<std::filesystem::path>()> data_folder;
  std::function<std::filesystem::path()> log_folder;
};

class AppHandle {
 public:
  explicit AppHandle(AppOptions options);

  // register_services() makes `services` reachable through every handle of this application; only
  // once (a second call is a broken invariant). The caller keeps them alive until withdraw_services().
  void register_services(AppServices& services) const;
  // withdraw_services(): later lookups find none; called by the owner once no thread uses them.
  void withdraw_services() const;
  // services() is the registered services; asking before registration is a broken invariant that
  // stops the calling thread ("AppServices not registered").
  AppServices& services() const;
  // find_services() is the registered services or nullptr.
  AppServices* find_services() const;

  // emit() sends one event to the page. Names are letters, digits and "-/:_"; another name is refused
  // (false). A failed delivery is not reported.
  bool emit(std::string_view name, std::string payload_json) const;

  bool mcp_mode() const;
  // holders() is how many handles share this application (for tests that wait until every thread
  // given a handle has let go of it).
  long holders() const { return context_.use_count(); }
  base::Result<std::filesystem::path> data_folder() const;
  std::filesystem::path log_folder() const;

 private:
  struct Context;
  std::shared_ptr<Context> context_;
};

// valid_event_name() is true for a non-empty name of letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

}  // namespace app_core
