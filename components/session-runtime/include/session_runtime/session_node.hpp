// SessionNode: the one object through which the engine runs sessions.
//
// It owns the host and controller machines, the timer queue, the signaling client and the current
// session's transport; turns engine commands into machine events; carries out the actions the machines
// return; and reports through the SessionObserver passed to each call. The node has no threads or locks:
// only the engine thread calls it, and every operation returns after doing its work (transport
// operations may block it for as long as the transport takes, at most 15 s each). It never waits for
// the signaling service: envelopes are handed to the client, whose answers come back at later polls.
//
// Intake: the engine calls poll_timers() and then pump_transport() on every turn of its loop.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "session_runtime/controller_machine.hpp"
#include "session_runtime/host_machine.hpp"
#include "session_runtime/session_clock.hpp"
#include "session_runtime/session_observer.hpp"
#include "session_runtime/session_transport.hpp"
#include "session_runtime/signaling_client.hpp"
#include "session_runtime/timer_queue.hpp"
#include "protocol/capabilities.hpp"
#include "protocol/control_message.hpp"

namespace node {

// The DTLS certificate fingerprints of a session's two ends as its offer and answer carry them: the
// first "a=fingerprint:" value, lower case ("sha-256 ab:cd:.."); empty until that description passed.
struct SessionFingerprints {
  std::string local;
  std::string remote;
  bool operator==(const SessionFingerprints&) const = default;
};

// sdp_fingerprint(): the first "a=fingerprint:" value of a session description, lower case; empty
// when it has none.
std::string sdp_fingerprint(std::string_view sdp);

class SessionNode {
 public:
  // Both machines start Idle; no heartbeat armed, no capabilities, no transport, no timers. The node
  // owns the signaling client from now on; releasing the node releases it (which stops its thread).
  // Every message and session id the node makes carries `run_tag`; without one the node draws 64
  // random bits (16 hex digits), so that a restarted node never repeats the ids of its previous run.
  SessionNode(std::string device_id, SessionTimings timings, std::shared_ptr<const SessionClock> clock,
              std::unique_ptr<SignalingClient> signaling, std::optional<std::string> run_tag = std::nullopt);
  ~SessionNode();
  SessionNode(const SessionNode&) = delete;
  SessionNode& operator=(const SessionNode&) = delete;

  // Role commands. start_host/start_controller keep a copy of the capabilities and arm the role's
  // heartbeat (it stays armed for the node's life).
  void start_host(SessionObserver& observer, const protocol::Capabilities& capabilities);
  void stop_host(SessionObserver& observer);
  void start_controller(SessionObserver& observer, const protocol::Capabilities& capabilities);
  // connect(): Connect to the target, then, when this machine's host side is already in a session with
  // the same peer, CollisionDetected so the controller's tie-break decides.
  void connect(SessionObserver& observer, std::string target_device_id);
  void cancel_connect(SessionObserver& observer);
  void controller_disconnect(SessionObserver& observer);
  // accept_consent(): the engine supplies a fresh secret for every acceptance.
  void accept_consent(SessionObserver& observer, std::string session_secret);
  void reject_consent(SessionObserver& observer);
  // end_session(): TransportFailed(reason) to the host machine when it is Exchanging, Connecting or
  // Connected, else to the controller machine when it is Connecting or Connected, else nothing.
  void end_session(SessionObserver& observer, std::string_view reason);
  // abort_session(): closes and releases the transport (if any), then end_session(reason).
  void abort_session(SessionObserver& observer, std::string_view reason);

  // The live session's id: the controller's while it is Requesting..Connected, else the host's while it
  // is ConsentPrompted..Connected, else none.
  std::optional<std::string> session_id() const;
  const HostState& host_state() const { return host_.state(); }
  const ControllerState& controller_state() const { return controller_.state(); }
  const TimerQueue& timers() const { return timers_; }
  bool has_transport() const { return transport_ != nullptr; }
  // session_fingerprints(): those of the attached transport's session (cleared with the transport).
  const SessionFingerprints& session_fingerprints() const { return fingerprints_; }

  // Transport slot. attach_transport() releases an attached transport without calling close on it;
  // drop_transport() calls close, then releases it.
  void attach_transport(std::unique_ptr<SessionTransport> transport);
  void drop_transport();
  // send_control(): encodes the message for the wire and queues it on the channel; "no transport"
  // without one. The channel is passed to the transport unchanged.
  base::Status send_control(ChannelKind channel, const protocol::ControlMessage& message);
  // send_video(): "no transport" without one (the frame is discarded).
  base::Status send_video(OutgoingVideoFrame frame);
  // video_outlet(): the transport's, for the host's encode thread; none without a transport or when it
  // has none.
  std::shared_ptr<VideoOutlet> video_outlet();
  std::optional<ReceivedVideoFrame> poll_video();
  // set_video_inlet(): received frames go to `inlet` on a transport thread, from this transport and
  // from each one attached later that can hand them on (SessionTransport::set_video_inlet); the
  // others keep them for poll_video. None: every transport keeps them for poll_video again.
  void set_video_inlet(std::function<void(ReceivedVideoFrame)> inlet);
  base::Result<TransportStats> transport_stats();
  std::optional<ChannelQueueStats> channel_backlog();
  // send_backlog(): the transport's; none without one.
  std::optional<SendBacklog> send_backlog();
  // depth_trail(): the transport's recorded queue depths and its clock now, or (empty, 0).
  std::pair<std::vector<DepthSample>, std::uint64_t> depth_trail();

  // poll_timers(): reports a change of the service's reachability, takes the answers to earlier sends
  // (a failed one is reported with on_signaling_failure; an accepted register is confirmed with
  // Registered, a failed one sent again kRegisterRetryMs later while the machine is still
  // Registering), fires due timers, raises due
  // heartbeats (host first) and routes the inbound signaling envelopes, in that order. While a machine
  // is in a session, an envelope for it that does not come from the session's peer with the session's
  // id is dropped.
  void poll_timers(SessionObserver& observer);

  // How long a register that failed waits before it is sent again.
  static constexpr std::uint64_t kRegisterRetryMs = 2000;
  // pump_transport(): handles every pending transport event, until the transport has none left or is
  // no longer attached. A connected session whose transport reports its link disconnected is told
  // on_link_interrupted() and ends as lost (TransportError) when the link is not back within
  // link_lost_timeout_ms of the other machine's last word (as the report dates it); a Goodbye from
  // the peer ends the connected session at once, with the peer's reason.
  void pump_transport(SessionObserver& observer);

 private:
  void dispatch_host(SessionObserver& observer, HostEvent event);
  void dispatch_controller(SessionObserver& observer, ControllerEvent event);
  template <class Machine, class Event>
  void dispatch(SessionObserver& observer, Machine& machine, MachineRole role, Event event);
  void run_actions(SessionObserver& observer, MachineRole role, std::vector<SessionAction> actions);
  void run_action(SessionObserver& observer, MachineRole role, SessionAction action);
  void send_envelope(SessionObserver& observer, MachineRole role, protocol::SignalingEnvelope envelope);
  void take_send_results(SessionObserver& observer, std::uint64_t now_ms);
  void retry_registrations(SessionObserver& observer, std::uint64_t now_ms);

  void fire_timers(SessionObserver& observer, std::uint64_t now_ms);
  void raise_heartbeats(SessionObserver& observer, std::uint64_t now_ms);
  void dispatch_inbound_envelope(SessionObserver& observer, InboundEnvelope inbound);
  void handle_transport_event(SessionObserver& observer, TransportEvent event);
  void send_local_candidate(SessionObserver& observer, TransportEvent::LocalCandidate candidate);
  void on_link_state(SessionObserver& observer, TransportState state, std::optional<base::Duration> silent_for);
  void end_on_goodbye(SessionObserver& observer, protocol::ControlDisconnectReason reason);
  // The connected machine, if any: the one whose session the transport carries.
  std::optional<MachineRole> connected_role() const;
  // forget_link_watch(): a machine left Connected; its lost-link timer goes with the session.
  void forget_link_watch(MachineRole role);
  // The live session for the node's own envelopes: (session id, peer) of the controller, else the host.
  std::optional<std::pair<std::string, std::string>> live_session() const;

  std::optional<std::uint64_t> host_heartbeat_due_;
  std::optional<std::uint64_t> controller_heartbeat_due_;
  std::string device_id_;
  std::string run_tag_;
  HostMachine host_;
  ControllerMachine controller_;
  std::deque<MachineRole> pending_registrations_;  // register accepted, Registered not yet fed
  // Sends whose answer has not come: what the node does with it. Only registers and failures matter.
  struct OpenSend {
    MachineRole role = MachineRole::Host;
    bool registration = false;
  };
  std::map<SendTicket, OpenSend> open_sends_;
  // Per machine (index = role): its last register envelope, and when a failed one goes again.
  std::optional<protocol::SignalingEnvelope> register_envelope_[2];
  std::optional<std::uint64_t> register_retry_due_[2];
  std::optional<protocol::Capabilities> host_capabilities_;
  std::optional<protocol::Capabilities> controller_capabilities_;
  std::shared_ptr<const SessionClock> clock_;
  std::unique_ptr<SignalingClient> signaling_;
  SessionTimings timings_;
  TimerQueue timers_;
  std::unique_ptr<SessionTransport> transport_;
  std::function<void(ReceivedVideoFrame)> video_inlet_;  // given to each transport attached
  SessionFingerprints fingerprints_;
  // A Hello that came while the host was still Connecting: each peer's channels open one by one, so
  // the controller's greeting can come before this side's last channel reports open. It is answered
  // once the host is Connected; else the controller would never learn the host's monitors.
  bool hello_unanswered_ = false;
  std::uint64_t candidate_counter_ = 0;
  std::uint64_t goodbye_counter_ = 0;  // numbers the machine events made from the peer's goodbyes
  std::optional<MachineRole> link_watch_;  // the machine whose interrupted link is being waited for
  // The state name last reported per machine (index = role), so that a nested dispatch's report is
  // not repeated by the dispatch around it.
  std::string reported_state_[2] = {"Idle", "Idle"};
};

}  // namespace node
