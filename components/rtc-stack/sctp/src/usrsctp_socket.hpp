// UsrsctpSocket: the one adapter over usrsctp (AF_CONN, no threads) and its process-wide owner.
//
// usrsctp keeps one stack per process. The owner starts it with the first socket and stops it after
// the last, serialises every call into it under one mutex, and routes outgoing packets by the
// address pointer each socket is bound to: its Outbox. The stack calls back with packets from inside
// conninput, sendv and the timers, possibly for another association than the caller's, so the
// callback only appends to that association's outbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "rtc/sctp/association_event.hpp"

namespace rtc::sctp::detail {

// Outbox: packets the stack produced for one association; filled on any thread, drained by its owner.
struct Outbox {
  std::mutex mutex;
  std::deque<base::Bytes> packets;  // guarded by mutex
};

// A notification the stack delivered in the receive queue.
struct Notification {
  enum class Type { CommUp, CommLost, ShutdownComplete, CantStart, Restart, SenderDry, StreamReset,
                    PartialDeliveryAborted, Other };
  Type type = Type::Other;
  std::uint16_t error = 0;              // association change: the error cause
  std::uint16_t reset_flags = 0;        // stream reset: incoming/outgoing, denied/failed
  std::vector<std::uint16_t> streams;   // stream reset: the streams (empty means all)
  std::uint16_t stream_id = 0;          // partial delivery aborted: the stream
};

struct ReceiveResult {
  enum class Kind { Data, Notification, Empty, Failed };
  Kind kind = Kind::Empty;
  std::size_t length = 0;     // bytes written into the buffer (Data)
  std::uint16_t stream_id = 0;
  std::uint32_t ppid = 0;     // host byte order
  bool unordered = false;
  bool end_of_record = false; // the last fragment of a message
};

enum class SendOutcome { Sent, WouldBlock, Failed };

// How long this side may hold the acknowledgement of received data (the stack's delayed SACK).
inline constexpr std::chrono::milliseconds kAckDelay{20};

// Reliability flags of the stack's reset-event notification, exposed without its header.
inline constexpr std::uint16_t kResetIncoming = 0x0001;
inline constexpr std::uint16_t kResetOutgoing = 0x0002;
inline constexpr std::uint16_t kResetDenied = 0x0004;
inline constexpr std::uint16_t kResetFailed = 0x0008;

// hold_stack() takes a reference on the stack, starting it when no one held one; release_stack()
// gives it back, stopping the stack after the last. A socket holds one of its own.
void hold_stack();
void release_stack();

class UsrsctpSocket {
 public:
  // open() creates, configures and binds a socket for `outbox`; the server listens for the peer's
  // INIT, the client waits for connect().
  static base::Result<std::unique_ptr<UsrsctpSocket>> open(Role role, const AssociationSettings& settings,
                                                           Outbox* outbox);
  // connect() sends the client's INIT.
  base::Status connect();
  ~UsrsctpSocket();  // aborts, closes and deregisters; the last socket stops the stack
  UsrsctpSocket(const UsrsctpSocket&) = delete;
  UsrsctpSocket& operator=(const UsrsctpSocket&) = delete;

  // advance_timers() runs the stack's timers (all associations) up to `now`.
  static void advance_timers(base::Instant now);

  void input(base::ByteView packet);
  // accept_pending() lets the server take the association the peer opened; true once it has one.
  bool accept_pending();
  SendOutcome send(std::uint16_t stream_id, std::uint32_t ppid, const StreamReliability& reliability,
                   base::ByteView payload);
  ReceiveResult receive(std::span<std::uint8_t> buffer, Notification& notification);
  base::Status reset_stream(std::uint16_t stream_id);
  void set_path_mtu(std::uint32_t mtu);
  // send_buffer_use() is the stack's count of bytes queued or unacknowledged (with its own overhead).
  std::uint64_t send_buffer_use();
  // stream_limit() is min(outbound, peer inbound) streams of the established association.
  std::uint16_t stream_limit();
  // association_alive() asks the stack directly whether the association still exists; used while
  // its notifications wait behind unread data.
  bool association_alive();
  void abort();

 private:
  UsrsctpSocket() = default;
  void* listener_ = nullptr;   // struct socket*, server side until accept
  void* socket_ = nullptr;     // struct socket*, the association's socket
  Outbox* outbox_ = nullptr;
  std::uint16_t remote_port_ = 0;  // the peer's port: connect() and the path settings name it
  bool started_ = false;       // this socket holds a reference on the stack
};

}  // namespace rtc::sctp::detail
