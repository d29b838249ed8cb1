// TcpProxy: a TCP relay on loopback in front of a service, whose path to the service fails the ways
// real networks do, for tests and benchmarks of the signaling client (and of whole sessions) against
// a service that goes away while the peers' direct link stays.
//
// The relay listens on a port of its own and opens one connection to the service for every
// connection it accepts. Its mode says what the path does:
//   Forward  bytes pass both ways.
//   Drop     the path drops every packet: nothing passes, nothing is closed, and every connection
//            open now, or accepted while dropping, is dead for good (its bytes are gone, as when a
//            route or a NAT mapping is lost). Only connections made after the path is back work.
//   Stall    nothing passes and nothing is lost: bytes wait (in the relay and the sockets' buffers)
//            and pass on once the mode is Forward again, as a path that drops packets for a while
//            and lets TCP retransmit them afterwards.
//   Refuse   every open connection is reset, and so is every new one as soon as it is accepted.
// One thread, "tcp-proxy", does all the relaying; it is stopped and joined when the relay is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/result.hpp"

namespace testsupport {

class TcpProxy {
 public:
  enum class Mode { Forward, Drop, Stall, Refuse };

  // start() listens on 127.0.0.1 (on `listen_port`, 0 for a free one) in front of 127.0.0.1:target_port.
  static base::Result<std::unique_ptr<TcpProxy>> start(std::uint16_t target_port, std::uint16_t listen_port = 0);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>": the base URL that reaches the service through the relay.
  std::string base_url() const;

  // set_mode() takes effect at once (any thread); entering Refuse resets every open connection.
  void set_mode(Mode mode);
  Mode mode() const;
  // Connections accepted so far, in every mode.
  std::uint64_t accepted() const;

  struct State;

 private:
  TcpProxy(std::unique_ptr<State> state, std::uint16_t port);
  std::unique_ptr<State> state_;
  std::uint16_t port_;
  std::jthread thread_;
};

const char* to_string(TcpProxy::Mode mode);

}  // namespace testsupport
