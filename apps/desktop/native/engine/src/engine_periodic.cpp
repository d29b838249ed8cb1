// The periodic work of a turn: media and input forwarding, chats, queue samples, link statistics with
// automatic quality, diagnostics and the status.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/log.hpp"
#include "engine/status_file.hpp"
#include "engine_loop.hpp"

namespace engine {

using namespace std::chrono_literals;

namespace {

// Control leaves through the break, so the return after the switch serves it and any value outside
// the enumeration alike.
node::QueueName channel_queue(Channel channel) {
  switch (channel) {
    case Channel::InputFast: return node::QueueName::ChannelInputFast;
    case Channel::InputReliable: return node::QueueName::ChannelInputReliable;
    case Channel::Cursor: return node::QueueName::ChannelCursor;
    case Channel::Chat: return node::QueueName::ChannelChat;
    case Channel::Control: break;
  }
  return node::QueueName::ChannelControl;
}

std::optional<std::uint32_t> kbps(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  if (!(*value > 0)) return 0;  // negative (and NaN) figures count as 0
  // The limit comes before the cast because converting a double that does not fit into 32 bits is
  // undefined. 5e9 becomes 4294967295, and 1234.9 loses its fraction and becomes 1234.
  return static_cast<std::uint32_t>(std::min(*value, 4294967295.0));
}

std::optional<float> as_f32(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  return static_cast<float>(*value);
}

}  // namespace

void EngineLoop::forward_media() {
  media_.forward_host_video();
  media_.forward_controller_video();
  if (auto* c = media_.controller()) input_.forward_viewer_input(*c->viewer);
  forward_chats();
  if (ctx_.node->has_transport()) sample_channel_depths();
}

// Both fields are taken out under the lock, and the events and the acknowledgement go out after it
// is released, so whoever writes to PendingChanges does not wait for a send. Exchanging them for
// empty values makes sure that each line is emitted and each offer answered once.
void EngineLoop::forward_chats() {
  std::vector<protocol::ChatMessage> chats;
  std::optional<std::string> offer;
  {
    auto p = ctx_.pending->lock();
    // A peer's lines wait while it has yet to prove the pairing that let it in.
    if (!pairing_.media_held()) chats = std::exchange(p->chats, {});
    // The offer is taken even while chat lines are held back.
    offer = std::exchange(p->pairing_offer, std::nullopt);
  }
  const std::string peer = ctx_.ends.records->shared.peer().value_or("");
  for (auto& c : chats) {
    ctx_.emit(EngineEvent::Chat{peer, c.sender == protocol::ChatSender::Agent ? "agent" : "user", std::move(c.body), c.id,
                           c.ts_ms});
  }
  if (offer) {
    // A failed send is only logged. The offer has already been taken, so the next turn does not
    // try again.
    if (auto r = ctx_.send(Channel::Control, ControlMessage::PairingAck{}); !r.ok()) {
      base::diag(kEngine, "pair ack send: " + r.error().message);
    }
  }
}

void EngineLoop::sample_channel_depths() {
  auto [trail, transport_now] = ctx_.node->depth_trail();
  if (trail.empty()) return;
  const auto backlog = ctx_.node->channel_backlog();
  const std::uint64_t engine_now = ctx_.now_ns();
  const std::string session = ctx_.session_slot->get();
  for (const auto& sample : trail) {
    const auto i = static_cast<std::size_t>(sample.channel);
    node::QueueSample q;
    q.session_id = session;
    q.queue = channel_queue(sample.channel);
    q.depth = sample.depth;
    // Without a backlog report, or for a channel beyond its arrays, the sample still goes out with
    // its depth, and the four other figures keep their defaults.
    if (backlog && i < node::kQueuedChannelCount) {
      q.capacity = backlog->capacity[i];
      q.high_water = backlog->high_water[i];
      q.dropped = backlog->dropped[i];
      q.replaced = backlog->replaced[i];
    }
    // The sample's time is on the transport's clock, so only its age is carried over to the
    // engine's. With transport_now 1000, at_ns 940 and engine_now 5000, the age is 60 and the
    // record says 4940. Both subtractions are guarded because unsigned values would wrap: a sample
    // newer than transport_now counts as age 0.
    const std::uint64_t age = transport_now > sample.at_ns ? transport_now - sample.at_ns : 0;
    q.at_ns = engine_now > age ? engine_now - age : 0;
    ctx_.engine_sink->record(std::move(q));
  }
}

void EngineLoop::link_statistics() {
  auto stats = ctx_.node->transport_stats();
  if (!stats.ok()) return;
  const node::TransportStats& s = stats.value();
  if (s.relay_in_use) ctx_.emit_error("relay_in_use", "A relay was selected \xE2\x80\x94 forbidden in the MVP (invariant 4).");
  node::LinkSample link;
  link.session_id = ctx_.session_slot->get();
  link.send_bitrate_kbps = kbps(s.send_bitrate_kbps);
  link.recv_bitrate_kbps = kbps(s.recv_bitrate_kbps);
  link.rtt_ms = as_f32(s.rtt_ms);
  link.loss_percent = as_f32(s.loss_percent);
  if (s.available_bandwidth_bps) {
    // Bits per second to whole kilobits, rounded down (2500999 gives 2500), and capped before the
    // value is narrowed to 32 bits.
    link.available_bandwidth_kbps =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(*s.available_bandwidth_bps / 1000, 0xFFFFFFFFull));
  }
  link.remote_loss_percent = as_f32(s.remote_loss_percent);
  link.remote_rtt_ms = as_f32(s.remote_rtt_ms);
  link.at_ns = ctx_.now_ns();
  ctx_.engine_sink->record(std::move(link));
  quality_.handle_link_stats(s, media_.host());
  if (auto backlog = ctx_.node->channel_backlog()) {
    const std::string session = ctx_.session_slot->get();
    // The order in which the queues are recorded. Chat is not in this list; its depth is recorded
    // by sample_channel_depths when the trail holds it.
    const Channel order[] = {Channel::Control, Channel::InputFast, Channel::InputReliable, Channel::Cursor};
    for (const Channel c : order) {
      const auto i = static_cast<std::size_t>(c);
      ctx_.engine_sink->record(node::QueueSample{session, channel_queue(c), backlog->depth[i], backlog->capacity[i],
                                             backlog->high_water[i], backlog->dropped[i], backlog->replaced[i],
                                             ctx_.now_ns()});
    }
  }
}

void EngineLoop::diagnostics() {
  media_.refresh_encoder();
  input_.handle_diagnostics(ctx_.now());
  ctx_.emit(EngineEvent::Diagnostics{ctx_.diag->snapshot(ctx_.node->session_id().value_or(""))});
}

// Input and media both add to the same zeroed counters, so each call publishes totals built
// afresh. The three records are locked one after the other, not together, so a reader may see new
// counters beside an older viewer status. The file text is built from the local copies and does
// not have that gap. The records are refreshed even when no status file is configured.
void EngineLoop::publish_status() {
  EngineCounters c;
  input_.add_counters(c);
  media_.add_counters(c);
  c.encoder_rebuilds = ctx_.diag->encoder_rebuilds();
  const ViewerStatus v = media_.viewer_status();
  const InputStat in = input_.stats();
  *ctx_.ends.records->counters.lock() = c;
  *ctx_.ends.records->viewer.lock() = v;
  *ctx_.ends.records->input.lock() = in;
  if (!ctx_.config.status_file) return;
  const std::string text = status_json(ctx_.ends.records->shared.build_status(c, in, v));
  write_status_file(*ctx_.config.status_file, text).ignore_error();  // the next attempt comes 200 ms later
}

}  // namespace engine
