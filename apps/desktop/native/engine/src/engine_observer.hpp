// EngineObserver: how the session node's reports reach the engine. It turns them into events, keeps
// EngineShared current, hands received input to the host's input pump, puts cursor messages where
// the controller's present thread takes them, and records in PendingChanges what the engine loop
// acts on at its next turn. Runs on the engine thread only, inside session node operations.
//
// Messages from the peer are acted on only when they suit this side of the session: the host acts on
// Input, KeyframeRequest, SetQuality, SelectMonitor and PairingProof; the controller on Cursor,
// PairingChallenge and the peer's capabilities. Which side the session's transport belongs to is set
// by the engine loop. While the host's peer has yet to prove the pairing that let it in, only its proof
// is taken and its chat lines wait; everything else it sends is dropped (see PairingProofs).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/named_mutex.hpp"
#include "engine_handle/engine_handle.hpp"
#include "engine_handle/quality_presets.hpp"
#include "input_pump.hpp"
#include "session_metrics/latest_slot.hpp"
#include "session_runtime/session_observer.hpp"
#include "protocol/capabilities.hpp"

namespace engine {

struct PendingChanges {
  std::vector<protocol::ChatMessage> chats;
  std::optional<std::string> monitor_selection;
  std::optional<protocol::Capabilities> peer_caps;
  std::optional<std::string> pairing_offer;
  std::optional<std::vector<std::uint8_t>> pairing_challenge;  // controller: the host's nonce
  std::optional<std::vector<std::uint8_t>> pairing_proof;      // host: the controller's proof
  QualityParams quality_params;
  std::optional<QualityPreset> quality;
  bool host_media = false;    // level: the host pipeline should run
  bool viewer_media = false;  // level: the controller pipeline should run
  bool viewer_closed = false;
  bool keyframe_requested = false;
};

using SharedPending = std::shared_ptr<base::Guarded<PendingChanges>>;
using CursorSlot = node::LatestSlot<protocol::CursorMessage>;

// peer_monitor_entries(): one entry per monitor, labelled "<w>x<h>", at 0, 0.
std::vector<MonitorEntry> peer_monitor_entries(const std::vector<protocol::MonitorInfo>& monitors);

// How much of the host's peer the observer hears: everything; its proof only, while it has yet to
// prove the pairing that let it in (its chat lines wait, a bounded number); or nothing, once its
// session ended unproven, until the next session begins (what its transport still delivers is as
// unproven as the peer).
enum class PeerHearing { Everything, ProofOnly, Nothing };

class EngineObserver final : public node::SessionObserver {
 public:
  EngineObserver(std::shared_ptr<EventChannel> events, SharedPending pending, std::shared_ptr<EngineRecords> records)
      : events_(std::move(events)), pending_(std::move(pending)), records_(std::move(records)) {}

  void set_input_pump(SharedInputPump pump) { input_pump_ = std::move(pump); }
  void set_cursor_slot(std::shared_ptr<CursorSlot> slot) { cursor_slot_ = std::move(slot); }
  // set_session_side(): the role of the transport whose messages arrive now (none: act on nothing).
  void set_session_side(std::optional<node::MachineRole> side) { side_ = side; }
  // set_peer_hearing(): how much of the host's peer is heard (see PeerHearing).
  void set_peer_hearing(PeerHearing hearing) { hearing_ = hearing; }
  // set_pairing_unconfirmed(): this controller's session waits for the host to confirm its pairing
  // (see PairingProofs): an end by the peer meanwhile is told as such.
  void set_pairing_unconfirmed(bool waiting) { pairing_unconfirmed_ = waiting; }
  // Whether the controller of the latest consent prompt announced that it proves its pairing.
  bool prompt_proves_pairing() const { return prompt_proves_pairing_; }
  // How long the other machine had been quiet when the link was last told interrupted, as the
  // transport said (none when it could not say, or while the link is not interrupted).
  std::optional<base::Duration> link_silence() const { return link_silence_; }

  void on_state_changed(node::MachineRole machine, std::string_view state) override;
  void on_consent_prompt(std::string_view controller_device_id, std::string_view session_id, bool ai_session,
                         bool proves_pairing) override;
  void on_session_established(std::string_view session_id) override;
  void on_session_ended(const node::SessionEndCause& cause) override;
  void on_host_media_started() override;
  void on_host_media_stopped() override;
  void on_viewer_media_started() override;
  void on_viewer_media_stopped() override;
  void on_control_message(node::ChannelKind channel, const protocol::ControlMessage& message) override;
  void on_keyframe_request() override;
  void on_peer_goodbye(protocol::ControlDisconnectReason reason) override;
  void on_link_interrupted(std::optional<base::Duration> silent_for) override;
  void on_link_restored() override;
  void on_signaling_status(bool reachable, std::string_view text) override;
  // A failed signaling send is an error of its own ("signaling_failure"), never a transport failure:
  // the direct link is not concerned. While the service is reported out of reach, that report says
  // it all, and the sends that fail meanwhile are not reported one by one.
  void on_signaling_failure(std::string_view text) override;
  void on_failure(std::string_view text) override;
  void on_illegal_transition(node::MachineRole machine, std::string_view state, std::string_view event) override;

  // emit() sends without waiting; a full channel or a gone reader drops the event.
  void emit(EngineEvent event) { events_->try_send(std::move(event)); }

 private:
  bool host_side() const { return side_ == node::MachineRole::Host; }
  bool controller_side() const { return side_ == node::MachineRole::Controller; }
  void on_quality(QualityPreset preset);

  std::shared_ptr<EventChannel> events_;
  SharedPending pending_;
  std::shared_ptr<EngineRecords> records_;
  SharedInputPump input_pump_;
  std::shared_ptr<CursorSlot> cursor_slot_;
  std::optional<QualityPreset> last_quality_;
  std::optional<node::MachineRole> side_;
  PeerHearing hearing_ = PeerHearing::Everything;
  bool prompt_proves_pairing_ = false;
  bool pairing_unconfirmed_ = false;
  bool service_unreachable_ = false;  // as the last on_signaling_status said
  std::optional<base::Duration> link_silence_;
};

}  // namespace engine
