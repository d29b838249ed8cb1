#include <utility>  // Boost 1.74's Asio headers use std::exchange without including it

#include "driver_core.hpp"

#include <netdb.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <variant>
#include <cstring>

#include "base/log.hpp"
#include "host_candidates.hpp"
#include "rtc/ice/srflx_gatherer.hpp"
#include "udp_io.hpp"

namespace transport {

namespace asio = boost::asio;

namespace {

constexpr const char* kLog = "[transport] ";
// Datagrams read in one turn of the loop before queued commands and timers get theirs; the rest are
// read in the next turn, without waiting for the socket to signal again.
constexpr std::size_t kReadBudget = 128;
constexpr std::size_t kReadSlots = 16;  // datagrams per system call

// resolve_ipv4() asks the system's resolver for the first IPv4 address of `host`.
std::optional<rtc::stun::SocketAddress> resolve_ipv4(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::optional<rtc::stun::SocketAddress> address;
  for (addrinfo* a = found; a != nullptr && !address; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    address = rtc::stun::SocketAddress::from_bytes(rtc::stun::AddressFamily::V4,
                                                   reinterpret_cast<const std::uint8_t*>(&sa->sin_addr), port);
  }
  ::freeaddrinfo(found);
  return address;
}

}  // namespace

struct DriverCore::Io {
  explicit Io(asio::io_context& context, UdpSocket s)
      : strand(asio::make_strand(context)),
        socket(std::move(s)),
        watcher(context, socket.fd()),
        timer(context),
        emulation_timer(context) {}
  asio::strand<asio::io_context::executor_type> strand;
  UdpSocket socket;
  asio::posix::stream_descriptor watcher;  // borrows the socket's descriptor; released before it closes
  asio::steady_timer timer;
  std::optional<base::Instant> armed;
  // The emulated link, when configured: datagrams in flight, and their addresses by the link's tag.
  struct Route {
    rtc::stun::SocketAddress from;
    rtc::stun::SocketAddress to;
  };
  std::optional<netsim::Link> emulated;
  std::map<std::uint64_t, Route> emulated_routes;
  std::uint64_t next_route = 0;
  asio::steady_timer emulation_timer;
  std::optional<base::Instant> emulation_armed;
  rtc::ice::SrflxGatherer srflx;
  std::atomic<bool> commands_scheduled{false};
  bool read_armed = false;    // a wait for readability is queued
  base::Instant last_handed{};  // the latest time handed to the peer connection
  std::optional<base::Instant> last_from_peer;  // when the last datagram other than a STUN server's came
  ReceiveBatch batch{kReadSlots};
};

void DriverLink::submit(Command command) {
  // The channel takes commands by value and drops one it refuses: keep it aside while it waits.
  auto kept = std::make_shared<Command>(std::move(command));
  const auto outcome = commands_.try_send([kept](DriverCore& core) { (*kept)(core); });
  if (outcome != base::SendOutcome::Full) return;  // sent, or the driver stopped (the command is dropped)
  executor_.post_after(std::chrono::milliseconds(1), [self = shared_from_this(), kept] {
    self->submit([kept](DriverCore& core) { (*kept)(core); });
  });
}

DriverCore::DriverCore(AsioRuntime& runtime, peerlink::RTCPeerConnection pc, DriverConfig config,
                       std::shared_ptr<PeerEventHandler> events)
    : runtime_(runtime),
      pc_(std::move(pc)),
      config_(std::move(config)),
      events_(std::move(events)),
      link_(std::make_shared<DriverLink>(runtime)) {}

DriverCore::~DriverCore() = default;

base::Result<std::shared_ptr<DriverCore>> DriverCore::start(AsioRuntime& runtime, peerlink::RTCPeerConnection pc,
                                                           DriverConfig config, std::shared_ptr<PeerEventHandler> events) {
  ORV_ASSIGN_OR_RETURN(UdpSocket socket, UdpSocket::bind(config.bind_ip));
  std::shared_ptr<DriverCore> core(new DriverCore(runtime, std::move(pc), std::move(config), std::move(events)));
  core->io_ = std::make_unique<Io>(runtime.context(), std::move(socket));
  if (core->config_.emulated_link) core->io_->emulated.emplace(*core->config_.emulated_link);
  core->host_ips_ = host_candidate_ips(core->config_.bind_ip, core->config_.candidate_filter, local_interfaces());
  runtime.keep(core);
  // The waker runs on the thread that queued a command and only schedules the loop. Commands are
  // queued on workers, and by the video sender on the host's encode thread, which stops before the
  // workers do (the transport closes it first); shutdown() removes the waker after the workers
  // stopped, so the core outlives every call of it.
  DriverCore* raw = core.get();
  core->link_->commands().set_waker([raw] { raw->schedule_commands(); });
  asio::post(core->io_->strand, [core] {
    core->wait_readable();
    core->pump();
  });
  return core;
}

const rtc::stun::SocketAddress& DriverCore::socket_address() const { return io_->socket.local(); }

void DriverCore::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  link_->commands().set_waker({});
  link_->commands().close();
  if (io_) {
    boost::system::error_code ignored;
    io_->timer.cancel();
    io_->emulation_timer.cancel();
    if (io_->emulated) {
      // What is on the emulated wire when the driver stops still arrives (the close's own datagrams).
      while (auto d = io_->emulated->poll(base::Instant::max())) {
        auto route = io_->emulated_routes.find(d->tag);
        if (route != io_->emulated_routes.end()) io_->socket.send(route->second.from, route->second.to, d->data).ignore_error();
      }
    }
    io_->watcher.cancel(ignored);
    io_->watcher.release();
    io_->socket.close();
  }
  events_.reset();
  channels_.clear();
  tracks_.clear();
}

// ---- the loop

void DriverCore::schedule_commands() {
  if (io_->commands_scheduled.exchange(true)) return;
  asio::post(io_->strand, [self = shared_from_this()] { self->run_commands(); });
}

void DriverCore::run_commands() {
  io_->commands_scheduled = false;
  if (stopped_) return;
  // What arrived before the commands run is read first, so that it is handed on with its own arrival
  // time rather than after the commands' later one.
  if (read_datagrams() == ReadOutcome::More) schedule_read();
  // Commands queued while these run schedule another pass; a bounded batch keeps reads flowing.
  for (std::size_t i = 0; i < kCommandChannelCapacity; ++i) {
    auto command = link_->commands().try_recv();
    if (!command) break;
    (*command)(*this);
    if (stopped_) return;
  }
  if (link_->commands().size() > 0) schedule_commands();
  pump();
}

base::Instant DriverCore::now() {
  const base::Instant t = base::monotonic_now();
  io_->last_handed = std::max(io_->last_handed, t);
  return t;
}

void DriverCore::wait_readable(bool check_now) {
  if (stopped_) return;
  if (!io_->read_armed) {
    io_->read_armed = true;
    io_->watcher.async_wait(asio::posix::stream_descriptor::wait_read,
                            asio::bind_executor(io_->strand, [self = shared_from_this()](const boost::system::error_code& error) {
                              self->io_->read_armed = false;
                              if (error || self->stopped_) return;
                              self->on_readable();
                            }));
  }
  // Readiness is signalled on change: a datagram that came after the last read found the socket
  // empty, and before the wait above was queued, would wait for the next datagram to be noticed.
  if (check_now && io_->socket.readable()) schedule_read();
}

void DriverCore::schedule_read() {
  asio::post(io_->strand, [self = shared_from_this()] {
    if (!self->stopped_) self->on_readable();
  });
}

void DriverCore::on_readable() {
  const ReadOutcome outcome = read_datagrams();
  pump();
  if (stopped_) return;
  if (outcome == ReadOutcome::More) {
    schedule_read();  // the rest after what queued up meanwhile
  } else {
    wait_readable(outcome == ReadOutcome::Empty);
  }
}

DriverCore::ReadOutcome DriverCore::read_datagrams() {
  for (std::size_t read = 0; read < kReadBudget;) {
    auto received = io_->socket.receive_batch(io_->batch);
    if (!received.ok()) {
      base::diag(kLog, received.error().message);
      return ReadOutcome::Failed;  // the next readiness tries again
    }
    const std::size_t count = io_->batch.count();
    if (count == 0) return ReadOutcome::Empty;
    for (std::size_t i = 0; i < count; ++i) hand_over(io_->batch.datagram(i), io_->batch.bytes(i));
    read += count;
    if (count < io_->batch.slots()) return ReadOutcome::Empty;  // the socket had no more
  }
  return ReadOutcome::More;
}

void DriverCore::hand_over(const ReceivedDatagram& d, base::ByteView bytes) {
  if (d.size == 0 || bytes.size() != d.size) return;  // empty or cut: nothing to read in it
  // The kernel's arrival time, so that delay measurements see the network and not this process; it is
  // never earlier than a time the peer connection was already given.
  base::Instant now = d.received_at ? std::max(*d.received_at, io_->last_handed) : this->now();
  io_->last_handed = now;
  if (io_->srflx.handle_receive(now, d.local, d.remote, bytes)) return;  // a STUN server's answer
  io_->last_from_peer = now;
  peerlink::TaggedDatagram datagram;
  datagram.now = now;
  datagram.transport.local_addr = d.local;
  datagram.transport.peer_addr = d.remote;
  datagram.bytes.assign(bytes.begin(), bytes.end());
  pc_.handle_read(std::move(datagram));
}

void DriverCore::on_timer() {
  io_->armed.reset();
  if (stopped_) return;
  if (read_datagrams() == ReadOutcome::More) schedule_read();
  const base::Instant now = this->now();
  auto status = pc_.handle_timeout(now);
  if (!status.ok()) base::diag(kLog, "timer: " + status.error().message);
  io_->srflx.handle_timeout(now);
  pump();
}

void DriverCore::send_datagram(const rtc::stun::SocketAddress& from, const rtc::stun::SocketAddress& to,
                               base::ByteView bytes) {
  if (io_->emulated) {
    const std::uint64_t tag = io_->next_route++;
    const std::size_t before = io_->emulated->in_flight();
    io_->emulated->send(now(), base::Bytes(bytes.begin(), bytes.end()), tag);
    if (io_->emulated->in_flight() > before) io_->emulated_routes.emplace(tag, Io::Route{from, to});  // else lost
    deliver_emulated();
    return;
  }
  auto sent = io_->socket.send(from, to, bytes);
  // UDP: a datagram the system refuses (a full buffer, an unreachable address) is lost like any other.
  (void)sent;
}

void DriverCore::deliver_emulated() {
  const base::Instant now = this->now();
  while (auto d = io_->emulated->poll(now)) {
    auto route = io_->emulated_routes.find(d->tag);
    if (route == io_->emulated_routes.end()) continue;
    io_->socket.send(route->second.from, route->second.to, d->data).ignore_error();  // lost like any datagram
    io_->emulated_routes.erase(route);
  }
  arm_emulation_timer();
}

void DriverCore::arm_emulation_timer() {
  const std::optional<base::Instant> next = io_->emulated->next_arrival();
  if (!next || (io_->emulation_armed && *io_->emulation_armed <= *next)) return;
  io_->emulation_armed = *next;
  io_->emulation_timer.expires_at(*next);
  io_->emulation_timer.async_wait(
      asio::bind_executor(io_->strand, [self = shared_from_this(), at = *next](const boost::system::error_code& error) {
        if (error || self->stopped_ || self->io_->emulation_armed != at) return;
        self->io_->emulation_armed.reset();
        self->deliver_emulated();
      }));
}

void DriverCore::pump() {
  if (stopped_) return;
  for (int round = 0; round < 10000; ++round) {
    bool moved = false;
    while (auto m = pc_.poll_data_channel_read()) {
      moved = true;
      if (auto* payload = std::get_if<peerlink::DataChannelPayload>(&m->payload)) {
        DataChannelEvent event{DataChannelEvent::Kind::Message, payload->message.is_string, std::move(payload->message.data), {}};
        push_channel_event(payload->data_channel_id, std::move(event));
      }
    }
    while (auto m = pc_.poll_read()) {
      moved = true;
      if (auto* rtp = std::get_if<peerlink::RtpPacketMessage>(&m->payload)) {
        TrackSlot& slot = track(rtp->track_id);
        slot.packets.push(base::Result<rtc::rtp::Packet>(std::move(rtp->packet)));  // a full queue drops its oldest
        deliver_track(slot);
      }
    }
    while (auto d = pc_.poll_write()) {
      moved = true;
      send_datagram(d->transport.local_addr, d->transport.peer_addr, d->bytes);
      // The congestion estimator takes the time the socket took the packet as its send time.
      if (d->departure) pc_.handle_departure(*d->departure, now());
    }
    if (drain_gathering()) moved = true;
    if (auto e = pc_.poll_event()) {
      moved = true;
      dispatch(std::move(*e));
      if (stopped_) return;
    }
    if (!moved) break;
  }
  arm_timer();
}

void DriverCore::arm_timer() {
  std::optional<base::Instant> next = pc_.poll_timeout();
  auto consider = [&](std::optional<base::Instant> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  consider(io_->srflx.poll_timeout());
  if (!next) return;
  if (io_->armed && *io_->armed <= *next) return;
  io_->armed = *next;
  io_->timer.expires_at(*next);
  io_->timer.async_wait(asio::bind_executor(io_->strand, [self = shared_from_this(), at = *next](const boost::system::error_code& error) {
    if (error || self->stopped_ || self->io_->armed != at) return;
    self->on_timer();
  }));
}

base::Status DriverCore::close() {
  auto status = pc_.close(now());
  pump();  // the close's own datagrams (SCTP abort, DTLS alert) still leave
  return status;
}

// ---- gathering

void DriverCore::local_description_set() {
  if (io_->srflx.started()) return;
  gather_host_candidates();
  // STUN requests leave from the first host address; for a socket on all interfaces the system
  // routes them from there.
  rtc::stun::SocketAddress local = io_->socket.local();
  if (!host_ips_.empty()) local = rtc::stun::SocketAddress::from_ip_port(host_ips_.front(), local.port()).value_or(local);
  const bool srflx = config_.candidate_filter != CandidateFilter::LoopbackOnly;
  io_->srflx.start(now(), srflx ? config_.stun_urls : std::vector<std::string>{}, local);
  drain_gathering();
}

void DriverCore::gather_host_candidates() {
  const std::uint16_t port = io_->socket.local().port();
  for (const auto& ip : host_ips_) add_local_candidate(host_candidate_line(ip, port), std::nullopt);
}

void DriverCore::add_local_candidate(std::string line, std::optional<std::string> url) {
  peerlink::RTCIceCandidateInit init;
  init.candidate = std::move(line);
  init.url = std::move(url);
  auto added = pc_.add_local_candidate(init);
  if (!added.ok()) base::diag(kLog, "local candidate refused: " + added.error().message);
}

bool DriverCore::drain_gathering() {
  bool moved = false;
  while (auto lookup = io_->srflx.poll_lookup()) {
    moved = true;
    resolve(*lookup);
  }
  while (auto t = io_->srflx.poll_transmit()) {
    moved = true;
    send_datagram(t->local, t->remote, t->data);
  }
  while (auto e = io_->srflx.poll_event()) {
    moved = true;
    if (auto* found = std::get_if<rtc::ice::SrflxCandidate>(&*e)) {
      add_local_candidate("candidate:" + found->candidate.to_line(), found->candidate.url);
    } else if (auto* failed = std::get_if<rtc::ice::SrflxFailure>(&*e)) {
      base::diag(kLog, failed->message);
    } else {
      add_local_candidate("", std::nullopt);  // the end of candidates
    }
  }
  return moved;
}

void DriverCore::resolve(const rtc::ice::SrflxLookup& lookup) {
  // The system's resolver blocks: it runs on a worker of its own while the loop goes on, and hands
  // its answer back to the loop.
  link_->executor().post([self = shared_from_this(), lookup] {
    auto server = resolve_ipv4(lookup.host, lookup.port);
    asio::post(self->io_->strand, [self, id = lookup.id, server] {
      if (self->stopped_) return;
      self->io_->srflx.resolved(self->now(), id, server);
      self->pump();
    });
  });
}

// ---- events, channels and tracks

void DriverCore::dispatch(peerlink::RTCPeerConnectionEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, peerlink::LocalCandidate>) {
          LocalCandidateInfo info{static_cast<std::uint8_t>(e.candidate.candidate_type), base::internal_error("")};
          auto init = e.candidate.to_json();
          if (init.ok()) {
            info.init = CandidateInit{init->candidate, init->sdp_mid, init->sdp_mline_index};
          } else {
            info.init = init.error();
          }
          if (events_) events_->on_local_candidate(std::move(info));
        } else if constexpr (std::is_same_v<E, peerlink::PeerConnectionStateChange>) {
          // A link taken for interrupted says how long the other machine has been quiet: what the
          // session's bound and the picture's age count from.
          std::optional<base::Duration> silent_for;
          if (e.state == peerlink::RTCPeerConnectionState::Disconnected && io_->last_from_peer) {
            silent_for = std::max(now() - *io_->last_from_peer, base::Duration{0});
          }
          if (events_) events_->on_connection_state(static_cast<std::uint8_t>(e.state), silent_for);
        } else if constexpr (std::is_same_v<E, peerlink::OnOpen>) {
          if (e.by_peer && channels_.count(e.id) == 0) {
            auto channel = pc_.data_channel(e.id);
            const std::string label = channel ? channel->label() : std::string();
            register_channel(e.id, label);
            if (events_) events_->on_data_channel(make_channel_handle(link_, e.id, label));
          }
          if (ChannelSlot* slot = channel(e.id)) {
            push_channel_event(e.id, DataChannelEvent{DataChannelEvent::Kind::Open, false, {}, {}});
            slot->sends.open();
            drain_sends(e.id, *slot);
          }
        } else if constexpr (std::is_same_v<E, peerlink::OnClose>) {
          if (ChannelSlot* slot = channel(e.id)) {
            slot->sends.close();
            drain_sends(e.id, *slot);
            push_channel_event(e.id, DataChannelEvent{DataChannelEvent::Kind::Close, false, {}, {}});
            push_channel_event(e.id, DataChannelEvent{DataChannelEvent::Kind::End, false, {}, {}});
            slot->ended = true;
          }
        } else if constexpr (std::is_same_v<E, peerlink::OnBufferedAmountLow>) {
          push_channel_event(e.id, DataChannelEvent{DataChannelEvent::Kind::BufferedAmountLow, false, {}, {}});
        } else if constexpr (std::is_same_v<E, peerlink::OnBufferedAmountHigh>) {
          push_channel_event(e.id, DataChannelEvent{DataChannelEvent::Kind::BufferedAmountHigh, false, {}, {}});
        } else if constexpr (std::is_same_v<E, peerlink::RTCTrackEventInit>) {
          track(e.track_id);
        } else if constexpr (std::is_same_v<E, peerlink::NegotiationNeeded>) {
          if (events_) events_->on_negotiation_needed();
        } else if constexpr (std::is_same_v<E, peerlink::SignalingStateChange>) {
          if (events_) events_->on_signaling_state(static_cast<std::uint8_t>(e.state));
        } else if constexpr (std::is_same_v<E, peerlink::IceConnectionStateChange>) {
          if (events_) events_->on_ice_connection_state(static_cast<std::uint8_t>(e.state));
        } else if constexpr (std::is_same_v<E, peerlink::IceGatheringStateChange>) {
          if (events_) events_->on_ice_gathering_state(static_cast<std::uint8_t>(e.state));
        } else if constexpr (std::is_same_v<E, peerlink::PeerConnectionError>) {
          base::diag(kLog, e.text);
          if (events_) events_->on_ice_candidate_error(e.text);
        }
      },
      event);
}

void DriverCore::register_channel(peerlink::RTCDataChannelId id, std::string label) {
  ChannelSlot& slot = channels_[id];
  slot.label = std::move(label);
}

ChannelSlot* DriverCore::channel(peerlink::RTCDataChannelId id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second;
}

void DriverCore::push_channel_event(peerlink::RTCDataChannelId id, DataChannelEvent event) {
  ChannelSlot* slot = channel(id);
  if (slot == nullptr || slot->ended) return;
  slot->events.push_back(std::move(event));
  deliver_channel(*slot);
}

void DriverCore::deliver_channel(ChannelSlot& slot) {
  if (!slot.reader || slot.events.empty()) return;
  DataChannelEvent event = std::move(slot.events.front());
  slot.events.pop_front();
  complete(std::exchange(slot.reader, {}), std::move(event));
}

void DriverCore::next_channel_event(peerlink::RTCDataChannelId id, Callback<DataChannelEvent> reader) {
  ChannelSlot* slot = channel(id);
  if (slot == nullptr) {
    complete(std::move(reader), DataChannelEvent{DataChannelEvent::Kind::End, false, {}, {}});
    return;
  }
  slot->reader = std::move(reader);
  deliver_channel(*slot);
  if (slot->ended && slot->events.empty() && !slot->reader) channels_.erase(id);
}

void DriverCore::send_on_channel(peerlink::RTCDataChannelId id, base::Bytes message, Callback<base::Status> done) {
  ChannelSlot* slot = channel(id);
  if (slot == nullptr || !pc_.data_channel(id)) {
    complete<base::Status>(std::move(done), base::state_error(rtc::datachannel::kSendChannelClosed));
    return;
  }
  slot->sends.submit(std::move(done), std::move(message));
  drain_sends(id, *slot);
}

void DriverCore::drain_sends(peerlink::RTCDataChannelId id, ChannelSlot& slot) {
  using Gate = decltype(slot.sends);
  auto handle = pc_.data_channel(id);
  while (auto step = slot.sends.poll(handle ? handle->buffered_amount() : 0)) {
    if (auto* refusal = std::get_if<Gate::Refusal>(&*step)) {
      complete<base::Status>(std::move(refusal->ticket), std::move(refusal->error));
      continue;
    }
    auto& release = std::get<Gate::Release>(*step);
    base::Status sent = base::state_error(rtc::datachannel::kSendChannelClosed);
    if (handle) sent = handle->send(peerlink::RTCDataChannelMessage{false, std::move(release.message)}, now());
    complete(std::move(release.ticket), std::move(sent));
  }
}

void DriverCore::close_channel(peerlink::RTCDataChannelId id) {
  if (auto handle = pc_.data_channel(id)) handle->close().ignore_error();  // closing a closed channel does nothing
}

TrackSlot& DriverCore::track(const std::string& track_id) {
  auto [it, created] = tracks_.try_emplace(track_id);
  if (created && events_) events_->on_track(make_remote_track(link_, track_id));
  return it->second;
}

void DriverCore::deliver_track(TrackSlot& slot) {
  if (!slot.reader || slot.packets.empty()) return;
  complete(std::exchange(slot.reader, {}), std::move(*slot.packets.pop()));
}

void DriverCore::next_track_packet(const std::string& track_id,
                                   Callback<std::optional<base::Result<rtc::rtp::Packet>>> reader) {
  auto it = tracks_.find(track_id);
  if (it == tracks_.end()) {
    complete<std::optional<base::Result<rtc::rtp::Packet>>>(std::move(reader), std::nullopt);
    return;
  }
  it->second.reader = std::move(reader);
  deliver_track(it->second);
}

}  // namespace transport
