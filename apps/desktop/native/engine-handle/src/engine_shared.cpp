// The shared engine facts, the quality preset table and the end-of-session texts.
#include "engine_handle/engine_shared.hpp"

#include "engine_handle/quality_presets.hpp"
#include "engine_handle/session_end_text.hpp"

namespace engine {

// Auto has no numbers of its own: it leaves the switch with Balanced, so both give {60, 6000,
// 1920, 1080}. A value outside the enumeration gets the same row. With no default label, a
// compiler can warn when a new preset has no case here.
QualityParams quality_params(QualityPreset preset) {
  switch (preset) {
    case QualityPreset::Low: return {30, 2000, 1280, 720};
    case QualityPreset::High: return {60, 12000, 2560, 1440};
    case QualityPreset::Auto:
    case QualityPreset::Balanced: break;
  }
  return {60, 6000, 1920, 1080};
}

std::string preset_name(QualityPreset preset) { return protocol::to_string(preset); }

// The match is exact and case-sensitive: "HIGH", an empty name and an unknown one all give
// Balanced, which is why "balanced" needs no line of its own. A new preset needs a line here, or
// quality_preset() would read its stored name back as Balanced.
QualityPreset preset_from_name(std::string_view name) {
  if (name == "auto") return QualityPreset::Auto;
  if (name == "low") return QualityPreset::Low;
  if (name == "high") return QualityPreset::High;
  return QualityPreset::Balanced;
}

EngineShared::EngineShared(std::string device_id, QualityPreset quality, bool one_to_one)
    : device_id_(std::move(device_id)), fields_("engine shared") {
  auto f = fields_.lock();
  // Copies from the member, because the parameter of nearly the same name was already moved from
  // in the initializer list.
  f->device_id = device_id_;
  // The preset is kept as its name, the form the status shows; quality_preset() turns it back into
  // the enumeration.
  f->quality = preset_name(quality);
  f->viewer_scale = one_to_one ? "one_to_one" : "fit";
}

// The state and the consent id change under one lock, so no reader can see the host past its
// prompt with the old id still pending.
void EngineShared::set_machine_state(MachineRole machine, std::string_view state) {
  auto f = fields_.lock();
  (machine == MachineRole::Host ? f->host_state : f->controller_state) = std::string(state);
  // Looks at the host's state whichever machine changed: a controller change during a prompt keeps
  // the id, and any host state other than "ConsentPrompted" drops it. set_pending_consent() does
  // not check the state, so an id set outside a prompt stays until the next state change or
  // clear_pending_consent().
  if (f->host_state != "ConsentPrompted") f->pending_consent.reset();
}

std::string EngineShared::machine_state(MachineRole machine) const {
  auto f = fields_.lock();
  return machine == MachineRole::Host ? f->host_state : f->controller_state;
}

// Compares under the lock without copying the state out. The answer can be out of date as soon as
// it is returned, since another thread may set a new state.
bool EngineShared::machine_state_is(MachineRole machine, std::string_view state) const {
  auto f = fields_.lock();
  return (machine == MachineRole::Host ? f->host_state : f->controller_state) == state;
}

// Each accessor from here on locks for its one statement, and the getters return copies made while
// the lock is held. Two calls are two separate locks, so session_id() followed by active_monitor()
// may mix two moments; build_status() copies its shared fields together.
std::optional<std::string> EngineShared::session_id() const { return fields_.lock()->session_id; }
void EngineShared::set_session_id(std::optional<std::string> id) { fields_.lock()->session_id = std::move(id); }
std::optional<std::string> EngineShared::peer() const { return fields_.lock()->peer; }
void EngineShared::set_peer(std::optional<std::string> peer) { fields_.lock()->peer = std::move(peer); }
std::optional<std::string> EngineShared::pending_consent() const { return fields_.lock()->pending_consent; }
void EngineShared::set_pending_consent(std::string id) { fields_.lock()->pending_consent = std::move(id); }
void EngineShared::clear_pending_consent() { fields_.lock()->pending_consent.reset(); }
void EngineShared::set_host_monitors(std::vector<MonitorEntry> m) { fields_.lock()->host_monitors = std::move(m); }
void EngineShared::set_peer_monitors(std::vector<MonitorEntry> m) { fields_.lock()->peer_monitors = std::move(m); }
std::vector<MonitorEntry> EngineShared::peer_monitors() const { return fields_.lock()->peer_monitors; }
std::string EngineShared::quality() const { return fields_.lock()->quality; }
void EngineShared::set_quality(QualityPreset preset) { fields_.lock()->quality = preset_name(preset); }
// quality() has released the lock before the name is looked up, so the lookup works on a private
// copy.
QualityPreset EngineShared::quality_preset() const { return preset_from_name(quality()); }
std::string EngineShared::viewer_scale() const { return fields_.lock()->viewer_scale; }
void EngineShared::set_viewer_scale(std::string scale) { fields_.lock()->viewer_scale = std::move(scale); }
std::optional<std::string> EngineShared::active_monitor() const { return fields_.lock()->active_monitor; }
void EngineShared::set_active_monitor(std::optional<std::string> id) { fields_.lock()->active_monitor = std::move(id); }
std::optional<std::string> EngineShared::encoder() const { return fields_.lock()->encoder; }
void EngineShared::set_encoder(std::optional<std::string> d) { fields_.lock()->encoder = std::move(d); }
bool EngineShared::link_interrupted() const { return fields_.lock()->link_interrupted; }
void EngineShared::set_link_interrupted(bool interrupted) { fields_.lock()->link_interrupted = interrupted; }

// The caller passes finished copies of the other three records, as EngineHandle::status() does, so
// no second lock is held while the shared fields are copied. The price is that the four parts can
// come from slightly different moments.
EngineStatus EngineShared::build_status(const EngineCounters& counters, const InputStat& input,
                                        const ViewerStatus& viewer) const {
  // The lock ends with this statement; the assignments below touch only the local copy. A new
  // viewer field needs its own assignment here, or the status keeps the value that came with the
  // shared fields.
  EngineStatus s = *fields_.lock();  // the status's part of the fields
  s.viewer_created = viewer.created;
  s.viewer_hwnd = viewer.hwnd;
  s.viewer_fullscreen = viewer.fullscreen;
  s.viewer_focused = viewer.focused;
  s.viewer_client_w = viewer.client_w;
  s.viewer_client_h = viewer.client_h;
  s.viewer_swapchain_w = viewer.swapchain_w;
  s.viewer_swapchain_h = viewer.swapchain_h;
  s.viewer_picture_age_ms = viewer.picture_age_ms;
  s.viewer_picture_stalled_ms = viewer.picture_stalled_ms;
  s.counters = counters;
  s.input = input;
  return s;
}

namespace {
// Serves the default branch of base_end_text(), which has already handled Busy, Timeout and
// Unavailable, so there it gives "Declined", or "Unknown" for a value outside the enumeration.
const char* reason_name(protocol::SignalingRejectReason reason) {
  using R = protocol::SignalingRejectReason;
  switch (reason) {
    case R::Busy: return "Busy";
    case R::Declined: return "Declined";
    case R::Timeout: return "Timeout";
    case R::Unavailable: return "Unavailable";
  }
  return "Unknown";
}
}  // namespace

std::string cause_name(const SessionEndCause& cause) { return node::to_string(cause); }

namespace {

// Each row is the code, the message and an optional hint. All rejections share the code "rejected"
// and differ only in the message. Each message ends in a full stop, which end_reason_text() needs
// to place the detail.
EndText base_end_text(const SessionEndCause& cause) {
  using K = SessionEndCause::Kind;
  const std::string hint(kNoRelayHint);
  switch (cause.kind) {
    case K::User: return {"user_disconnect", "You ended the session.", std::nullopt};
    case K::Peer: return {"peer_disconnect", "The other machine ended the session.", std::nullopt};
    case K::Timeout: return {"timeout", "The session timed out before the direct connection opened.", hint};
    case K::Rejected:
      // A host that let its prompt run out, that is busy or that does not share did not decline: say
      // what happened.
      switch (cause.reason) {
        case protocol::SignalingRejectReason::Timeout:
          return {"rejected", "Nobody at the host answered the connection request in time.", std::nullopt};
        case protocol::SignalingRejectReason::Busy:
          return {"rejected", "The host is in another session.", std::nullopt};
        case protocol::SignalingRejectReason::Unavailable:
          return {"rejected", "The host is not sharing its screen.", std::nullopt};
        default:
          return {"rejected", std::string("The host declined the connection (") + reason_name(cause.reason) + ").",
                  std::nullopt};
      }
    case K::Canceled: return {"canceled", "The connection attempt was canceled.", std::nullopt};
    case K::Collision:
      return {"collision", "Both machines tried to connect at once; the tie-break canceled this side.", std::nullopt};
    case K::TransportError: return {"transport_error", "The direct connection failed or dropped.", hint};
  }
  // Reached only by a kind outside the enumeration, so the caller still gets a code and a
  // sentence.
  return {"unknown", "The session ended.", std::nullopt};
}

}  // namespace

// No SessionEndCause kind leads to this text, so a caller has to choose it itself instead of going
// through end_reason_text().
EndText pairing_unconfirmed_end_text() {
  return {"pairing_not_confirmed", "The other machine ended the session before it confirmed the pairing with this machine.",
          "It may no longer hold that pairing; the next request waits for its user to accept it."};
}

EndText end_reason_text(const SessionEndCause& cause) {
  EndText text = base_end_text(cause);
  // Puts the detail inside the sentence: "The direct connection failed or dropped." with the
  // detail "reset" becomes "The direct connection failed or dropped (reset)." The check for an
  // empty message comes before back() and size() - 1, which both need at least one character.
  if (!cause.detail.empty() && !text.message.empty() && text.message.back() == '.') {
    text.message.insert(text.message.size() - 1, " (" + cause.detail + ")");
  }
  return text;
}

}  // namespace engine
