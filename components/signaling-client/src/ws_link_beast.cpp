// The WebSocket client link on Boost.Beast. This is the only file of the component that includes
// Beast, Asio or OpenSSL: it is expensive to compile, so everything else talks to WsLink.
#include <utility>  // Boost 1.74's Asio uses std::exchange without including <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>

#include "signaling_client/signaling_url.hpp"
#include "signaling_client/ws_link.hpp"

namespace node {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Conn: the operations of one established link, over plain TCP or TLS.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void async_write(std::string_view data, bool text, std::function<void(error_code)> done) = 0;
  virtual void async_ping(std::function<void(error_code)> done) = 0;
  virtual void async_close(std::function<void(error_code)> done) = 0;
  virtual void async_read(beast::flat_buffer& buffer, std::function<void(error_code)> done) = 0;
  virtual bool got_text() const = 0;
  virtual void shutdown_socket() = 0;
};

template <class Stream>
class ConnOver final : public Conn {
 public:
  explicit ConnOver(std::unique_ptr<websocket::stream<Stream>> ws) : ws_(std::move(ws)) {}
  void async_write(std::string_view data, bool text, std::function<void(error_code)> done) override {
    out_.assign(data.begin(), data.end());
    ws_->text(text);
    ws_->async_write(asio::buffer(out_), [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
  }
  void async_ping(std::function<void(error_code)> done) override {
    ws_->async_ping({}, [done = std::move(done)](error_code ec) { done(ec); });
  }
  void async_close(std::function<void(error_code)> done) override {
    ws_->async_close(websocket::close_reason{}, [done = std::move(done)](error_code ec) { done(ec); });
  }
  void async_read(beast::flat_buffer& buffer, std::function<void(error_code)> done) override {
    ws_->async_read(buffer, [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
  }
  bool got_text() const override { return ws_->got_text(); }
  void shutdown_socket() override {
    error_code ignored;
    beast::get_lowest_layer(*ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).close(ignored);
  }

 private:
  std::unique_ptr<websocket::stream<Stream>> ws_;
  std::string out_;
};

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

// The handshake request carries exactly these headers in this order. Beast adds its own first; the
// generated key is kept because Beast checks the answer against it.
template <class Ws>
void set_handshake_headers(Ws& ws, const std::string& host_header, const std::optional<std::string>& authorization) {
  ws.set_option(websocket::stream_base::decorator([host_header, authorization](websocket::request_type& req) {
    const std::string key(req[http::field::sec_websocket_key]);
    req.clear();
    req.insert(http::field::host, host_header);
    req.insert(http::field::upgrade, "websocket");
    req.insert(http::field::connection, "Upgrade");
    req.insert(http::field::sec_websocket_key, key);
    req.insert(http::field::sec_websocket_version, "13");
    if (authorization) req.insert(http::field::authorization, *authorization);
  }));
}

std::string describe_handshake_error(const error_code& ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined) {
    return "upgrade declined: status " + std::to_string(res.result_int());
  }
  return "handshake: " + ec.message();
}

}  // namespace

// The waker's view of a link: the io_context to nudge, gone once the link is.
struct WsWaker::State {
  std::mutex mutex;
  asio::io_context* io = nullptr;  // guarded by mutex
  std::atomic<bool> requested{false};
};

void WsWaker::wake() {
  state_->requested.store(true);
  std::lock_guard lock(state_->mutex);
  if (state_->io) asio::post(*state_->io, [] {});
}

struct WsLink::Impl {
  asio::io_context io;
  std::shared_ptr<WsWaker::State> wake = std::make_shared<WsWaker::State>();
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<Conn> conn;
  beast::flat_buffer read_buffer;
  bool read_pending = false;
  bool read_done = false;
  error_code read_ec;
  base::Duration write_timeout = std::chrono::seconds(10);
  bool broken = false;  // a write timed out: the socket is closed and every later call fails

  // drive() runs handlers until done() holds or the deadline passes; false on the deadline.
  template <class Done>
  bool drive(Done done, base::Instant deadline) {
    while (!done()) {
      if (io.stopped()) io.restart();
      if (io.run_one_until(deadline) == 0 && !done() && base::monotonic_now() >= deadline) return false;
    }
    return true;
  }

  base::Status run_write(base::Duration timeout, const std::function<void(std::function<void(error_code)>)>& start) {
    if (broken || !conn) return base::io_error("link closed");
    bool done = false;
    error_code ec;
    start([&done, &ec](error_code e) {
      ec = e;
      done = true;
    });
    if (!drive([&] { return done; }, base::monotonic_now() + timeout)) {
      broken = true;
      conn->shutdown_socket();
      // The cancelled operations finish with operation_aborted; run them so nothing refers to `done`.
      drive([&] { return done; }, base::monotonic_now() + std::chrono::seconds(1));
      return base::timeout_error("write timed out");
    }
    if (ec) return base::io_error(ec.message());
    return {};
  }
};

WsLink::WsLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  std::lock_guard lock(impl_->wake->mutex);
  impl_->wake->io = &impl_->io;
}

WsLink::~WsLink() {
  {
    std::lock_guard lock(impl_->wake->mutex);
    impl_->wake->io = nullptr;
  }
  if (impl_->conn) impl_->conn->shutdown_socket();
}

WsWaker WsLink::waker() const { return WsWaker(impl_->wake); }

base::Result<std::unique_ptr<WsLink>> WsLink::connect(const WsEndpoint& endpoint, const WsConnectOptions& options) {
  auto impl = std::make_unique<Impl>();
  const base::Instant deadline = base::monotonic_now() + options.connect_timeout;
  const std::string host_header = options.host_header.empty() ? host_header_value(endpoint) : options.host_header;

  tcp::resolver resolver(impl->io);
  error_code ec;
  const auto addresses = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
  if (ec) return base::io_error("resolve " + endpoint.host + ": " + ec.message());

  tcp::socket socket(impl->io);
  bool connected = false;
  asio::async_connect(socket, addresses, [&](error_code e, const tcp::endpoint&) {
    ec = e;
    connected = true;
  });
  if (!impl->drive([&] { return connected; }, deadline)) return base::timeout_error("connect timed out");
  if (ec) return base::io_error("connect: " + ec.message());
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // failure to switch Nagle off is harmless

  websocket::response_type res;
  bool handshaken = false;
  auto on_handshake = [&](error_code e) {
    ec = e;
    handshaken = true;
  };
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.connect_timeout;
  // Beast keeps the silence limit with the read that is always pending: it pings after half of it and
  // fails the read when the other half passes without a byte.
  if (options.silence_limit.count() > 0) {
    timeouts.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.silence_limit);
    timeouts.keep_alive_pings = true;
  } else {
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
  }

  // The opening handshake, the same over both streams.
  auto upgrade = [&](auto& ws) -> base::Status {
    ws.set_option(timeouts);
    ws.read_message_max(options.max_message_bytes);
    set_handshake_headers(ws, host_header, options.authorization);
    ws.async_handshake(res, host_header, endpoint.target, on_handshake);
    if (!impl->drive([&] { return handshaken; }, deadline)) return base::timeout_error("handshake timed out");
    if (ec) return base::peer_error(describe_handshake_error(ec, res));
    return {};
  };

  if (!endpoint.tls) {
    auto ws = std::make_unique<PlainWs>(std::move(socket));
    ORV_TRY(upgrade(*ws));
    impl->conn = std::make_unique<ConnOver<tcp::socket>>(std::move(ws));
  } else {
    impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    impl->tls->set_verify_mode(asio::ssl::verify_peer);
    if (options.ca_file.empty()) {
      impl->tls->set_default_verify_paths(ec);
    } else {
      impl->tls->load_verify_file(options.ca_file, ec);
    }
    if (ec) return base::io_error("tls trust store: " + ec.message());
    auto ws = std::make_unique<TlsWs>(std::move(socket), *impl->tls);
    SSL* ssl = ws->next_layer().native_handle();
    // Certificates must name the host: an IP literal is matched against IP SANs, a name against DNS.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    error_code addr_ec;
    asio::ip::make_address(endpoint.host, addr_ec);
    if (!addr_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
      X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0);
    }
    bool tls_done = false;
    ws->next_layer().async_handshake(asio::ssl::stream_base::client, [&](error_code e) {
      ec = e;
      tls_done = true;
    });
    if (!impl->drive([&] { return tls_done; }, deadline)) return base::timeout_error("tls handshake timed out");
    if (ec) return base::peer_error("tls: " + ec.message());
    ORV_TRY(upgrade(*ws));
    impl->conn = std::make_unique<ConnOver<asio::ssl::stream<tcp::socket>>>(std::move(ws));
  }
  impl->write_timeout = options.write_timeout;
  return std::unique_ptr<WsLink>(new WsLink(std::move(impl)));
}

base::Status WsLink::write_text(std::string_view text) {
  return impl_->run_write(impl_->write_timeout, [&](auto done) { impl_->conn->async_write(text, true, std::move(done)); });
}

base::Status WsLink::write_binary(std::string_view bytes) {
  return impl_->run_write(impl_->write_timeout, [&](auto done) { impl_->conn->async_write(bytes, false, std::move(done)); });
}

base::Status WsLink::write_ping() {
  return impl_->run_write(impl_->write_timeout, [&](auto done) { impl_->conn->async_ping(std::move(done)); });
}

void WsLink::write_close() {
  // A close handshake waits for the peer's close answer; one second is plenty on any live link.
  impl_->run_write(std::chrono::seconds(1), [&](auto done) { impl_->conn->async_close(std::move(done)); })
      .ignore_error();  // the outcome of a close is not looked at
}

WsLink::ReadResult WsLink::read(base::Duration wait) {
  Impl& impl = *impl_;
  if (impl.broken || !impl.conn) return {ReadKind::Error, "link closed"};
  if (!impl.read_pending) {
    impl.read_buffer.clear();
    impl.read_done = false;
    impl.read_pending = true;
    impl.conn->async_read(impl.read_buffer, [&impl](error_code ec) {
      impl.read_ec = ec;
      impl.read_done = true;
    });
  }
  const bool done = impl.drive([&] { return impl.read_done || impl.wake->requested.load(); },
                               base::monotonic_now() + wait);
  impl.wake->requested.store(false);
  if (!done || !impl.read_done) return {ReadKind::Timeout, {}};
  impl.read_pending = false;
  if (impl.read_ec == websocket::error::closed) return {ReadKind::Close, {}};
  if (impl.read_ec == beast::error::timeout) return {ReadKind::Silent, impl.read_ec.message()};
  if (impl.read_ec) return {ReadKind::Error, impl.read_ec.message()};
  std::string data = beast::buffers_to_string(impl.read_buffer.data());
  impl.read_buffer.clear();
  return {impl.conn->got_text() ? ReadKind::Text : ReadKind::Binary, std::move(data)};
}

std::string_view to_string(WsLink::ReadKind kind) {
  switch (kind) {
    case WsLink::ReadKind::Text: return "text";
    case WsLink::ReadKind::Binary: return "binary";
    case WsLink::ReadKind::Close: return "close";
    case WsLink::ReadKind::Timeout: return "timeout";
    case WsLink::ReadKind::Error: return "error";
    case WsLink::ReadKind::Silent: return "silent";
  }
  return "unknown";
}

}  // namespace node
