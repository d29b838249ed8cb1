// A blocking WebSocket client link over TCP or TLS, driven by one thread.
//
// The link hides Boost.Beast and Asio behind a narrow interface. It is used by one thread at a time:
// the signaling actor, or a test's raw client. Pings from the peer are answered inside read(); a close
// message from the peer is answered with a close message and reported as ReadKind::Close.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace node {

// Where a WebSocket URL points.
struct WsEndpoint {
  bool tls = false;        // "wss"
  std::string host;        // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string target;      // request target, "/" when the URL has none
  bool operator==(const WsEndpoint&) const = default;
};

struct WsConnectOptions {
  // The "Host" header value; empty: the host, with ":<port>" when the port is not the default.
  std::string host_header;
  // The "Authorization" header value ("Bearer <token>"); none: the header is left out.
  std::optional<std::string> authorization;
  // PEM file of trusted certificate authorities for TLS; empty: the system's trust store.
  std::string ca_file;
  // Bound on the TCP connection, TLS and opening handshake together.
  base::Duration connect_timeout = std::chrono::seconds(10);
  // Bound on one write.
  base::Duration write_timeout = std::chrono::seconds(10);
  // Largest message accepted from the peer.
  std::size_t max_message_bytes = 1 << 20;
  // A link on which nothing has been heard for this long fails its read (ReadKind::Silent); after half
  // of it in silence the link pings the peer, whose answer counts as heard. 0: no limit.
  base::Duration silence_limit{0};
};

// WsWaker ends a link's current read() early, from any thread; harmless once the link is gone.
class WsWaker {
 public:
  void wake();
  struct State;
  explicit WsWaker(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class WsLink {
 public:
  // Silent: nothing was heard for the silence limit (the link is dead; the path may drop every packet).
  enum class ReadKind { Text, Binary, Close, Timeout, Error, Silent };
  struct ReadResult {
    ReadKind kind = ReadKind::Timeout;
    std::string text;   // Text and Binary: the message; Error: the error text
  };

  // connect() opens TCP (Nagle off), then TLS with the host as server name and verified certificates
  // when the endpoint says so, then the opening handshake with the headers Host, Upgrade, Connection,
  // Sec-WebSocket-Key, Sec-WebSocket-Version and Authorization in this order. An upgrade that the
  // service declines fails with a text that carries its HTTP status ("upgrade declined: status 401").
  static base::Result<std::unique_ptr<WsLink>> connect(const WsEndpoint& endpoint,
                                                       const WsConnectOptions& options);
  ~WsLink();
  WsLink(const WsLink&) = delete;
  WsLink& operator=(const WsLink&) = delete;

  base::Status write_text(std::string_view text);
  base::Status write_binary(std::string_view bytes);
  base::Status write_ping();
  // write_close() sends a close message without a status code; its outcome is ignored.
  void write_close();

  // read() waits at most `wait` for one message, less when a waker asks (then it reports Timeout). A
  // read that times out stays pending inside the link and completes on a later read(), so no message
  // is lost or cut.
  ReadResult read(base::Duration wait);

  // waker() gives a handle that other threads use to end the current or next read() early.
  WsWaker waker() const;

  struct Impl;

 private:
  explicit WsLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::string_view to_string(WsLink::ReadKind kind);

}  // namespace node
