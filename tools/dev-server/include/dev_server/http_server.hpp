// A small HTTP/1.1 and WebSocket server on a loopback address, optionally with TLS.
//
// Routes are added by path before start(): a plain handler answers the methods it names (POST unless
// said); a WebSocket handler decides about upgrades and receives the link's text messages. Every
// handler and every WsConnection call runs on the server's own thread "dev-server", so the services
// behind the routes need no locks. Beast and Asio stay inside http_server_beast.cpp.
//
// An exception fails only the piece of work it comes from, which is logged (without allocating) and
// goes: a handler's request is answered 500, a link's message ends the link, a connection ends, a
// timer's turn is skipped, a failed accept costs its connection and a pause. The server's thread and
// its loops (accepting, timers) go on whatever a client sends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace dev_server {

inline constexpr std::size_t kMaxMessageBytes = 1 << 20;  // request bodies and WebSocket messages

struct HttpRequest {
  std::string method;                         // "POST", "GET", ...
  std::string path;                           // the target without its query
  std::map<std::string, std::string> query;   // decoded query parameters
  std::string authorization;                  // the Authorization header, "" when absent
  std::string peer_address;                   // the client's IP address as text
  std::string body;
};

struct HttpResponse {
  HttpResponse(int status_code = 200, std::string body_text = {}, std::string type = "application/json",
               std::vector<std::pair<std::string, std::string>> extra_headers = {})
      : status(status_code), body(std::move(body_text)), content_type(std::move(type)), headers(std::move(extra_headers)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // further headers (name, value), in order
};

// One accepted WebSocket link. Server thread only.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // send_text() queues one text message; messages go out in queue order.
  virtual void send_text(std::string text) = 0;
  // send_tagged() queues a text message as send_text() does, with a tag by which withdraw_tagged()
  // gives it back.
  virtual void send_tagged(std::string text, std::uint64_t tag) {
    (void)tag;
    send_text(std::move(text));
  }
  // withdraw_tagged() takes the tagged messages that still wait in the queue (not the one being
  // written) out of it, in queue order with their tags. A connection without a queue of its own has
  // none to give back.
  virtual std::vector<std::pair<std::uint64_t, std::string>> withdraw_tagged() { return {}; }
  // close() writes a close message once the queue is written and ends the link.
  virtual void close() = 0;
  virtual bool open() const = 0;
};

struct WsHandlers {
  std::function<void(std::string_view text)> on_text;
  std::function<void()> on_closed;  // once, when the link has ended for any reason
};

// The answer to an upgrade request: a refusal, or handlers for the accepted link.
struct WsUpgrade {
  std::optional<HttpResponse> refusal;
  std::function<WsHandlers(std::shared_ptr<WsConnection>)> accept;
};

// bearer_token(): the token of an Authorization value "Bearer <token>" (scheme case-insensitive,
// surrounding spaces dropped), "" otherwise.
std::string bearer_token(std::string_view header);

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
using WsHandler = std::function<WsUpgrade(const HttpRequest&)>;

// How many connections the server holds at once (LinkLedger in the sources applies them).
struct ConnectionLimits {
  std::size_t max_connections = 0;      // open sockets of every kind; 0: from the descriptor limit, at most 4096
  std::size_t http_reserve = 64;        // sockets that WebSocket links never take: room for HTTP polls and sends
  std::size_t new_client_reserve = 64;  // links that only a token holding none may take
  std::size_t links_per_token = 16;     // past it a token's new link closes its link idle the longest
  std::size_t links_per_address = 1024;
};

struct ServerOptions {
  std::string address = "127.0.0.1";  // must be a loopback address
  std::uint16_t port = 0;             // 0: the system picks a free port
  std::string cert_file;              // PEM certificate chain; with key_file switches TLS on
  std::string key_file;
  // Bytes a WebSocket link may hold queued for writing; a link whose peer does not read is closed
  // once its queue would grow past this.
  std::size_t ws_queue_bytes = 32u << 20;
  // Bytes that may wait to be written to clients, all WebSocket links' queues and the HTTP answers
  // being written together. A message or answer that would pass it first closes the links and
  // connections that have read least lately (the one whose oldest bytes have waited longest goes
  // first) until it fits; an answer that still does not fit gets 503 "service busy, try again later".
  std::size_t queued_total_bytes = 64u << 20;
  // Bytes of the requests and WebSocket messages being received, all connections together: a request
  // body counts at its announced length (a chunked one at kMaxMessageBytes) once its header is in, a
  // message with what has arrived of it. What would pass it first closes the connections and links
  // whose unfinished request or message began longest ago until it fits; a request that still does
  // not fit gets 503 "service busy, try again later", a link is closed.
  std::size_t receiving_total_bytes = 64u << 20;
  // An HTTP connection (or a TLS handshake) that completes no request or response within this is
  // closed: idle keep-alive connections and half-open peers do not hold a socket for ever.
  base::Duration http_idle_timeout = std::chrono::seconds(30);
  // A WebSocket link on which nothing arrives for this long is closed; a ping goes out at half of it,
  // so a live client (which pings every 20 s anyway) always answers in time.
  base::Duration ws_idle_timeout = std::chrono::seconds(90);
  // The pause after a failed accept (no free file descriptors, no memory for a connection) before the
  // listener tries again.
  base::Duration accept_backoff = std::chrono::milliseconds(100);
  ConnectionLimits limits;
  // For tests: runs in the accept loop for each connection accepted, before it is served. What it
  // throws stands for a failure of the loop there: that connection is closed and the loop goes on.
  std::function<void()> accept_hook;
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options);
  ~HttpServer();  // stops the server
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Before start() only. A plain route answers the listed methods; any other gets 405.
  void add_route(std::string path, HttpHandler handler, std::vector<std::string> methods = {"POST"});
  void add_ws_route(std::string path, WsHandler handler);

  // start() binds, starts the server thread and returns the bound port.
  base::Result<std::uint16_t> start();
  // stop() closes the listener and every connection and joins the thread; idempotent.
  void stop();

  // post() runs `work` on the server thread (for timers of the services behind the routes).
  void post(std::function<void()> work);
  // Before start() only: every() runs `work` on the server thread once per `period` while it runs.
  void every(base::Duration period, std::function<void()> work);

  // accept_failures() is the number of failed accepts so far (any thread; diagnostics and tests).
  std::uint64_t accept_failures() const;
  // links() is the number of WebSocket links open now (any thread; diagnostics and tests).
  std::size_t links() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dev_server
