// The server on Boost.Beast with C++20 coroutines; the only file of the service that includes Beast,
// Asio or OpenSSL. One io_context on one thread runs every connection.
#include <array>
#include <chrono>
#include <utility>  // Boost 1.74's Asio uses std::exchange without including <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include <sys/resource.h>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "dev_server/http_server.hpp"
#include "byte_budget.hpp"
#include "failure_log.hpp"
#include "link_ledger.hpp"

namespace dev_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// What a connection's read buffer may keep between requests; past it, it gives back the room the
// largest request it took made it grow to.
constexpr std::size_t kKeptRequestBuffer = 16 * 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i] == '+' ? ' ' : text[i]);
  }
  return out;
}

// to_request() takes the body over.
HttpRequest to_request(http::request<http::string_body>& req, const std::string& peer_address) {
  HttpRequest out;
  out.peer_address = peer_address;
  out.method = std::string(req.method_string());
  const std::string_view target(req.target().data(), req.target().size());
  const auto question = target.find('?');
  out.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
      const auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      const auto eq = pair.find('=');
      std::string key = percent_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
      out.query.emplace(std::move(key), std::move(value));  // the first occurrence wins
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    }
  }
  if (auto it = req.find(http::field::authorization); it != req.end()) out.authorization = std::string(it->value());
  out.body = std::move(req.body());
  return out;
}

// to_response() takes the body over: an answer (a poll answer holds up to a device's whole store) is
// held once while it is written.
http::response<http::string_body> to_response(HttpResponse in, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(in.status), version};
  res.set(http::field::server, "orvello-dev-server");
  res.set(http::field::content_type, in.content_type);
  for (const auto& [name, value] : in.headers) res.set(name, value);
  res.body() = std::move(in.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

HttpResponse plain(int status, std::string text) { return HttpResponse{status, std::move(text), "text/plain", {}}; }

template <class Stream>
std::string peer_address(Stream& stream) {
  error_code ec;
  const auto endpoint = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string();
}

}  // namespace

// Bookkeeping shared by all connections: lets stop() close every socket.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void force_close() = 0;
  // detach() lets go of the socket and of the server's bookkeeping, for a connection that its
  // handler keeps after the server is gone. Only once the server thread has ended.
  virtual void detach() = 0;
};

struct HttpServer::Impl {
  // Declared so that the io_context goes before what the coroutine frames it destroys still use.
  ServerOptions options;
  struct Route {
    HttpHandler handler;
    std::vector<std::string> methods;
  };
  std::map<std::string, Route> routes;
  std::map<std::string, WsHandler> ws_routes;
  std::unique_ptr<asio::ssl::context> tls;
  std::set<Closer*> live;  // server thread only
  std::unique_ptr<LinkLedger> ledger;            // made at start(); server thread only
  std::map<std::uint64_t, Closer*> link_closers;  // the open links by their ledger id; server thread only
  // Made at start(); server thread only: the bytes that wait to be written to clients, and the bytes
  // of requests and messages being received.
  std::unique_ptr<ByteBudget> write_budget;
  std::unique_ptr<ByteBudget> read_budget;
  std::atomic<std::size_t> link_count{0};
  asio::io_context io{1};
  std::unique_ptr<tcp::acceptor> acceptor;
  asio::steady_timer accept_pause{io};  // the wait after a failed accept; stop() cancels it
  struct Repeat {
    base::Duration period;
    std::function<void()> work;
    std::unique_ptr<asio::steady_timer> timer;  // made at start(); stop() cancels it
  };
  std::vector<Repeat> repeats;
  std::jthread thread;
  bool running = false;
  std::atomic<std::uint64_t> accept_failures{0};

  awaitable<void> accept_loop();
  // accept_one() takes one connection and starts serving it; false after a failed accept.
  awaitable<bool> accept_one();
  awaitable<void> counted(awaitable<void> connection);
  awaitable<void> repeat_loop(Repeat& repeat);
  awaitable<void> serve_tls(tcp::socket socket);
  // serve() answers the requests of one connection until it ends or becomes a WebSocket link.
  template <class Stream>
  awaitable<void> serve(Stream stream);
  // serve()'s steps. read_request() reads the next request, its body held against the read budget;
  // false when the connection is to end (after the answer to a body that is too large or finds no
  // room). write_answer() writes an answer held against the write budget; false when the connection
  // is to end.
  template <class Stream>
  awaitable<bool> read_request(Stream& stream, beast::flat_buffer& buffer,
                               http::request_parser<http::string_body>& parser, Holding& body);
  template <class Stream>
  awaitable<bool> write_answer(Stream& stream, HttpResponse response, unsigned version, bool keep_alive);
  // respond(): the answer of the route to a request that is no upgrade.
  HttpResponse respond(const HttpRequest& request);
  template <class Ws>
  awaitable<void> run_ws(std::unique_ptr<Ws> ws, WsHandler& handler, http::request<http::string_body> req);
};

namespace {

template <class Ws>
class WsConn final : public WsConnection, public Closer, public HeldBytes, public std::enable_shared_from_this<WsConn<Ws>> {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // `activity` runs on every message and ping from the client (the ledger's idle time).
  WsConn(std::unique_ptr<Ws> ws, std::set<Closer*>& live, ByteBudget& budget, std::size_t queue_limit,
         std::function<void()> activity)
      : ws_(std::move(ws)), live_(&live), budget_(&budget), queue_limit_(queue_limit), activity_(std::move(activity)) {
    live_->insert(this);
    budget_->join(this);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) activity_();
    });
  }
  ~WsConn() override {
    if (live_ != nullptr) live_->erase(this);
    if (budget_ != nullptr) {
      budget_->release(queued_bytes_);
      budget_->leave(this);
    }
  }

  void send_text(std::string text) override { queue(std::move(text), std::nullopt); }
  void send_tagged(std::string text, std::uint64_t tag) override { queue(std::move(text), tag); }
  std::vector<std::pair<std::uint64_t, std::string>> withdraw_tagged() override {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    std::size_t withdrawn = 0;
    for (Queued& queued : queue_) {
      if (!queued.tag) continue;
      withdrawn += queued.text.size();
      out.emplace_back(*queued.tag, std::move(queued.text));
    }
    std::erase_if(queue_, [](const Queued& queued) { return queued.tag.has_value(); });
    release(withdrawn);
    return out;
  }
  void close() override {
    if (!open_ || closing_) return;
    closing_ = true;
    start_writer();
  }
  bool open() const override { return open_; }
  void force_close() override {
    open_ = false;
    if (ws_) beast::get_lowest_layer(*ws_).close();
    // The message being written stays until its write ends; the rest goes now.
    std::size_t dropped = 0;
    for (const Queued& queued : queue_) dropped += queued.text.size();
    queue_.clear();
    release(dropped);
  }
  void detach() override {
    open_ = false;
    ws_.reset();  // while the io_context that the socket belongs to still exists
    live_ = nullptr;
    budget_ = nullptr;  // it goes with the server
  }

  // The write budget's view: what drop() lets go at once is the queue, not the message being written;
  // the link that has read least lately is the one whose oldest bytes have waited longest.
  std::size_t releasable_bytes() const override { return queued_bytes_ - in_flight_.size(); }
  Instant held_since() const override {
    if (!in_flight_.empty()) return in_flight_since_;
    return queue_.empty() ? std::chrono::steady_clock::now() : queue_.front().at;
  }
  void drop() override { force_close(); }

  // read_loop() reads the client's messages until the link ends, and then runs the one close path,
  // however it ended: the client closed it, the connection failed, the server closed it, or a
  // handler threw. What a message holds until it is whole counts against `receiving`: a client that
  // begins messages and never finishes them lets its link go instead of the server's memory.
  awaitable<void> read_loop(WsHandlers handlers, ByteBudget& receiving) {
    auto self = this->shared_from_this();
    beast::flat_buffer buffer;
    Holding message(receiving, [this] { force_close(); });
    try {
      while (open_) {
        error_code ec;
        co_await ws_->async_read_some(buffer, kReadChunk, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        activity_();
        if (!ws_->is_message_done()) {
          if (!message.hold(buffer.size())) break;
          continue;
        }
        message.release();
        if (ws_->got_text() && handlers.on_text) {
          const std::string text = beast::buffers_to_string(buffer.data());
          handlers.on_text(text);
        }
        buffer.consume(buffer.size());
        // A buffer keeps the room of the largest message it held: a link that sent one message of 1 MB
        // and then stays held 1 MB for as long as it lived, and thousands of them the service's memory.
        if (buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
      }
    } catch (...) {
      log_current_failure("a link's message (the link ends)");
    }
    force_close();
    if (handlers.on_closed) {
      try {
        handlers.on_closed();
      } catch (...) {
        log_current_failure("closing a link");
      }
    }
  }

 private:
  struct Queued {
    std::string text;
    Instant at;  // when it was queued
    std::optional<std::uint64_t> tag;
  };

  static constexpr std::size_t kReadChunk = 64 * 1024;
  static constexpr std::size_t kKeptBuffer = 2 * kReadChunk;

  void queue(std::string text, std::optional<std::uint64_t> tag) {
    if (!open_ || closing_) return;
    // A peer that does not read what it is sent lets its link go instead of the server's memory.
    if (text.size() > queue_limit_ - std::min(queue_limit_, queued_bytes_) || !budget_->make_room(this, text.size())) {
      force_close();
      return;
    }
    queued_bytes_ += text.size();
    budget_->add(text.size());
    queue_.push_back(Queued{std::move(text), std::chrono::steady_clock::now(), tag});
    start_writer();
  }

  void release(std::size_t bytes) {
    queued_bytes_ -= bytes;
    if (budget_ != nullptr) budget_->release(bytes);
  }

  void start_writer() {
    if (writing_) return;
    // A writer that could not be started (no memory for its frame) leaves the link unwritable: it ends.
    try {
      asio::co_spawn(ws_->get_executor(), write_loop(this->shared_from_this()), asio::detached);
      writing_ = true;
    } catch (...) {
      log_current_failure("starting a link's writer (the link ends)");
      force_close();
    }
  }

  static awaitable<void> write_loop(std::shared_ptr<WsConn> self) {
    try {
      while (self->open_ && !self->queue_.empty()) {
        self->in_flight_ = std::move(self->queue_.front().text);
        self->in_flight_since_ = self->queue_.front().at;
        self->queue_.pop_front();
        error_code ec;
        self->ws_->text(true);
        co_await self->ws_->async_write(asio::buffer(self->in_flight_), asio::redirect_error(use_awaitable, ec));
        self->release(self->in_flight_.size());
        std::string().swap(self->in_flight_);
        if (ec) {
          self->force_close();
          break;
        }
      }
      if (self->open_ && self->closing_) {
        error_code ec;
        co_await self->ws_->async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
        self->force_close();
      }
    } catch (...) {
      log_current_failure("writing to a link (the link ends)");
      self->force_close();
    }
    self->writing_ = false;
  }

  std::unique_ptr<Ws> ws_;
  std::set<Closer*>* live_;  // null once detached
  ByteBudget* budget_;       // null once detached
  std::deque<Queued> queue_;
  std::string in_flight_;         // the message being written
  Instant in_flight_since_;       // when it was queued
  std::size_t queued_bytes_ = 0;  // of queue_ and in_flight_
  std::size_t queue_limit_;
  std::function<void()> activity_;
  bool open_ = true;
  bool closing_ = false;
  bool writing_ = false;
};

// Closes a plain HTTP connection on stop().
template <class Stream>
class StreamCloser final : public Closer {
 public:
  StreamCloser(Stream& stream, std::set<Closer*>& live) : stream_(stream), live_(&live) { live_->insert(this); }
  ~StreamCloser() override {
    if (live_ != nullptr) live_->erase(this);
  }
  void force_close() override { beast::get_lowest_layer(stream_).close(); }
  void detach() override { live_ = nullptr; }  // the stream lives in the connection's coroutine frame

 private:
  Stream& stream_;
  std::set<Closer*>* live_;  // null once detached
};

}  // namespace

template <class Ws>
awaitable<void> HttpServer::Impl::run_ws(std::unique_ptr<Ws> ws, WsHandler& handler,
                                         http::request<http::string_body> req) {
  beast::get_lowest_layer(*ws).expires_never();  // the WebSocket layer keeps its own timeouts
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = options.ws_idle_timeout;
  timeouts.keep_alive_pings = true;
  ws->set_option(timeouts);
  ws->read_message_max(kMaxMessageBytes);
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "orvello-dev-server"); }));
  // The limits come before the route: a refused link binds nothing.
  std::string token;
  if (auto it = req.find(http::field::authorization); it != req.end()) token = bearer_token(std::string(it->value()));
  const std::string address = peer_address(*ws);
  const LinkLedger::Admission admission = ledger->admit_link(token, address);
  if (!admission.admitted) {
    auto res = to_response(plain(503, admission.refusal), req.version(), false);
    error_code ec;
    co_await http::async_write(ws->next_layer(), res, asio::redirect_error(use_awaitable, ec));
    co_return;
  }
  if (admission.close) {
    // Out of the ledger at once, so that the next link of the token does not pick it again.
    if (auto victim = link_closers.find(*admission.close); victim != link_closers.end()) victim->second->force_close();
    ledger->remove(*admission.close);
    link_closers.erase(*admission.close);
  }
  const std::uint64_t link_id = ledger->add_link(token, address, std::chrono::steady_clock::now());
  link_count = ledger->links();
  struct Release {
    Impl& impl;
    std::uint64_t id;
    ~Release() {
      impl.ledger->remove(id);
      impl.link_closers.erase(id);
      impl.link_count = impl.ledger->links();
    }
  } release{*this, link_id};
  WsUpgrade upgrade;
  try {
    upgrade = handler(to_request(req, address));
  } catch (...) {
    log_current_failure("an upgrade request");
    upgrade = WsUpgrade{plain(503, "service busy, try again later"), {}};
  }
  if (upgrade.refusal || !upgrade.accept) {
    auto res = to_response(upgrade.refusal.value_or(plain(403, "refused")), req.version(), false);
    error_code ec;
    co_await http::async_write(ws->next_layer(), res, asio::redirect_error(use_awaitable, ec));
    co_return;
  }
  error_code ec;
  co_await ws->async_accept(req, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  auto conn = std::make_shared<WsConn<Ws>>(std::move(ws), live, *write_budget, options.ws_queue_bytes, [this, link_id] {
    ledger->touch(link_id, std::chrono::steady_clock::now());
  });
  link_closers[link_id] = conn.get();
  WsHandlers handlers;
  try {
    handlers = upgrade.accept(conn);
  } catch (...) {
    log_current_failure("accepting a link (the link ends)");
    conn->force_close();
    co_return;
  }
  co_await conn->read_loop(std::move(handlers), *read_budget);
}

// discard_rest() reads on, for a bounded time and number of bytes, after an answer sent before the
// request's body was all in: closing at once would reset the connection while the sender is still
// sending, and the reset throws the answer away before the sender reads it.
template <class Stream>
awaitable<void> discard_rest(Stream& stream) {
  constexpr std::size_t kMaxDiscarded = 4 * kMaxMessageBytes;
  error_code ec;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  std::array<char, 16 * 1024> sink;
  std::size_t discarded = 0;
  while (!ec && discarded < kMaxDiscarded) {
    discarded += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
  }
}

// refuse_body() answers a request whose body is not read (HTTP/1.1, and the connection ends), and
// then lets the rest of the body come in and go.
template <class Stream>
awaitable<void> refuse_body(Stream& stream, int status, std::string text) {
  auto res = to_response(plain(status, std::move(text)), 11, false);
  error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  if (!ec) co_await discard_rest(stream);
}

template <class Stream>
awaitable<bool> HttpServer::Impl::read_request(Stream& stream, beast::flat_buffer& buffer,
                                               http::request_parser<http::string_body>& parser, Holding& body) {
  parser.body_limit(kMaxMessageBytes);
  error_code ec;
  // Covers the idle time before a request as well as a request sent too slowly.
  beast::get_lowest_layer(stream).expires_after(options.http_idle_timeout);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
  // A body counts against the budget of bytes being received before it is read (a chunked one at the
  // bound): clients that announce bodies and never finish them let their connections go instead of
  // the server's memory.
  if (!ec && !parser.is_done()) {
    const std::size_t announced = parser.chunked() ? kMaxMessageBytes : static_cast<std::size_t>(parser.content_length().value_or(0));
    if (!body.hold(announced)) {
      co_await refuse_body(stream, 503, "service busy, try again later");
      co_return false;
    }
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
  }
  if (ec == http::error::body_limit) {
    co_await refuse_body(stream, 413, "body too large");
    co_return false;
  }
  co_return !ec;
}

template <class Stream>
awaitable<bool> HttpServer::Impl::write_answer(Stream& stream, HttpResponse response, unsigned version, bool keep_alive) {
  auto res = to_response(std::move(response), version, keep_alive);
  beast::get_lowest_layer(stream).expires_after(options.http_idle_timeout);
  // An answer counts against the budget of bytes waiting for clients while it is written: a client
  // that asks and reads no answers lets its connections go instead of the server's memory.
  Holding answer(*write_budget, [&stream] { beast::get_lowest_layer(stream).close(); });
  error_code ec;
  if (!answer.hold(res.body().size())) {
    // What waits to be written fills the budget, and none of it can be let go yet.
    auto busy = to_response(plain(503, "service busy, try again later"), version, false);
    co_await http::async_write(stream, busy, asio::redirect_error(use_awaitable, ec));
    co_return false;
  }
  co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  co_return !ec && keep_alive;
}

template <class Stream>
awaitable<void> HttpServer::Impl::serve(Stream stream) {
  std::optional<StreamCloser<Stream>> closer;
  closer.emplace(stream, live);
  const std::string peer = peer_address(stream);
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    Holding body(*read_budget, [&stream] { beast::get_lowest_layer(stream).close(); });
    if (!co_await read_request(stream, buffer, parser, body)) break;
    http::request<http::string_body> req = parser.release();
    const bool keep_alive = req.keep_alive();
    const unsigned version = req.version();
    HttpResponse response;
    {
      const HttpRequest request = to_request(req, peer);
      if (websocket::is_upgrade(req)) {
        auto route = ws_routes.find(request.path);
        if (route == ws_routes.end()) {
          auto res = to_response(plain(404, "not found"), version, false);
          error_code ec;
          co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
          break;
        }
        // The link takes the stream over; the bytes already buffered belong to the handshake only.
        closer.reset();
        body.release();
        auto ws = std::make_unique<websocket::stream<Stream>>(std::move(stream));
        co_await run_ws(std::move(ws), route->second, std::move(req));
        co_return;
      }
      response = respond(request);
    }
    body.release();  // the request has gone with its block
    // A buffer keeps the room of the largest request it held, for as long as its connection lives.
    if (buffer.capacity() > kKeptRequestBuffer) buffer.shrink_to_fit();
    if (!co_await write_answer(stream, std::move(response), version, keep_alive)) break;
  }
  error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

HttpResponse HttpServer::Impl::respond(const HttpRequest& request) {
  auto route = routes.find(request.path);
  if (route == routes.end()) return plain(404, "not found");
  const std::vector<std::string>& methods = route->second.methods;
  if (std::find(methods.begin(), methods.end(), request.method) == methods.end()) return plain(405, "method not allowed");
  // A handler that fails (an allocation under memory pressure) fails its own request only. Should even
  // the refusal find no memory, the exception ends the connection (see counted()).
  try {
    return route->second.handler(request);
  } catch (...) {
    log_current_failure("a request");
  }
  return plain(500, "the service failed to answer, try again later");
}

awaitable<void> HttpServer::Impl::accept_loop() {
  while (acceptor && acceptor->is_open()) {
    // A failure here (no descriptor, no memory for the connection's frames) costs the one connection
    // and a pause: the loop is the only way in, and a loop that ended on it never accepted again.
    bool pause = false;
    try {
      pause = !co_await accept_one();
    } catch (...) {
      log_current_failure("accepting a connection");
      pause = true;
    }
    if (pause && acceptor && acceptor->is_open()) {
      error_code ec;
      accept_pause.expires_after(options.accept_backoff);
      co_await accept_pause.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }
}

awaitable<bool> HttpServer::Impl::accept_one() {
  error_code ec;
  tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
  if (ec) {
    // Out of descriptors (or another resource) the error repeats at once: wait instead of spinning.
    if (acceptor->is_open()) ++accept_failures;
    co_return false;
  }
  if (!ledger->admit_socket()) {
    socket.close(ec);  // a prompt refusal rather than a wait in the backlog
    co_return true;
  }
  socket.set_option(tcp::no_delay(true), ec);
  if (options.accept_hook) options.accept_hook();
  // counted() takes the socket's place in the ledger once it runs; a connection whose frames could not
  // be made never held one.
  if (!tls) {
    asio::co_spawn(io, counted(serve(beast::tcp_stream(std::move(socket)))), asio::detached);
  } else {
    asio::co_spawn(io, counted(serve_tls(std::move(socket))), asio::detached);
  }
  ledger->socket_opened();
  co_return true;
}

awaitable<void> HttpServer::Impl::counted(awaitable<void> connection) {
  struct Release {
    LinkLedger& ledger;
    ~Release() { ledger.socket_closed(); }
  } release{*ledger};
  // What a connection meets and does not handle (a failed allocation) ends that connection alone.
  try {
    co_await std::move(connection);
  } catch (...) {
    log_current_failure("a connection (it ends)");
  }
}

awaitable<void> HttpServer::Impl::repeat_loop(Repeat& repeat) {
  while (true) {
    repeat.timer->expires_after(repeat.period);
    error_code ec;
    co_await repeat.timer->async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    // A turn that fails leaves the next one due as ever.
    try {
      repeat.work();
    } catch (...) {
      log_current_failure("a timer's turn");
    }
  }
}

awaitable<void> HttpServer::Impl::serve_tls(tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  beast::get_lowest_layer(stream).expires_after(options.http_idle_timeout);
  error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  beast::get_lowest_layer(stream).expires_never();
  co_await serve(std::move(stream));
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

HttpServer::~HttpServer() {
  stop();
  // A WebSocket connection can outlive the server in its handler's hands: it must then neither
  // touch the connection set nor keep a socket of the io_context that goes away with the server.
  std::vector<Closer*> left(impl_->live.begin(), impl_->live.end());
  impl_->live.clear();
  for (Closer* closer : left) closer->detach();
}

void HttpServer::add_route(std::string path, HttpHandler handler, std::vector<std::string> methods) {
  impl_->routes[std::move(path)] = Impl::Route{std::move(handler), std::move(methods)};
}

void HttpServer::add_ws_route(std::string path, WsHandler handler) {
  impl_->ws_routes[std::move(path)] = std::move(handler);
}

base::Result<std::uint16_t> HttpServer::start() {
  Impl& impl = *impl_;
  error_code ec;
  const auto address = asio::ip::make_address(impl.options.address, ec);
  if (ec) return base::invalid_input("listen address: " + impl.options.address);
  if (!address.is_loopback()) return base::invalid_input("listen address is not a loopback address: " + impl.options.address);
  if (!impl.options.cert_file.empty() || !impl.options.key_file.empty()) {
    impl.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl.tls->use_certificate_chain_file(impl.options.cert_file, ec);
    if (ec) return base::io_error("tls certificate " + impl.options.cert_file + ": " + ec.message());
    impl.tls->use_private_key_file(impl.options.key_file, asio::ssl::context::pem, ec);
    if (ec) return base::io_error("tls key " + impl.options.key_file + ": " + ec.message());
  }
  ConnectionLimits limits = impl.options.limits;
  if (limits.max_connections == 0) {
    // Below the descriptor limit, with room for the process's own files.
    rlimit files{};
    const rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    limits.max_connections = static_cast<std::size_t>(std::clamp<rlim_t>(soft > 64 ? soft - 64 : 0, 64, 4096));
  }
  impl.ledger = std::make_unique<LinkLedger>(limits);
  impl.write_budget = std::make_unique<ByteBudget>(impl.options.queued_total_bytes);
  impl.read_budget = std::make_unique<ByteBudget>(impl.options.receiving_total_bytes);
  impl.acceptor = std::make_unique<tcp::acceptor>(impl.io);
  const tcp::endpoint endpoint(address, impl.options.port);
  impl.acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl.acceptor->bind(endpoint, ec);
  if (!ec) impl.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::io_error("listen on " + impl.options.address + ":" + std::to_string(impl.options.port) + ": " + ec.message());
  const std::uint16_t port = impl.acceptor->local_endpoint().port();
  asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
  for (Impl::Repeat& repeat : impl.repeats) {
    repeat.timer = std::make_unique<asio::steady_timer>(impl.io);
    asio::co_spawn(impl.io, impl.repeat_loop(repeat), asio::detached);
  }
  impl.running = true;
  impl.thread = base::spawn_named("dev-server", [&impl] {
    // A handler that throws (an allocation that failed under memory pressure) ends only its own work:
    // the loop runs on with the rest, as Asio allows, instead of leaving a service that accepts
    // connections and never answers them.
    for (;;) {
      try {
        impl.io.run();
        return;
      } catch (...) {
        log_current_failure("a piece of the server's work");
      }
    }
  });
  return port;
}

void HttpServer::stop() {
  Impl& impl = *impl_;
  if (!impl.running) return;
  impl.running = false;
  asio::post(impl.io, [&impl] {
    error_code ignored;
    if (impl.acceptor) impl.acceptor->close(ignored);
    impl.accept_pause.cancel();
    for (Impl::Repeat& repeat : impl.repeats) repeat.timer->cancel();
    // Copy first: closing may end connections, which leave the set.
    std::vector<Closer*> open(impl.live.begin(), impl.live.end());
    for (Closer* closer : open) closer->force_close();
  });
  // Give the connections a moment to wind down, then end the loop whatever is left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!impl.io.stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  impl.io.stop();
  if (impl.thread.joinable()) impl.thread.join();
}

void HttpServer::post(std::function<void()> work) { asio::post(impl_->io, std::move(work)); }

void HttpServer::every(base::Duration period, std::function<void()> work) {
  impl_->repeats.push_back(Impl::Repeat{period, std::move(work), nullptr});
}

std::uint64_t HttpServer::accept_failures() const { return impl_->accept_failures.load(); }

std::size_t HttpServer::links() const { return impl_->link_count.load(); }

}  // namespace dev_server
