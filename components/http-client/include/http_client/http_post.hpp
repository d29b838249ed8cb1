// One HTTP POST (or a GET without a body) on a client of its own (libcurl behind this interface).
//
// Certificates are always verified (against the system's trust store or the given CA file) and
// redirects are never followed, so a bearer token never reaches another host. Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace node {

struct HttpPostRequest {
  std::string method = "POST";  // "POST" or "GET" (the body is then not sent)
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value; sent in this order
  std::string body;
  base::Duration timeout = std::chrono::seconds(10);         // the whole exchange, connecting included
  std::string ca_file;                                       // empty: the system's trust store
  // fail_on_status: a status of 400 or above fails with the HTTP client's text
  // ("The requested URL returned error: 500") instead of returning the response.
  bool fail_on_status = true;
  // The largest response body taken; a longer one fails the request with "response body exceeds
  // <n> bytes" (as soon as its announced length or the bytes received pass the bound).
  std::size_t max_body_bytes = 1 << 20;
  // When given, the request is given up ("abandoned") soon after this turns true, so that a thread
  // that stops does not wait out the time limit.
  const std::atomic<bool>* abandon = nullptr;
};

struct HttpPostResponse {
  long status = 0;
  std::string body;
};

// http_post() fails with the HTTP client's error text when the request cannot be made, the time
// limit passes, or (with fail_on_status) the status is 400 or above, and when the body is too long
// (that one as the peer's fault, ErrorCode::Peer).
base::Result<HttpPostResponse> http_post(const HttpPostRequest& request);

}  // namespace node
