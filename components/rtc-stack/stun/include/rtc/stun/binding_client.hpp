// A sans-IO STUN Binding client for server-reflexive candidate gathering (RFC 8489 section 6.2.1).
//
// The owner resolves the server's name, calls start() per (local socket, server) and moves bytes and
// time: handle_receive(now, ...) for every datagram that may be a STUN response, handle_timeout(now)
// when poll_timeout() is due. Drain rule: after any call, take poll_transmit() and poll_event() until
// both are empty, then wait until poll_timeout(). Each request retransmits with a doubling timeout and
// gives up after `give_up_after`, so an unreachable server ends in a failed result and never holds
// gathering up. Single-threaded: one owner calls every operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rtc/stun/message.hpp"
#include "rtc/stun/socket_address.hpp"

namespace rtc::stun {

struct BindingClientConfig {
  std::chrono::milliseconds initial_rto{250};   // first retransmission timeout, doubled each time
  std::chrono::milliseconds max_rto{1000};      // cap of the doubled timeout
  std::chrono::milliseconds give_up_after{3000};  // from the first transmission to the failed result
};

struct BindingTransmit {
  SocketAddress local;   // the socket to send from
  SocketAddress remote;  // the STUN server
  base::Bytes data;
};

struct BindingResult {
  std::uint64_t request_id = 0;           // as returned by start()
  SocketAddress local;
  SocketAddress server;
  std::optional<SocketAddress> mapped;    // the server-reflexive address on success
  std::string error;                      // why it failed, when `mapped` is absent
  std::chrono::microseconds rtt{0};       // measured on the answered transmission
};

class BindingClient {
 public:
  explicit BindingClient(BindingClientConfig config = {});

  // start() queues a Binding request from `local` to `server` at `now`; returns its request id.
  std::uint64_t start(base::Instant now, const SocketAddress& local, const SocketAddress& server);

  // cancel() drops a pending request without a result.
  void cancel(std::uint64_t request_id);

  // handle_receive() takes a datagram; true when it was the answer to one of this client's requests
  // (consumed), false when it belongs to someone else. Answers from another address than the server
  // asked are not consumed.
  bool handle_receive(base::Instant now, const SocketAddress& local, const SocketAddress& remote,
                      base::ByteView data);
  void handle_timeout(base::Instant now);

  std::optional<BindingTransmit> poll_transmit();
  std::optional<BindingResult> poll_event();
  std::optional<base::Instant> poll_timeout() const;

  std::size_t pending() const { return requests_.size(); }

 private:
  struct Request {
    std::uint64_t id = 0;
    TransactionId transaction{};
    SocketAddress local;
    SocketAddress server;
    base::Bytes wire;
    base::Instant first_sent{};
    base::Instant last_sent{};
    base::Instant next_send{};
    std::chrono::milliseconds rto{};
  };

  void finish(std::size_t index, BindingResult result);

  BindingClientConfig config_;
  std::uint64_t next_id_ = 1;
  std::vector<Request> requests_;
  std::deque<BindingTransmit> transmits_;
  std::deque<BindingResult> results_;
};

}  // namespace rtc::stun
