/*
 * Drives a browser session through WebDriver requests sent with libcurl. Every command goes
 * through call(), which returns the answer's "value" and turns transport and parse failures into
 * an object with "error", so callers check one shape. new_session() has to succeed before
 * session(), execute() or execute_async(), since they build their path from the id it stores.
 */
#include "webdriver_client.hpp"

#include <curl/curl.h>

#include "window_support.hpp"

namespace shell::testing {
namespace {

// libcurl may deliver one answer in several pieces, so each is appended. Returning any other
// number than the bytes received would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

nlohmann::json WebDriverClient::call(const std::string& method, const std::string& path, const nlohmann::json* body,
                                     long timeout_s) {
  CURL* curl = curl_easy_init();
  std::string answer;
  const std::string url = base_ + path;
  const std::string payload = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer to this data, so `payload` must live until the transfer is
  // done. GET and DELETE skip the option because it would attach a body.
  if (method != "GET" && method != "DELETE") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
  // Keeps libcurl from using signals for its timeouts, which could disturb other threads of the
  // test process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return {{"error", std::string("http: ") + curl_easy_strerror(rc)}};
  // With exceptions turned off, bad JSON yields a discarded value, which the next line reports
  // together with the raw text.
  auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("value")) return {{"error", "bad answer: " + answer}};
  return parsed["value"];
}

bool WebDriverClient::ready() {
  const auto v = call("GET", "/status", nullptr, 2);
  // A failed request returns an object without "ready", so a driver that is not up yet gives false
  // after at most 2 seconds.
  return v.is_object() && v.contains("ready");
}

nlohmann::json WebDriverClient::new_session(const std::string& binary, const std::vector<std::string>& args) {
  const nlohmann::json body = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}},
          // A refused navigation never finishes loading: do not wait for it long.
          {"timeouts", {{"pageLoad", 3000}, {"script", 20000}}}}}}}};
  auto v = call("POST", "/session", &body, 2 * kStartLimit.count());  // starts the application
  // On failure the stored id stays unchanged and the returned value carries the error.
  if (v.is_object() && v.contains("sessionId")) session_ = v["sessionId"].get<std::string>();
  return v;
}

// `path` is appended directly after the id, so it starts with a slash, or is empty to address the
// session itself.
nlohmann::json WebDriverClient::session(const std::string& method, const std::string& path, const nlohmann::json* body) {
  return call(method, "/session/" + session_ + path, body);
}

// No arguments are passed, so the script finds its callback in arguments[0]. The 20-second script
// timeout set in new_session() ends before the 60-second request limit, so the driver can still
// report it.
nlohmann::json WebDriverClient::execute_async(const std::string& script) {
  const nlohmann::json body = {{"script", script}, {"args", nlohmann::json::array()}};
  return session("POST", "/execute/async", &body);
}

nlohmann::json WebDriverClient::execute(const std::string& script) {
  const nlohmann::json body = {{"script", script}, {"args", nlohmann::json::array()}};
  return session("POST", "/execute/sync", &body);
}

}  // namespace shell::testing
