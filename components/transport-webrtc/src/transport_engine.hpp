// TransportEngine: the body of WebRtcTransport. It builds the peer connection for its role, runs
// every waiting operation in the operation frame (one task on the runtime, at most 15 s), keeps the
// channel queues and the shared records, and shuts everything down once.
//
// The peer connection is reached only through a PeerConnectionHandle that a PeerConnectionFactory
// builds; the runtime, the waiter and the factory are given in, so tests drive the engine with a
// scripted peer connection on a virtual clock.
//
// Threads: every public operation is called from one thread (the session engine's).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/named_mutex.hpp"
#include "base/result.hpp"
#include "channel_queue.hpp"
#include "executor.hpp"
#include "gcc_stats.hpp"
#include "session_runtime/session_transport.hpp"
#include "operation_frame.hpp"
#include "peer_handle.hpp"
#include "transport_shared.hpp"
#include "transport_webrtc/transport_config.hpp"
#include "video_tasks.hpp"

namespace rtc::interceptor {
struct PacerGauge;
}

namespace transport {

inline constexpr base::Duration kCloseLimit = std::chrono::seconds(5);

// What the peer-connection build step is given.
struct PeerSetup {
  TransportRole role = TransportRole::Controller;
  std::vector<std::string> ice_server_urls;
  std::optional<CongestionTuning> tuning;    // host only; the congestion stack is built from it
  std::shared_ptr<GccStats> gcc_stats;       // present with the congestion stack
  std::shared_ptr<rtc::interceptor::PacerGauge> pacer_gauge;  // likewise
  std::string bind_address;                  // IPv4 text; the port is chosen by the system
  CandidateFilter candidate_filter = CandidateFilter::All;
  std::optional<netsim::LinkConfig> emulated_link;
};

// PeerConnectionFactory: prepares and builds one peer connection.
class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  // prepare() fills the media engine and the interceptors on the caller's thread; its errors carry
  // their final texts ("codec registration failed: ...", "congestion setup failed: ...").
  virtual base::Status prepare(const PeerSetup& setup) = 0;
  // build() runs on the runtime: builds the peer connection, starts its driver with `events` and
  // replies the handle or an error text.
  virtual void build(Executor& executor, std::shared_ptr<PeerEventHandler> events,
                     ReplyTo<base::Result<std::shared_ptr<PeerConnectionHandle>>> reply) = 0;
};

struct EngineDeps {
  // Starts the runtime (two workers named "ov-transport"); its destruction stops and joins them.
  std::function<base::Result<std::unique_ptr<Executor>>()> start_runtime;
  std::shared_ptr<StepWaiter> waiter;
  std::unique_ptr<PeerConnectionFactory> factory;
  NowFn now = base::monotonic_now;
};

class TransportEngine {
 public:
  static base::Result<std::unique_ptr<TransportEngine>> create(TransportRole role, TransportConfig config, EngineDeps deps);
  ~TransportEngine();
  TransportEngine(const TransportEngine&) = delete;
  TransportEngine& operator=(const TransportEngine&) = delete;

  base::Result<std::string> compose_offer();
  base::Result<std::string> compose_answer(std::string_view offer_sdp);
  base::Status apply_answer(std::string_view answer_sdp);
  base::Status add_remote_candidate(std::string_view candidate, std::optional<std::string> sdp_mid,
                                    std::optional<std::uint16_t> sdp_mline_index);
  base::Status send_on_channel(node::ChannelKind channel, base::ByteView bytes);
  std::optional<node::TransportEvent> poll_event();
  base::Status send_video(node::OutgoingVideoFrame frame);
  // video_outlet(): the same video path for any thread, without a wait.
  std::shared_ptr<node::VideoOutlet> video_outlet() const { return sender_; }
  std::optional<node::ReceivedVideoFrame> poll_video();
  base::Result<node::TransportStats> stats();
  node::ChannelQueueStats queue_stats();
  // send_backlog(): the pacer's queue and rate with the frames on their way into it, with the
  // congestion stack (host); never waits.
  std::optional<node::SendBacklog> send_backlog() const;
  std::vector<node::DepthSample> take_depth_trail();
  std::uint64_t now_ns();
  base::Status restart_ice();
  // shutdown() runs once: sets the closing flag, wakes the writers and closes the peer connection,
  // waiting at most 5 s for it.
  void shutdown();

  TransportRole role() const { return role_; }
  TransportShared& shared() { return *shared_; }
  const ChannelQueues& queues() const { return queues_; }
  std::uint8_t frame_id_ext_id() const { return frame_id_ext_id_->load(); }
  bool has_congestion_stack() const { return gcc_stats_ != nullptr; }

 private:
  TransportEngine(TransportRole role, EngineDeps deps);

  // pc() is the built handle, or "peer connection not built".
  base::Result<std::shared_ptr<PeerConnectionHandle>> pc();
  template <class T>
  base::Result<T> frame(std::string_view name, std::function<void(ReplyTo<base::Result<T>>)> task);

  // Fields are released in this order: the runtime first, so no task runs after it is gone.
  std::unique_ptr<Executor> runtime_;
  base::Guarded<std::shared_ptr<PeerConnectionHandle>> pc_{"pc"};
  ChannelQueues queues_;
  std::shared_ptr<TransportShared> shared_;
  std::shared_ptr<std::atomic<std::uint8_t>> frame_id_ext_id_;
  std::shared_ptr<GccStats> gcc_stats_;
  std::shared_ptr<rtc::interceptor::PacerGauge> pacer_gauge_;
  std::shared_ptr<LinkEmulation> link_emulation_;
  std::shared_ptr<VideoSender> sender_;  // made with the engine; its track comes with the answer
  std::atomic<bool> shut_down_{false};
  TransportRole role_;
  std::shared_ptr<StepWaiter> waiter_;
  std::unique_ptr<PeerConnectionFactory> factory_;
  NowFn now_;
};

}  // namespace transport
