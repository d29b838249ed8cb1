// A minimal W3C WebDriver client (plain HTTP to WebKitWebDriver on loopback) for the window tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace shell::testing {

class WebDriverClient {
 public:
  explicit WebDriverClient(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

  // call() sends one request and returns the answer's "value" (or {"error":..} on failure). Each
  // request is bounded by `timeout_s`: a driver that never answers fails the test instead of hanging.
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json* body = nullptr,
                      long timeout_s = 60);
  bool ready();  // GET /status answers

  // Session commands; the session is the one made by new_session().
  nlohmann::json new_session(const std::string& binary, const std::vector<std::string>& args);
  nlohmann::json session(const std::string& method, const std::string& path, const nlohmann::json* body = nullptr);
  // execute_async() runs `script` with its callback as the last argument and returns what it passed.
  nlohmann::json execute_async(const std::string& script);
  nlohmann::json execute(const std::string& script);
  const std::string& session_id() const { return session_; }

 private:
  std::string base_;
  std::string session_;
};

}  // namespace shell::testing
