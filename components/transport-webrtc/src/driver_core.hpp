// DriverCore: the asynchronous driver of one peer connection. It owns the sans-IO RTCPeerConnection,
// the UDP socket and the timer, and runs every operation of the peer connection on one strand of the
// transport's runtime: received datagrams, the timer, and the commands that the handles queue on the
// 256-entry command channel. After each of them it drains the peer connection (media and data-channel
// reads, then datagrams and events until both are empty) and re-arms its timer.
//
// It reads the socket until it is empty, many datagrams to a system call, and also before each timer
// and command pass, so that a burst does not overflow the socket's buffer while the loop is busy.
// Every datagram goes to the peer connection with the time the kernel took it in, so that the
// congestion estimator measures the network and not how long a loaded process took to read.
//
// With an emulated link configured, every outgoing datagram crosses it on its way to the socket: the
// driver sends what the link delivers when it is due, on a timer of its own.
//
// It gathers host candidates when the first local description is set and starts the ICE layer's
// server-reflexive gatherer on the configured STUN servers: each datagram is offered to the gatherer
// before the peer connection sees it, the gatherer's requests leave through the socket, and the host
// names it asks for are resolved on a worker, off the loop.
//
// Handles (PeerConnectionHandle, data channels, tracks) hold only the DriverLink: they never touch
// the peer connection, the socket or the runtime's context. Their callbacks always run on a worker,
// never on the strand and never inside the call that queued them.
//
// Lifetime: the runtime keeps the core; when the runtime stops, shutdown() closes the socket and the
// timer, closes the link (later commands are dropped, which releases their callbacks) and lets go of
// the event handler, the channels and the tracks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "asio_runtime.hpp"
#include "base/bounded_channel.hpp"
#include "base/bounded_ring.hpp"
#include "executor.hpp"
#include "peer_handle.hpp"
#include "peerlink/peer_connection.hpp"
#include "rtc/datachannel/send_gate.hpp"
#include "transport_webrtc/transport_config.hpp"

namespace rtc::ice {
struct SrflxLookup;
}  // namespace rtc::ice

namespace transport {

class DriverCore;
struct ReceivedDatagram;
using Command = std::function<void(DriverCore&)>;

inline constexpr std::size_t kCommandChannelCapacity = 256;
// Packets of a remote track kept for its reader; the oldest go first.
inline constexpr std::size_t kRemoteTrackQueueLimit = 4096;

// DriverLink: the command channel between the handles and the driver loop.
class DriverLink : public std::enable_shared_from_this<DriverLink> {
 public:
  explicit DriverLink(Executor& executor) : executor_(executor) {}

  // submit() queues a command. While the channel's 256 entries are taken it is offered again every
  // millisecond; once the driver stopped it is dropped (its callbacks are released unanswered).
  void submit(Command command);
  Executor& executor() { return executor_; }
  base::BoundedChannel<Command>& commands() { return commands_; }

 private:
  Executor& executor_;
  base::BoundedChannel<Command> commands_{kCommandChannelCapacity};
};

struct DriverConfig {
  std::string bind_ip;
  CandidateFilter candidate_filter = CandidateFilter::All;
  std::vector<std::string> stun_urls;  // checked: stun and stuns only
  std::optional<netsim::LinkConfig> emulated_link;  // outgoing datagrams cross it first
};

// The driver's record of one data channel.
struct ChannelSlot {
  std::string label;
  std::deque<DataChannelEvent> events;  // waiting for the reader
  Callback<DataChannelEvent> reader;
  rtc::datachannel::SendGate<Callback<base::Status>> sends;  // held until open, refused once closed
  bool ended = false;  // End was queued
};

// The driver's record of one remote track.
struct TrackSlot {
  base::BoundedRing<std::optional<base::Result<rtc::rtp::Packet>>> packets{kRemoteTrackQueueLimit,
                                                                           base::FullPolicy::ReplaceOldest};
  Callback<std::optional<base::Result<rtc::rtp::Packet>>> reader;
};

class DriverCore final : public RuntimeService, public std::enable_shared_from_this<DriverCore> {
 public:
  // start() binds the socket, takes the peer connection and starts the loop on `runtime`.
  static base::Result<std::shared_ptr<DriverCore>> start(AsioRuntime& runtime, peerlink::RTCPeerConnection pc,
                                                          DriverConfig config, std::shared_ptr<PeerEventHandler> events);
  ~DriverCore() override;

  std::shared_ptr<DriverLink> link() const { return link_; }
  const rtc::stun::SocketAddress& socket_address() const;

  // --- For commands, on the loop.
  peerlink::RTCPeerConnection& pc() { return pc_; }
  // now() is the monotonic time; every time handed to the peer connection comes from here or from a
  // datagram's arrival, and never goes back.
  base::Instant now();
  // complete() hands a callback its value on a worker.
  template <class T>
  void complete(Callback<T> callback, T value) {
    if (!callback) return;
    link_->executor().post([callback = std::move(callback), value = std::move(value)]() mutable { callback(std::move(value)); });
  }
  // local_description_set() starts gathering the first time a local description was applied.
  void local_description_set();
  // register_channel() records a channel this side created.
  void register_channel(peerlink::RTCDataChannelId id, std::string label);
  ChannelSlot* channel(peerlink::RTCDataChannelId id);
  void send_on_channel(peerlink::RTCDataChannelId id, base::Bytes message, Callback<base::Status> done);
  void next_channel_event(peerlink::RTCDataChannelId id, Callback<DataChannelEvent> reader);
  void close_channel(peerlink::RTCDataChannelId id);
  void next_track_packet(const std::string& track_id, Callback<std::optional<base::Result<rtc::rtp::Packet>>> reader);
  // close() closes the peer connection and stops the socket and the timer afterwards.
  base::Status close();

  void shutdown() override;

 private:
  DriverCore(AsioRuntime& runtime, peerlink::RTCPeerConnection pc, DriverConfig config,
             std::shared_ptr<PeerEventHandler> events);

  // The loop: each entry point ends with pump().
  void schedule_commands();
  void run_commands();
  // wait_readable() queues a wait for the socket unless one is queued; with `check_now` it also
  // looks whether a datagram is waiting already (see the definition).
  void wait_readable(bool check_now = true);
  void schedule_read();
  void on_readable();
  // read_datagrams() hands the waiting datagrams to the peer connection, up to a budget: Empty when
  // it read the socket empty, More when the budget ran out first, Failed on a socket error.
  enum class ReadOutcome { Empty, More, Failed };
  ReadOutcome read_datagrams();
  void hand_over(const ReceivedDatagram& d, base::ByteView bytes);
  void on_timer();
  void pump();
  void arm_timer();
  void send_datagram(const rtc::stun::SocketAddress& from, const rtc::stun::SocketAddress& to, base::ByteView bytes);
  // The emulated link: what is due goes to the socket, then the timer waits for the next arrival.
  void deliver_emulated();
  void arm_emulation_timer();

  void dispatch(peerlink::RTCPeerConnectionEvent event);
  void push_channel_event(peerlink::RTCDataChannelId id, DataChannelEvent event);
  void deliver_channel(ChannelSlot& slot);
  TrackSlot& track(const std::string& track_id);
  void deliver_track(TrackSlot& slot);
  // drain_sends() moves what the channel's gate lets through to the channel, and every outcome to its caller.
  void drain_sends(peerlink::RTCDataChannelId id, ChannelSlot& slot);

  // Gathering. drain_gathering() moves the gatherer's lookups, requests and candidates; true when
  // there was any.
  void gather_host_candidates();
  bool drain_gathering();
  void resolve(const rtc::ice::SrflxLookup& lookup);
  void add_local_candidate(std::string line, std::optional<std::string> url);

  struct Io;
  std::unique_ptr<Io> io_;
  AsioRuntime& runtime_;
  peerlink::RTCPeerConnection pc_;
  DriverConfig config_;
  std::shared_ptr<PeerEventHandler> events_;
  std::shared_ptr<DriverLink> link_;
  std::map<peerlink::RTCDataChannelId, ChannelSlot> channels_;
  std::map<std::string, TrackSlot> tracks_;
  std::vector<std::string> host_ips_;
  bool stopped_ = false;
};

// The handles, made by the driver for what it hands out.
std::shared_ptr<PeerConnectionHandle> make_peer_handle(std::shared_ptr<DriverLink> link);
std::shared_ptr<DataChannelHandle> make_channel_handle(std::shared_ptr<DriverLink> link, peerlink::RTCDataChannelId id,
                                                      std::string label);
std::shared_ptr<RemoteTrack> make_remote_track(std::shared_ptr<DriverLink> link, std::string track_id);

}  // namespace transport
