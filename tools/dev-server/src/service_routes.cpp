// The services' routes on the server: kept apart from the services themselves, so that what drives
// their handlers without a server (the fuzz target) does not link the server.
#include "dev_server/account_service.hpp"
#include "dev_server/http_server.hpp"
#include "dev_server/signal_service.hpp"

namespace dev_server {

void SignalService::install(HttpServer& server) {
  server.add_route(std::string(kSignalPath), [this](const HttpRequest& request) { return handle_post(request); });
  server.add_ws_route(std::string(kSignalPath), [this](const HttpRequest& request) { return handle_upgrade(request); });
  server.every(options_.sweep_interval, [this] { sweep(); });
  server.every(kNewBindingsEvery, [this] { hand_over_new_bindings(); });
}

void AccountService::install(HttpServer& server) {
  server.add_route(std::string(kAccountPath), [this](const HttpRequest& r) { return handle_account(r); });
  server.add_route(std::string(kChatPath), [this](const HttpRequest& r) { return handle_chat(r); }, {"GET", "POST"});
  server.every(options_.sweep_interval, [this] { sweep(); });
}

}  // namespace dev_server
