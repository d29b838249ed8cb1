// In-memory stand-ins for the session node's neighbours: a signaling service that delivers envelopes
// between nodes in the same process, a linked pair of transports, and an observer that logs each
// report as one line. All single-threaded and driven by the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "session_runtime/session_node.hpp"

namespace node::testing {

// SignalingHub: the service. Envelopes to "signaling" are only recorded; every other envelope is put in
// the addressee's inbox, marked for its host or controller machine by the sender's last session body.
class SignalingHub {
 public:
  std::unique_ptr<SignalingClient> client(const std::string& device_id);

  // Every envelope accepted so far, in order.
  const std::vector<protocol::SignalingEnvelope>& sent() const { return sent_; }
  // The "type" names of accepted envelopes sent by `from` ("register", "offer", ...).
  std::vector<std::string> types_from(const std::string& from) const;
  // When set, sends from that device fail with the text (their answers say so at the next poll_sent).
  void fail_sends(const std::string& device_id, std::optional<std::string> error) { failing_[device_id] = std::move(error); }
  // set_status(): the reachability that the device's client reports at its next poll_service_status().
  void set_status(const std::string& device_id, ServiceStatus status);
  // When set, ice_candidate envelopes are accepted but never delivered.
  bool drop_candidates = false;

 private:
  friend class HubClient;
  struct Inbox {
    std::deque<InboundEnvelope> queue;
    std::map<std::pair<std::string, std::string>, bool> roles;  // (session, sender) -> for_host
  };
  base::Status send(const std::string& from, protocol::SignalingEnvelope envelope);
  std::vector<protocol::SignalingEnvelope> sent_;
  std::map<std::string, Inbox> inboxes_;
  std::map<std::string, std::optional<std::string>> failing_;
  std::map<std::string, std::pair<ServiceStatus, std::uint64_t>> statuses_;  // with a version
};

// LinkState: what both ends of a fake transport pair share. Side 0 is the host's end, side 1 the
// controller's. The link opens (ChannelsReady on both ends) once the controller has applied the answer
// and each end has been given a remote candidate.
struct LinkState {
  struct Side {
    std::deque<TransportEvent> events;
    std::vector<std::string> remote_candidates;
    std::vector<std::pair<ChannelKind, protocol::ControlMessage>> sent;
    std::optional<std::string> fail_compose;      // compose_offer / compose_answer error text
    std::optional<std::string> fail_apply_answer;
    bool closed = false;
    bool released = false;
    std::function<void(ReceivedVideoFrame)> video_inlet;  // as the node last set it
  };
  Side side[2];
  bool answer_applied = false;
  bool open = false;

  void maybe_open();
  // fail(): the peer connection of that side fails (StateChanged failed, then the error).
  void fail(int index);
};

class FakeTransport final : public SessionTransport {
 public:
  FakeTransport(std::shared_ptr<LinkState> link, int side) : link_(std::move(link)), side_(side) {}
  ~FakeTransport() override { link_->side[side_].released = true; }

  base::Result<std::string> compose_offer() override;
  base::Result<std::string> compose_answer(std::string_view offer_sdp) override;
  base::Status apply_answer(std::string_view answer_sdp) override;
  base::Status add_remote_candidate(std::string_view candidate, std::optional<std::string> sdp_mid,
                                    std::optional<std::uint16_t> sdp_mline_index) override;
  base::Status send_on_channel(ChannelKind channel, base::ByteView bytes) override;
  std::optional<TransportEvent> poll_event() override;
  base::Status send_video(OutgoingVideoFrame frame) override;
  std::optional<ReceivedVideoFrame> poll_video() override;
  bool set_video_inlet(std::function<void(ReceivedVideoFrame)> inlet) override {
    me().video_inlet = std::move(inlet);
    return true;
  }
  base::Status restart_ice() override { return {}; }
  void close() override { link_->side[side_].closed = true; }

 private:
  LinkState::Side& me() { return link_->side[side_]; }
  LinkState::Side& peer() { return link_->side[1 - side_]; }
  std::shared_ptr<LinkState> link_;
  int side_;
};

// make_transport_pair(): (host end, controller end) over one new link.
std::pair<std::unique_ptr<FakeTransport>, std::unique_ptr<FakeTransport>> make_transport_pair(
    std::shared_ptr<LinkState> link);

// RecordingObserver: one line per report ("state host Online", "ended Rejected(Declined)", ...); an
// end with a detail adds the line "detail <text>" after its "ended" line.
class RecordingObserver final : public SessionObserver {
 public:
  std::vector<std::string> log;
  bool has(const std::string& line) const;
  int count(const std::string& line) const;

  void on_state_changed(MachineRole machine, std::string_view state) override;
  void on_consent_prompt(std::string_view controller_device_id, std::string_view session_id, bool ai_session,
                         bool proves_pairing) override;
  void on_session_established(std::string_view session_id) override;
  void on_session_ended(const SessionEndCause& cause) override;
  void on_host_media_started() override { log.push_back("host_media_started"); }
  void on_host_media_stopped() override { log.push_back("host_media_stopped"); }
  void on_viewer_media_started() override { log.push_back("viewer_media_started"); }
  void on_viewer_media_stopped() override { log.push_back("viewer_media_stopped"); }
  void on_control_message(ChannelKind channel, const protocol::ControlMessage& message) override;
  void on_keyframe_request() override { log.push_back("keyframe_request"); }
  void on_peer_goodbye(protocol::ControlDisconnectReason reason) override;
  void on_link_interrupted(std::optional<base::Duration> silent_for) override {
    log.push_back("link interrupted");
    if (silent_for) {
      log.push_back("silent for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*silent_for).count()) + " ms");
    }
  }
  void on_link_restored() override { log.push_back("link restored"); }
  void on_signaling_status(bool reachable, std::string_view text) override {
    log.push_back(reachable ? "service reachable" : "service unreachable " + std::string(text));
  }
  void on_signaling_failure(std::string_view text) override { log.push_back("signaling failure " + std::string(text)); }
  void on_failure(std::string_view text) override { log.push_back("failure " + std::string(text)); }
  void on_illegal_transition(MachineRole machine, std::string_view state, std::string_view event) override;
};

}  // namespace node::testing
