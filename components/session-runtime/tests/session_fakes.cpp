/*
 * Lets session nodes talk to each other inside one process, where what is sent waits until the
 * receiver polls. A client's send goes through the hub, which records the envelope and queues it
 * in the addressee's inbox. The two transport ends share one LinkState, and calls on either end
 * queue events there that poll_event() takes out one at a time. The observer turns reports into
 * text lines that tests compare. Nothing is locked, so all of it must stay on one thread.
 */
#include "session_fakes.hpp"

#include <algorithm>
#include <utility>

#include "protocol/wire_codec.hpp"

namespace node::testing {

// ---- signaling ----

// HubClient: a send is delivered (or refused) at once, as the service would; its answer waits for the
// next poll_sent(), as the real client's does.
class HubClient final : public SignalingClient {
 public:
  HubClient(SignalingHub& hub, std::string device_id) : hub_(hub), device_id_(std::move(device_id)) {}
  // A refusal by the hub does not fail this call: the ticket comes back either way and the error
  // waits in results_ under it. Only accepted envelopes to the service raise service_sends_.
  base::Result<SendTicket> send(protocol::SignalingEnvelope envelope) override {
    const bool to_service = envelope.to_device_id == protocol::kSignalingServiceId;
    const SendTicket ticket = ++last_ticket_;
    base::Status sent = hub_.send(device_id_, std::move(envelope));
    if (sent.ok() && to_service) ++service_sends_;
    results_.push_back(SendResult{ticket, std::move(sent)});
    return ticket;
  }
  std::vector<SendResult> poll_sent() override { return std::exchange(results_, {}); }
  std::vector<InboundEnvelope> poll_inbound() override {
    auto& queue = hub_.inboxes_[device_id_].queue;
    std::vector<InboundEnvelope> out(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    queue.clear();
    return out;
  }
  // Compares versions, not contents. A device whose status was never set has version 0, equal to
  // the initial status_seen_, so nothing is reported; two changes between polls yield just the
  // later one.
  std::optional<ServiceStatus> poll_service_status() override {
    const auto& [status, version] = hub_.statuses_[device_id_];
    if (version == status_seen_) return std::nullopt;
    status_seen_ = version;
    return status;
  }
  std::uint64_t service_sends() const override { return service_sends_; }
  std::string describe() const override { return "hub(" + device_id_ + ")"; }

 private:
  SignalingHub& hub_;
  std::string device_id_;
  SendTicket last_ticket_ = 0;
  std::vector<SendResult> results_;
  std::uint64_t service_sends_ = 0;
  std::uint64_t status_seen_ = 0;
};

void SignalingHub::set_status(const std::string& device_id, ServiceStatus status) {
  auto& [current, version] = statuses_[device_id];
  current = std::move(status);
  ++version;
}

std::unique_ptr<SignalingClient> SignalingHub::client(const std::string& device_id) {
  // Creates the inbox, or keeps an existing one with its queue. Without it, envelopes sent before
  // the device's first inbound poll would be dropped in send().
  inboxes_[device_id];
  return std::make_unique<HubClient>(*this, device_id);
}

base::Status SignalingHub::send(const std::string& from, protocol::SignalingEnvelope envelope) {
  // Comes before the recording, so a refused envelope does not show in sent(). An entry holding
  // nullopt means sends work again.
  if (auto it = failing_.find(from); it != failing_.end() && it->second) return base::io_error(*it->second);
  sent_.push_back(envelope);
  if (envelope.to_device_id == protocol::kSignalingServiceId) return {};
  if (drop_candidates && envelope.body.kind() == protocol::SignalingBodyKind::IceCandidate) return {};
  auto it = inboxes_.find(envelope.to_device_id);
  if (it == inboxes_.end()) return {};  // nobody there: the service keeps it, nobody polls
  using Kind = protocol::SignalingBodyKind;
  // With the session in the key, one sender can be controller in one session and host in another.
  const auto key = std::make_pair(envelope.session_id.value_or(""), envelope.from_device_id);
  bool for_host = true;
  switch (envelope.body.kind()) {
    case Kind::ConnectRequest: case Kind::Offer: case Kind::Cancel:
      it->second.roles[key] = true;
      break;
    case Kind::Accept: case Kind::Reject: case Kind::Answer:
      it->second.roles[key] = false;
      for_host = false;
      break;
    // Other bodies follow the sender's last recorded role: after ctl's Offer in s-1 its candidates
    // go to the host machine, after hst's Accept hst's go to the controller. With no role recorded
    // they go to the host.
    default:
      if (auto r = it->second.roles.find(key); r != it->second.roles.end()) for_host = r->second;
      break;
  }
  it->second.queue.push_back(InboundEnvelope{std::move(envelope), for_host});
  return {};
}

std::vector<std::string> SignalingHub::types_from(const std::string& from) const {
  std::vector<std::string> out;
  for (const auto& e : sent_) {
    if (e.from_device_id == from) out.push_back(protocol::to_string(e.body.kind()));
  }
  return out;
}

// ---- transport ----

void LinkState::maybe_open() {
  // Runs after the answer and after each candidate, since either can come last. The open flag
  // keeps later candidates from queuing ChannelsReady again.
  if (open || !answer_applied || side[0].remote_candidates.empty() || side[1].remote_candidates.empty()) return;
  open = true;
  for (auto& s : side) s.events.push_back(TransportEvent::ChannelsReady{});
}

// Only the given side hears of it, and open stays as it was. A node that ends its session on the
// first event still meets the second.
void LinkState::fail(int index) {
  side[index].events.push_back(TransportEvent::StateChanged{TransportState::Failed});
  side[index].events.push_back(TransportEvent::Error{"peer connection failed"});
}

base::Result<std::string> FakeTransport::compose_offer() {
  if (me().fail_compose) return base::peer_error(*me().fail_compose);
  me().events.push_back(TransportEvent::LocalCandidate{"candidate:ctl 1 udp", "0", 0});
  return std::string("v=0 offer");
}

base::Result<std::string> FakeTransport::compose_answer(std::string_view offer_sdp) {
  if (me().fail_compose) return base::peer_error(*me().fail_compose);
  me().events.push_back(TransportEvent::LocalCandidate{"candidate:hst 1 udp", "0", 0});
  return "v=0 answer to " + std::string(offer_sdp);
}

base::Status FakeTransport::apply_answer(std::string_view) {
  // Returns before answer_applied is set, so a refused answer cannot open the link.
  if (me().fail_apply_answer) return base::peer_error(*me().fail_apply_answer);
  link_->answer_applied = true;
  link_->maybe_open();
  return {};
}

base::Status FakeTransport::add_remote_candidate(std::string_view candidate, std::optional<std::string>,
                                                 std::optional<std::uint16_t>) {
  if (candidate.empty()) return base::invalid_input("empty ICE candidate");
  me().remote_candidates.emplace_back(candidate);
  link_->maybe_open();
  return {};
}

// Decoding here makes bad bytes fail at the sender. Before the link opens, a message is recorded
// in sent and reported as a success, but the peer does not get it, then or later.
base::Status FakeTransport::send_on_channel(ChannelKind channel, base::ByteView bytes) {
  auto decoded = protocol::decode_wire(bytes);
  if (!decoded.ok()) return base::internal_error("fake transport: " + decoded.error().message());
  me().sent.emplace_back(channel, decoded.value());
  if (link_->open) peer().events.push_back(TransportEvent::Message{channel, decoded.value()});
  return {};
}

std::optional<TransportEvent> FakeTransport::poll_event() {
  if (me().events.empty()) return std::nullopt;
  TransportEvent e = std::move(me().events.front());
  me().events.pop_front();
  return e;
}

base::Status FakeTransport::send_video(OutgoingVideoFrame) {
  return base::state_error("video track not established (host role only)");
}

std::optional<ReceivedVideoFrame> FakeTransport::poll_video() { return std::nullopt; }

// Both ends hold the same link, so a test that keeps its own pointer can still read closed and
// released after an end is destroyed.
std::pair<std::unique_ptr<FakeTransport>, std::unique_ptr<FakeTransport>> make_transport_pair(
    std::shared_ptr<LinkState> link) {
  return {std::make_unique<FakeTransport>(link, 0), std::make_unique<FakeTransport>(link, 1)};
}

// ---- observer ----

bool RecordingObserver::has(const std::string& line) const { return count(line) > 0; }

// Matches whole lines: "ended Rejected" does not count "ended Rejected(Unavailable)".
int RecordingObserver::count(const std::string& line) const {
  return static_cast<int>(std::count(log.begin(), log.end(), line));
}

void RecordingObserver::on_state_changed(MachineRole machine, std::string_view state) {
  log.push_back("state " + std::string(to_string(machine)) + " " + std::string(state));
}

// An empty session id still leaves its separator: controller ctl with ai_session gives "consent
// ctl  ai", with two spaces.
void RecordingObserver::on_consent_prompt(std::string_view controller_device_id, std::string_view session_id,
                                          bool ai_session, bool proves_pairing) {
  log.push_back("consent " + std::string(controller_device_id) + " " + std::string(session_id) +
                (ai_session ? " ai" : "") + (proves_pairing ? " proves" : ""));
}

void RecordingObserver::on_session_established(std::string_view session_id) {
  log.push_back("established " + std::string(session_id));
}

// The detail has its own line so that a test can match "ended TransportError" whatever the detail
// says.
void RecordingObserver::on_session_ended(const SessionEndCause& cause) {
  log.push_back("ended " + to_string(cause));
  if (!cause.detail.empty()) log.push_back("detail " + cause.detail);
}

void RecordingObserver::on_control_message(ChannelKind channel, const protocol::ControlMessage& message) {
  log.push_back("message " + protocol::to_string(channel) + " " + protocol::to_string(message.kind()));
}

void RecordingObserver::on_peer_goodbye(protocol::ControlDisconnectReason reason) {
  log.push_back("goodbye " + protocol::to_string(reason));
}

void RecordingObserver::on_illegal_transition(MachineRole machine, std::string_view state, std::string_view event) {
  log.push_back("illegal " + std::string(to_string(machine)) + " " + std::string(state) + " " + std::string(event));
}

}  // namespace node::testing
