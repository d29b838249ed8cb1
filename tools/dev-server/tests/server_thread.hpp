// on_server_thread(): runs work on a running server's thread and waits for its result, for the test
// fixtures whose services live on that thread.
#pragma once

#include <future>

#include "dev_server/http_server.hpp"

namespace dev_server::testing {

// The server must be running: work posted to a stopped one never runs, and this would wait for ever.
template <class Work>
auto on_server_thread(HttpServer& server, Work work) {
  std::promise<decltype(work())> result;
  server.post([&] { result.set_value(work()); });
  return result.get_future().get();
}

}  // namespace dev_server::testing
