#include "usrsctp_socket.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "base/log.hpp"
#include "base/page_memory.hpp"
#include "base/thread.hpp"

namespace rtc::sctp::detail {
namespace {

// Retransmission timeout bounds in milliseconds (see association.hpp).
constexpr std::uint32_t kRtoInitialMs = 250;
constexpr std::uint32_t kRtoMinMs = 100;
constexpr std::uint32_t kRtoMaxMs = 10000;

// usrsctp answers this FreeBSD option although its header does not declare it: the bytes queued or
// unacknowledged on the association's send buffer.
constexpr int kGetSndbufUse = 0x00001101;
struct SockStat {
  sctp_assoc_t assoc_id;
  std::uint32_t total_sndbuf;
  std::uint32_t total_recv_buf;
};

// The stack: every call into usrsctp holds `mutex`; `routes` is separate because the stack's output
// callback takes it from inside those calls.
struct Stack {
  std::mutex mutex;
  int references = 0;            // guarded by mutex
  bool have_clock = false;       // guarded by mutex
  base::Instant last_tick{};     // guarded by mutex: the time the timers last ran to
  std::chrono::nanoseconds carry{0};  // guarded by mutex: time not yet handed to the timers (< 1 ms)

  std::mutex routes_mutex;
  std::unordered_set<Outbox*> routes;  // guarded by routes_mutex
};

Stack& stack() {
  static Stack instance;  // lives for the process; usrsctp itself is process-global
  return instance;
}

int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t /*tos*/, std::uint8_t /*set_df*/) {
  Stack& s = stack();
  std::lock_guard routes(s.routes_mutex);
  auto* outbox = static_cast<Outbox*>(addr);
  if (!s.routes.contains(outbox)) return 0;  // the association is gone; the packet has nowhere to go
  std::lock_guard lock(outbox->mutex);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  outbox->packets.emplace_back(bytes, bytes + length);
  return 0;
}

// Called with stack().mutex held.
void start_stack_locked() {
  Stack& s = stack();
  if (s.references++ > 0) return;
  // The stack starts its own iterator thread, which takes the creating thread's name until it names
  // itself. Start it from a short-lived thread of its own so that it never passes for one of the
  // caller's threads (a transport's workers are counted by name).
  base::spawn_named("sctp-start", [] { usrsctp_init_nothreads(0, &conn_output, nullptr); }).join();
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  // The first association of a process would otherwise fault in the stack's code page by page while
  // it hands over its first packets; map it now, while nothing waits.
  base::map_code_of(reinterpret_cast<const void*>(&usrsctp_conninput));
  s.have_clock = false;
  s.carry = std::chrono::nanoseconds{0};
}

// Called with stack().mutex held, after the caller's socket is closed.
void stop_stack_locked() {
  Stack& s = stack();
  if (--s.references > 0) return;
  // Closed associations may still hold timers; run them off until the stack lets go.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (usrsctp_finish() == 0) return;
    usrsctp_handle_timers(10);
  }
  // The stack stays up; a later start reuses it (init is then skipped by the reference count).
  base::diag("sctp: ", "stack did not finish; keeping it for the process");
  s.references = 1;
}

bool set_int(struct socket* so, int level, int option, int value) {
  return usrsctp_setsockopt(so, level, option, &value, sizeof value) == 0;
}

base::Status configure(struct socket* so, const AssociationSettings& settings) {
  if (usrsctp_set_non_blocking(so, 1) != 0) return base::internal_error("sctp: set_non_blocking failed");
  struct linger linger_option{1, 0};  // close() aborts at once instead of a graceful shutdown
  bool ok = usrsctp_setsockopt(so, SOL_SOCKET, SO_LINGER, &linger_option, sizeof linger_option) == 0;
  ok = ok && set_int(so, IPPROTO_SCTP, SCTP_NODELAY, 1);
  ok = ok && set_int(so, IPPROTO_SCTP, SCTP_RECVRCVINFO, 1);
  ok = ok && set_int(so, SOL_SOCKET, SO_RCVBUF, static_cast<int>(settings.receive_buffer));
  ok = ok && set_int(so, SOL_SOCKET, SO_SNDBUF, static_cast<int>(settings.send_buffer));
  struct sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  ok = ok && usrsctp_setsockopt(so, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset) == 0;
  struct sctp_initmsg init{};
  init.sinit_num_ostreams = settings.streams;
  init.sinit_max_instreams = settings.streams;
  init.sinit_max_attempts = 8;
  ok = ok && usrsctp_setsockopt(so, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init) == 0;
  struct sctp_assocparams assoc{};
  assoc.sasoc_assoc_id = SCTP_FUTURE_ASSOC;
  assoc.sasoc_asocmaxrxt = 8;
  ok = ok && usrsctp_setsockopt(so, IPPROTO_SCTP, SCTP_ASSOCINFO, &assoc, sizeof assoc) == 0;
  // See association.hpp: a lost packet is repaired within a few round trips, not after a second.
  struct sctp_rtoinfo rto{};
  rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
  rto.srto_initial = kRtoInitialMs;
  rto.srto_min = kRtoMinMs;
  rto.srto_max = kRtoMaxMs;
  ok = ok && usrsctp_setsockopt(so, IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof rto) == 0;
  struct sctp_sack_info sack{};
  sack.sack_assoc_id = SCTP_FUTURE_ASSOC;
  sack.sack_delay = static_cast<std::uint32_t>(kAckDelay.count());
  sack.sack_freq = 2;
  ok = ok && usrsctp_setsockopt(so, IPPROTO_SCTP, SCTP_DELAYED_SACK, &sack, sizeof sack) == 0;
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SENDER_DRY_EVENT, SCTP_STREAM_RESET_EVENT,
                             SCTP_PARTIAL_DELIVERY_EVENT}) {
    struct sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_on = 1;
    event.se_type = type;
    ok = ok && usrsctp_setsockopt(so, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event) == 0;
  }
  if (!ok) return base::internal_error("sctp: socket option refused (errno " + std::to_string(errno) + ")");
  return {};
}

struct sockaddr_conn conn_address(Outbox* outbox, std::uint16_t port) {
  struct sockaddr_conn address{};
  address.sconn_family = AF_CONN;
  address.sconn_port = htons(port);
  address.sconn_addr = outbox;  // one pointer names both ends: the stack routes output by it
  return address;
}

Notification parse_notification(const std::uint8_t* data, std::size_t length) {
  Notification out;
  union sctp_notification n;
  if (length < sizeof n.sn_header) return out;
  std::memcpy(&n, data, std::min(length, sizeof n));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      out.error = n.sn_assoc_change.sac_error;
      switch (n.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP: out.type = Notification::Type::CommUp; break;
        case SCTP_COMM_LOST: out.type = Notification::Type::CommLost; break;
        case SCTP_RESTART: out.type = Notification::Type::Restart; break;
        case SCTP_SHUTDOWN_COMP: out.type = Notification::Type::ShutdownComplete; break;
        case SCTP_CANT_STR_ASSOC: out.type = Notification::Type::CantStart; break;
        default: break;
      }
      break;
    case SCTP_SENDER_DRY_EVENT: out.type = Notification::Type::SenderDry; break;
    case SCTP_PARTIAL_DELIVERY_EVENT:
      if (n.sn_pdapi_event.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
        out.type = Notification::Type::PartialDeliveryAborted;
        out.stream_id = static_cast<std::uint16_t>(n.sn_pdapi_event.pdapi_stream);
      }
      break;
    case SCTP_STREAM_RESET_EVENT: {
      out.type = Notification::Type::StreamReset;
      out.reset_flags = n.sn_strreset_event.strreset_flags;
      const std::size_t header = offsetof(struct sctp_stream_reset_event, strreset_stream_list);
      const std::size_t total = std::min<std::size_t>(length, n.sn_strreset_event.strreset_length);
      for (std::size_t at = header; at + 2 <= total; at += 2) {
        std::uint16_t sid;
        std::memcpy(&sid, data + at, 2);
        out.streams.push_back(sid);
      }
      break;
    }
    default: break;
  }
  return out;
}

}  // namespace

void hold_stack() {
  std::lock_guard lock(stack().mutex);
  start_stack_locked();
}

void release_stack() {
  std::lock_guard lock(stack().mutex);
  stop_stack_locked();
}

base::Result<std::unique_ptr<UsrsctpSocket>> UsrsctpSocket::open(Role role, const AssociationSettings& settings,
                                                                 Outbox* outbox) {
  Stack& s = stack();
  std::unique_ptr<UsrsctpSocket> self(new UsrsctpSocket());
  self->outbox_ = outbox;
  self->remote_port_ = settings.remote_port.value_or(settings.port);
  std::lock_guard lock(s.mutex);
  start_stack_locked();
  self->started_ = true;
  {
    std::lock_guard routes(s.routes_mutex);
    s.routes.insert(outbox);
  }
  usrsctp_register_address(outbox);
  struct socket* so = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (so == nullptr) return base::internal_error("sctp: socket creation failed (errno " + std::to_string(errno) + ")");
  (role == Role::Client ? self->socket_ : self->listener_) = so;
  ORV_TRY(configure(so, settings));
  struct sockaddr_conn address = conn_address(outbox, settings.port);
  if (usrsctp_bind(so, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    return base::internal_error("sctp: bind failed (errno " + std::to_string(errno) + ")");
  }
  if (role == Role::Server && usrsctp_listen(so, 1) != 0) return base::internal_error("sctp: listen failed");
  return self;
}

base::Status UsrsctpSocket::connect() {
  struct sockaddr_conn peer = conn_address(outbox_, remote_port_);
  std::lock_guard lock(stack().mutex);
  if (socket_ == nullptr) return base::state_error("sctp: no socket to connect");
  if (usrsctp_connect(static_cast<struct socket*>(socket_), reinterpret_cast<struct sockaddr*>(&peer), sizeof peer) !=
          0 &&
      errno != EINPROGRESS) {
    return base::internal_error("sctp: connect failed (errno " + std::to_string(errno) + ")");
  }
  return {};
}

UsrsctpSocket::~UsrsctpSocket() {
  Stack& s = stack();
  std::lock_guard lock(s.mutex);
  {
    // Output produced while closing (the ABORT) is not wanted: the owner is going away.
    std::lock_guard routes(s.routes_mutex);
    s.routes.erase(outbox_);
  }
  if (socket_ != nullptr) usrsctp_close(static_cast<struct socket*>(socket_));
  if (listener_ != nullptr) usrsctp_close(static_cast<struct socket*>(listener_));
  usrsctp_deregister_address(outbox_);
  if (started_) stop_stack_locked();
}

void UsrsctpSocket::advance_timers(base::Instant now) {
  Stack& s = stack();
  std::lock_guard lock(s.mutex);
  if (!s.have_clock || now + std::chrono::seconds(1) < s.last_tick) {
    // First call, or a clock that is not the one the timers ran on so far: start counting from here.
    s.have_clock = true;
    s.last_tick = now;
    s.carry = std::chrono::nanoseconds{0};
    return;
  }
  if (now <= s.last_tick) return;  // another association already ran the timers this far
  s.carry += now - s.last_tick;
  s.last_tick = now;
  const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.carry);
  if (whole_ms.count() == 0) return;
  s.carry -= whole_ms;
  usrsctp_handle_timers(static_cast<std::uint32_t>(whole_ms.count()));
}

void UsrsctpSocket::input(base::ByteView packet) {
  std::lock_guard lock(stack().mutex);
  usrsctp_conninput(outbox_, packet.data(), packet.size(), 0);
}

bool UsrsctpSocket::accept_pending() {
  if (socket_ != nullptr) return true;
  std::lock_guard lock(stack().mutex);
  struct socket* accepted = usrsctp_accept(static_cast<struct socket*>(listener_), nullptr, nullptr);
  if (accepted == nullptr) return false;
  socket_ = accepted;
  usrsctp_set_non_blocking(accepted, 1);
  // Only one association per transport: stop listening so a second INIT finds no endpoint.
  usrsctp_close(static_cast<struct socket*>(listener_));
  listener_ = nullptr;
  return true;
}

SendOutcome UsrsctpSocket::send(std::uint16_t stream_id, std::uint32_t ppid, const StreamReliability& reliability,
                                base::ByteView payload) {
  struct sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream_id;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (reliability.unordered ? SCTP_UNORDERED : 0);
  if (reliability.type != ReliabilityType::Reliable) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy =
        reliability.type == ReliabilityType::Retransmits ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = reliability.value;
  }
  std::lock_guard lock(stack().mutex);
  if (socket_ == nullptr) return SendOutcome::Failed;
  const ssize_t sent = usrsctp_sendv(static_cast<struct socket*>(socket_), payload.data(), payload.size(), nullptr,
                                     0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (sent >= 0) return SendOutcome::Sent;
  return (errno == EWOULDBLOCK || errno == EAGAIN) ? SendOutcome::WouldBlock : SendOutcome::Failed;
}

ReceiveResult UsrsctpSocket::receive(std::span<std::uint8_t> buffer, Notification& notification) {
  ReceiveResult result;
  std::lock_guard lock(stack().mutex);
  if (socket_ == nullptr) return result;
  struct sctp_rcvinfo info{};
  socklen_t info_length = sizeof info;
  unsigned int info_type = 0;
  int flags = 0;
  struct sockaddr_conn from{};
  socklen_t from_length = sizeof from;
  const ssize_t n = usrsctp_recvv(static_cast<struct socket*>(socket_), buffer.data(), buffer.size(),
                                  reinterpret_cast<struct sockaddr*>(&from), &from_length, &info, &info_length,
                                  &info_type, &flags);
  if (n < 0) {
    result.kind = (errno == EWOULDBLOCK || errno == EAGAIN) ? ReceiveResult::Kind::Empty : ReceiveResult::Kind::Failed;
    return result;
  }
  if (n == 0 && (flags & MSG_NOTIFICATION) == 0) {
    result.kind = ReceiveResult::Kind::Failed;  // end of file: the association is gone
    return result;
  }
  result.length = static_cast<std::size_t>(n);
  result.end_of_record = (flags & MSG_EOR) != 0;
  if ((flags & MSG_NOTIFICATION) != 0) {
    result.kind = ReceiveResult::Kind::Notification;
    notification = parse_notification(buffer.data(), result.length);
    return result;
  }
  result.kind = ReceiveResult::Kind::Data;
  if (info_type == SCTP_RECVV_RCVINFO) {
    result.stream_id = info.rcv_sid;
    result.ppid = ntohl(info.rcv_ppid);
    result.unordered = (info.rcv_flags & SCTP_UNORDERED) != 0;
  }
  return result;
}

base::Status UsrsctpSocket::reset_stream(std::uint16_t stream_id) {
  alignas(struct sctp_reset_streams) std::uint8_t storage[sizeof(struct sctp_reset_streams) + sizeof(std::uint16_t)]{};
  auto* request = reinterpret_cast<struct sctp_reset_streams*>(storage);
  request->srs_assoc_id = SCTP_ALL_ASSOC;
  request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  request->srs_number_streams = 1;
  std::memcpy(storage + offsetof(struct sctp_reset_streams, srs_stream_list), &stream_id, sizeof stream_id);
  std::lock_guard lock(stack().mutex);
  if (socket_ == nullptr) return base::state_error("SCTP is not established");
  if (usrsctp_setsockopt(static_cast<struct socket*>(socket_), IPPROTO_SCTP, SCTP_RESET_STREAMS, storage,
                         sizeof storage) != 0) {
    return base::internal_error("sctp: stream reset of " + std::to_string(stream_id) + " refused (errno " +
                                std::to_string(errno) + ")");
  }
  return {};
}

void UsrsctpSocket::set_path_mtu(std::uint32_t mtu) {
  struct sctp_paddrparams params{};
  struct sockaddr_conn peer = conn_address(outbox_, remote_port_);
  std::memcpy(&params.spp_address, &peer, sizeof peer);
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = mtu - 12;  // the stack adds the 12-byte common header on top of this figure
  std::lock_guard lock(stack().mutex);
  if (socket_ == nullptr) return;
  if (usrsctp_setsockopt(static_cast<struct socket*>(socket_), IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params,
                         sizeof params) != 0) {
    base::diag("sctp: ", "path MTU " + std::to_string(mtu) + " refused (errno " + std::to_string(errno) + ")");
  }
}

std::uint64_t UsrsctpSocket::send_buffer_use() {
  SockStat stat{};
  socklen_t length = sizeof stat;
  std::lock_guard lock(stack().mutex);
  if (socket_ == nullptr) return 0;
  if (usrsctp_getsockopt(static_cast<struct socket*>(socket_), IPPROTO_SCTP, kGetSndbufUse, &stat, &length) != 0) {
    return 0;
  }
  return stat.total_sndbuf;
}

std::uint16_t UsrsctpSocket::stream_limit() {
  struct sctp_status status{};
  socklen_t length = sizeof status;
  std::lock_guard lock(stack().mutex);
  if (socket_ == nullptr) return 0;
  if (usrsctp_getsockopt(static_cast<struct socket*>(socket_), IPPROTO_SCTP, SCTP_STATUS, &status, &length) != 0) {
    return 0;
  }
  return status.sstat_outstrms;
}

bool UsrsctpSocket::association_alive() {
  struct sctp_status status{};
  socklen_t length = sizeof status;
  std::lock_guard lock(stack().mutex);
  if (socket_ == nullptr) return false;
  return usrsctp_getsockopt(static_cast<struct socket*>(socket_), IPPROTO_SCTP, SCTP_STATUS, &status, &length) == 0 &&
         status.sstat_state != SCTP_CLOSED;
}

void UsrsctpSocket::abort() {
  std::lock_guard lock(stack().mutex);
  if (socket_ != nullptr) usrsctp_close(static_cast<struct socket*>(socket_));
  if (listener_ != nullptr) usrsctp_close(static_cast<struct socket*>(listener_));
  socket_ = nullptr;
  listener_ = nullptr;
}

}  // namespace rtc::sctp::detail
