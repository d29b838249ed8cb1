// HTTP POST on libcurl; the only file of the component that includes curl.
#include <curl/curl.h>

#include <mutex>

#include "http_client/http_post.hpp"

namespace node {

namespace {

// curl_global_init is not thread-safe; run it once before the first handle.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool overflowed = false;
};

// Taking fewer bytes than offered makes curl end the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (n > sink->limit - sink->body->size()) {
    sink->overflowed = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// Called by curl about once a second and whenever data moves; a non-zero answer ends the transfer.
int check_abandon(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abandon = static_cast<const std::atomic<bool>*>(user);
  return abandon->load() ? 1 : 0;
}

struct CurlHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
};

}  // namespace

base::Result<HttpPostResponse> http_post(const HttpPostRequest& request) {
  // libcurl would take a URL without a scheme as plain http and send the bearer token in clear.
  std::string scheme = request.url.substr(0, request.url.find("://"));
  for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (request.url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
    return base::invalid_input("http: the URL has no http:// or https:// scheme: " + request.url);
  }
  init_curl_once();
  CurlHandle curl;
  if (!curl.handle) return base::internal_error("curl_easy_init failed");
  CURL* h = curl.handle;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl.headers = curl_slist_append(curl.headers, line.c_str());
  }
  // curl adds "Expect: 100-continue" to larger bodies; our services answer at once, so leave it out.
  curl.headers = curl_slist_append(curl.headers, "Expect:");

  HttpPostResponse response;
  char error_text[CURL_ERROR_SIZE] = {};
  const long timeout_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_FAILONERROR, request.fail_on_status ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  BodySink sink{&response.body, request.max_body_bytes};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  if (request.abandon) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_abandon);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.abandon));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode rc = curl_easy_perform(h);
  if (sink.overflowed || rc == CURLE_FILESIZE_EXCEEDED) {
    return base::peer_error("response body exceeds " + std::to_string(request.max_body_bytes) + " bytes");
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return base::io_error("abandoned");
  if (rc != CURLE_OK) {
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return base::io_error(std::move(text));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace node
