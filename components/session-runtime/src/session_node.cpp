/*
 * Joins the host and controller machines of one device to the signaling client, the timers and a
 * single transport slot. Role commands become events; dispatch steps the machine, runs the actions
 * it returns and then reports the new state, and an action may feed a further event before that
 * report. Envelopes leave with a ticket whose result is collected by a later poll, and a failed
 * registration is repeated after a delay. Both roles share the transport slot, so calls that need
 * a transport return an error or an empty result while there is none.
 */
#include "session_runtime/session_node.hpp"

#include <type_traits>
#include <utility>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "base/redact.hpp"
#include "session_node_internal.hpp"
#include "protocol/wire_codec.hpp"

namespace node {
namespace {

using internal::Overloaded;
using internal::signaling_failure;

// The per-role arrays are indexed this way, and retry_registrations lists its two states in the
// same order, so the numbers must stay in step with it.
std::size_t role_index(MachineRole role) { return role == MachineRole::Host ? 0 : 1; }

bool is_connected(const HostState& state) { return state.kind == HostStateKind::Connected; }
bool is_connected(const ControllerState& state) { return state.kind == ControllerStateKind::Connected; }

}  // namespace

// Returns the value of the first fingerprint attribute, or an empty string when no line has one.
// The value is lowercased so that two descriptions differing only in letter case compare equal:
// "a=fingerprint:sha-256 AB:CD" gives "sha-256 ab:cd".
std::string sdp_fingerprint(std::string_view sdp) {
  constexpr std::string_view kAttribute = "a=fingerprint:";
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find('\n', at);
    // A last line without a newline still counts; at then moves past the end and the loop stops.
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(at, end - at);
    // SDP lines end in CR LF, and a CR left on would become part of the value.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kAttribute)) {
      std::string value(line.substr(kAttribute.size()));
      for (char& c : value) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return value;
    }
    at = end + 1;
  }
  return {};
}

// A given run tag is used as it is, even when empty; otherwise 8 random bytes give 16 hex digits,
// which keep ids of separate runs apart although the counters restart. Both machines are built
// from run_tag_, so that member has to be declared before them.
SessionNode::SessionNode(std::string device_id, SessionTimings timings, std::shared_ptr<const SessionClock> clock,
                         std::unique_ptr<SignalingClient> signaling, std::optional<std::string> run_tag)
    : device_id_(device_id),
      run_tag_(run_tag ? std::move(*run_tag) : base::to_hex(base::random_bytes(8))),
      host_(device_id, timings, run_tag_),
      controller_(device_id, timings, run_tag_),
      clock_(std::move(clock)),
      signaling_(std::move(signaling)),
      timings_(timings) {}

// The transport goes first: it may still hold work that refers to the session, the signaling client
// stops its own thread when released.
SessionNode::~SessionNode() {
  transport_.reset();
  signaling_.reset();
}

// ---- role commands ----

void SessionNode::start_host(SessionObserver& observer, const protocol::Capabilities& capabilities) {
  // Kept beyond the Start event, because a Hello from the peer is answered with them later.
  host_capabilities_ = capabilities;
  // The first heartbeat falls due one full interval after the start: at 5000 with an interval of
  // 1000, that is 6000.
  host_heartbeat_due_ = clock_->now_ms() + timings_.heartbeat_interval_ms;
  dispatch_host(observer, events::Start{capabilities});
}

void SessionNode::stop_host(SessionObserver& observer) { dispatch_host(observer, events::Stop{}); }

void SessionNode::start_controller(SessionObserver& observer, const protocol::Capabilities& capabilities) {
  // Kept for the Hello that the controller sends once its session is established.
  controller_capabilities_ = capabilities;
  controller_heartbeat_due_ = clock_->now_ms() + timings_.heartbeat_interval_ms;
  dispatch_controller(observer, events::Start{capabilities});
}

void SessionNode::connect(SessionObserver& observer, std::string target_device_id) {
  dispatch_controller(observer, events::Connect{std::move(target_device_id)});
  const auto ck = controller_.state().kind;
  const bool attempting = ck == ControllerStateKind::Requesting || ck == ControllerStateKind::Offering ||
                          ck == ControllerStateKind::Connecting;
  // Covers the crossing in which the peer's request reached the host side before this connect. The
  // opposite order is caught when the peer's ConnectRequest comes in. The check follows the
  // Connect event because only then does the controller's state name its peer.
  if (attempting && in_session(host_.state().kind) &&
      host_.state().session.peer == controller_.state().session.peer) {
    dispatch_controller(observer, events::CollisionDetected{controller_.state().session.peer});
  }
}

void SessionNode::cancel_connect(SessionObserver& observer) { dispatch_controller(observer, events::Cancel{}); }

void SessionNode::controller_disconnect(SessionObserver& observer) {
  dispatch_controller(observer, events::Disconnect{});
}

void SessionNode::accept_consent(SessionObserver& observer, std::string session_secret) {
  dispatch_host(observer, events::ConsentAccepted{std::move(session_secret)});
}

void SessionNode::reject_consent(SessionObserver& observer) { dispatch_host(observer, events::ConsentRejected{}); }

void SessionNode::end_session(SessionObserver& observer, std::string_view reason) {
  // The reason becomes the end's detail, which people read: SDP material never reaches it.
  std::string detail = base::redact_sdp_text(std::string(reason));
  // At most one machine gets the event, the host before the controller. A controller that is still
  // Requesting or Offering is left alone, so for it this call does nothing.
  const auto hk = host_.state().kind;
  if (hk == HostStateKind::Exchanging || hk == HostStateKind::Connecting || hk == HostStateKind::Connected) {
    dispatch_host(observer, events::TransportFailed{std::move(detail)});
    return;
  }
  const auto ck = controller_.state().kind;
  if (ck == ControllerStateKind::Connecting || ck == ControllerStateKind::Connected) {
    dispatch_controller(observer, events::TransportFailed{std::move(detail)});
  }
}

void SessionNode::abort_session(SessionObserver& observer, std::string_view reason) {
  // Closing first means that the actions and callbacks of the ending find no transport to send on.
  drop_transport();
  end_session(observer, reason);
}

std::optional<std::string> SessionNode::session_id() const {
  if (auto live = live_session()) return live->first;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> SessionNode::live_session() const {
  // The controller wins when both machines are in a session. send_local_candidate picks its role
  // by the same order, so the two must change together. Id and peer come from one machine and
  // always belong together.
  if (in_session(controller_.state().kind)) {
    return std::make_pair(controller_.state().session.session_id, controller_.state().session.peer);
  }
  if (in_session(host_.state().kind)) return std::make_pair(host_.state().session.session_id, host_.state().session.peer);
  return std::nullopt;
}

// ---- transport slot ----

void SessionNode::attach_transport(std::unique_ptr<SessionTransport> transport) {
  transport_ = std::move(transport);  // the old one shuts itself down when released
  // Fingerprints and an open Hello describe the previous link and must not carry over to the new
  // one.
  fingerprints_ = {};
  hello_unanswered_ = false;
  // The inlet belongs to the node and outlives each transport, so every new one has to be given it
  // again.
  if (transport_ && video_inlet_) transport_->set_video_inlet(video_inlet_);
}

void SessionNode::drop_transport() {
  // Makes a second call harmless, so callers need not check the slot first.
  if (!transport_) return;
  transport_->close();
  transport_.reset();
  fingerprints_ = {};
  hello_unanswered_ = false;
}

base::Status SessionNode::send_control(ChannelKind channel, const protocol::ControlMessage& message) {
  if (!transport_) return base::state_error("no transport");
  // A message that cannot be encoded returns its error here, before the transport is touched.
  ORV_ASSIGN_OR_RETURN(base::Bytes bytes, protocol::encode_wire(message));
  return transport_->send_on_channel(channel, bytes);
}

base::Status SessionNode::send_video(OutgoingVideoFrame frame) {
  if (!transport_) return base::state_error("no transport");
  return transport_->send_video(std::move(frame));
}

std::shared_ptr<VideoOutlet> SessionNode::video_outlet() {
  if (!transport_) return nullptr;
  return transport_->video_outlet();
}

std::optional<ReceivedVideoFrame> SessionNode::poll_video() {
  if (!transport_) return std::nullopt;
  return transport_->poll_video();
}

void SessionNode::set_video_inlet(std::function<void(ReceivedVideoFrame)> inlet) {
  // Stored even without a transport; attach_transport hands it on later.
  video_inlet_ = std::move(inlet);
  if (transport_) transport_->set_video_inlet(video_inlet_);
}

base::Result<TransportStats> SessionNode::transport_stats() {
  if (!transport_) return base::state_error("no transport");
  return transport_->stats();
}

std::optional<ChannelQueueStats> SessionNode::channel_backlog() {
  if (!transport_) return std::nullopt;
  return transport_->queue_stats();
}

std::optional<SendBacklog> SessionNode::send_backlog() {
  if (!transport_) return std::nullopt;
  return transport_->send_backlog();
}

std::pair<std::vector<DepthSample>, std::uint64_t> SessionNode::depth_trail() {
  if (!transport_) return {{}, 0};
  auto trail = transport_->take_depth_trail();
  // The time is the transport's own, not that of clock_, and is read after the samples were taken.
  return {std::move(trail), transport_->now_ns()};
}

// ---- dispatch and actions ----

void SessionNode::dispatch_host(SessionObserver& observer, HostEvent event) {
  dispatch(observer, host_, MachineRole::Host, std::move(event));
}

void SessionNode::dispatch_controller(SessionObserver& observer, ControllerEvent event) {
  dispatch(observer, controller_, MachineRole::Controller, std::move(event));
}

template <class Machine, class Event>
void SessionNode::dispatch(SessionObserver& observer, Machine& machine, MachineRole role, Event event) {
  // Copied, because the step below changes the state whose name this is.
  const std::string before(machine.state().name());
  const bool was_connected = is_connected(machine.state());
  StepResult result = machine.step(std::move(event), clock_->now_ms());
  // Done before the actions run, so that a link timer of the session just left cannot end a later
  // one. The watch is dropped for this role only.
  if (was_connected && !is_connected(machine.state())) forget_link_watch(role);
  if (!result.ok()) {
    // A refused event yields a report and none of its actions are run.
    observer.on_illegal_transition(role, result.illegal->state, result.illegal->event);
  } else {
    run_actions(observer, role, std::move(result.actions));
  }
  // Actions may feed nested events that report their own change first; the same name is not reported
  // a second time by this dispatch.
  std::string& reported = reported_state_[role_index(role)];
  const std::string_view now_name = machine.state().name();
  // Suppose the step goes from A to B and an action feeds an event that leads to C. The inner
  // dispatch reports C; this one then sees C, which differs from A but equals the reported name,
  // and stays silent. B is never reported.
  if (now_name != before && now_name != reported) {
    reported = std::string(now_name);
    observer.on_state_changed(role, now_name);
  }
}

void SessionNode::run_actions(SessionObserver& observer, MachineRole role, std::vector<SessionAction> actions) {
  // Strictly in order: when an action feeds an event, that event's actions all finish before the
  // next one here starts.
  for (auto& action : actions) run_action(observer, role, std::move(action));
}

void SessionNode::run_action(SessionObserver& observer, MachineRole role, SessionAction action) {
  // The action is owned here, so the handlers take it by mutable reference and move its parts out.
  std::visit(
      Overloaded{
          [&](actions::SendEnvelope& a) { send_envelope(observer, role, std::move(a.envelope)); },
          [&](actions::ArmTimer& a) { timers_.arm(role, a.kind, a.deadline_ms); },
          [&](actions::CancelTimer& a) { timers_.cancel(role, a.kind); },
          [&](actions::PromptConsent& a) {
            observer.on_consent_prompt(a.controller_device_id, a.session_id, a.ai_session, a.proves_pairing);
          },
          [&](actions::ComposeAnswer& a) {
            if (!transport_) return;
            auto answer = transport_->compose_answer(a.offer_sdp);
            if (answer.ok()) {
              // The local fingerprint comes first, here from the answer, and the remote one from
              // the offer. This has to precede the dispatch, which moves the answer's text away.
              fingerprints_ = SessionFingerprints{sdp_fingerprint(*answer), sdp_fingerprint(a.offer_sdp)};
              dispatch_host(observer, events::AnswerComposed{std::move(answer).value()});
            } else {
              observer.on_failure(base::redact_sdp_text(answer.error().message));
              dispatch_host(observer, events::TransportFailed{answer.error().message});
            }
          },
          [&](actions::ComposeOffer&) {
            if (!transport_) return;
            auto offer = transport_->compose_offer();
            if (offer.ok()) {
              // The remote side stays empty until the peer's answer has been applied, so no value
              // of an earlier attempt remains.
              fingerprints_ = SessionFingerprints{sdp_fingerprint(*offer), {}};
              dispatch_controller(observer, events::OfferComposed{std::move(offer).value()});
            } else {
              // No event: the connect timer ends the attempt.
              observer.on_failure(base::redact_sdp_text(offer.error().message));
            }
          },
          [&](actions::AddRemoteCandidate& a) {
            if (!transport_) return;
            auto added = transport_->add_remote_candidate(a.candidate, std::move(a.sdp_mid), a.sdp_mline_index);
            // A refused candidate is only reported, since the attempt can still succeed with
            // others.
            if (!added.ok()) observer.on_failure(base::redact_sdp_text(added.error().message));
          },
          [&](actions::HostMediaStart&) { observer.on_host_media_started(); },
          [&](actions::HostMediaStop&) { observer.on_host_media_stopped(); },
          [&](actions::ViewerMediaStart&) { observer.on_viewer_media_started(); },
          [&](actions::ViewerMediaStop&) { observer.on_viewer_media_stopped(); },
          [&](actions::SessionEstablished& a) {
            // Only the controller opens with a Hello; the host merely replies to one.
            if (role == MachineRole::Controller && controller_capabilities_) {
              // Best effort: the host answers with its own capabilities.
              send_control(ChannelKind::Control, protocol::ControlMessage::Hello{*controller_capabilities_})
                  .ignore_error();
            }
            // A Hello that arrived while the host was still Connecting was only noted, and gets
            // its reply now. The exchange clears the note in the same step, so it is answered at
            // most once; the role test comes first so that a controller's event leaves the note
            // untouched.
            if (role == MachineRole::Host && std::exchange(hello_unanswered_, false) && host_capabilities_) {
              send_control(ChannelKind::Control, protocol::ControlMessage::CapabilitiesUpdate{*host_capabilities_})
                  .ignore_error();  // best effort, like the Hello itself
            }
            // Told last, so anything the observer sends from this callback follows the
            // capabilities.
            observer.on_session_established(a.session_id);
          },
          [&](actions::SessionEnded& a) { observer.on_session_ended(a.cause); },
      },
      action);
}

void SessionNode::send_envelope(SessionObserver& observer, MachineRole role, protocol::SignalingEnvelope envelope) {
  const bool is_registration = envelope.to_device_id == protocol::kSignalingServiceId &&
                               envelope.body.kind() == protocol::SignalingBodyKind::Register;
  if (is_registration) {
    // Copied before the envelope is moved into the client, since a retry sends exactly this one
    // again.
    register_envelope_[role_index(role)] = envelope;
    // A registration going out now replaces a retry still waiting from an earlier one.
    register_retry_due_[role_index(role)].reset();
  }
  // Success here means only that the client took the envelope; the outcome arrives later under the
  // ticket.
  auto ticket = signaling_->send(std::move(envelope));
  if (!ticket.ok()) {
    observer.on_signaling_failure(signaling_failure(ticket.error().message));
    // No ticket exists after an immediate failure, so take_send_results would never see it and the
    // retry has to be scheduled here.
    if (is_registration) register_retry_due_[role_index(role)] = clock_->now_ms() + kRegisterRetryMs;
    return;
  }
  // Remembers whose send this was, as a result carries only its ticket and status.
  open_sends_[*ticket] = OpenSend{role, is_registration};
}

void SessionNode::take_send_results(SessionObserver& observer, std::uint64_t now_ms) {
  for (SendResult& result : signaling_->poll_sent()) {
    auto it = open_sends_.find(result.ticket);
    // A result whose ticket is not on record is skipped.
    if (it == open_sends_.end()) continue;
    // Copied out, because erasing the entry invalidates the iterator.
    const OpenSend send = it->second;
    open_sends_.erase(it);
    if (result.status.ok()) {
      // Only queued here; poll_timers delivers the Registered event after the retries, within the
      // same poll.
      if (send.registration) pending_registrations_.push_back(send.role);
      continue;
    }
    observer.on_signaling_failure(signaling_failure(result.status.error().message));
    // A machine that cannot register would stay Registering for good: its register goes again.
    if (send.registration) register_retry_due_[role_index(send.role)] = now_ms + kRegisterRetryMs;
  }
}

void SessionNode::retry_registrations(SessionObserver& observer, std::uint64_t now_ms) {
  const bool registering[2] = {host_.state().kind == HostStateKind::Registering,
                               controller_.state().kind == ControllerStateKind::Registering};
  for (const MachineRole role : {MachineRole::Host, MachineRole::Controller}) {
    const std::size_t i = role_index(role);
    // A retry due at 9000 is passed over at 8999 and taken at 9000.
    if (!register_retry_due_[i] || now_ms < *register_retry_due_[i]) continue;
    // Cleared before sending, because send_envelope sets a new due time if it fails at once. A
    // machine that has left Registering meanwhile loses its retry here without a send.
    register_retry_due_[i].reset();
    // The same envelope, message id and all: a service that took the first one after all answers
    // the repeat as a duplicate, which counts as accepted.
    if (registering[i] && register_envelope_[i]) send_envelope(observer, role, *register_envelope_[i]);
  }
}

}  // namespace node
