// The periodic work of a turn: media and input forwarding, chats, queue samples, link statistics with
// automatic quality, diagnostics and the status.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/log.hpp"
#include "channel_limit.hpp"
#include "engine_loop.hpp"

namespace engine {

using namespace std::chrono_literals;

namespace {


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
  return static_cast<std::uint32_t>(std::min(*value, 4294967295.0));
}

std::optional<float> as_f32(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  return static_cast<float>(*value);
}

std::uint64_t sum_of(const auto& ended, const auto* running, auto field) {
  std::uint64_t total = running ? (running->*field).load() : 0;
  for (const auto& s : ended) total += ((*s).*field).load();
  return total;
}

}  // namespace

void EngineLoop::forward_media() {
  forward_host_video();
  forward_controller_video();
  if (controller_pipeline_) input_.forward_viewer_input(*controller_pipeline_->viewer);
  forward_chats();
  if (ctx_.node->has_transport()) sample_channel_depths();
}

void EngineLoop::forward_host_video() {
  if (!host_pipeline_) return;
  while (auto frame = host_pipeline_->encode_to_send->pop_timeout(0ms)) {
    node::OutgoingVideoFrame out{std::move(frame->data), frame->frame_id, frame->timestamp_ns, frame->keyframe};
    if (auto r = ctx_.node->send_video(std::move(out)); !r.ok()) {
      base::diag(kEngine, "send_video: " + r.error().message);
      continue;
    }
    node::FrameTiming t;
    t.session_id = ctx_.session_slot->get();
    t.origin = node::MetricsOrigin::Host;
    t.frame_id = frame->frame_id;
    t.capture_ns = frame->capture_ns;
    t.encode_submit_ns = frame->encode_submit_ns;
    t.encode_done_ns = frame->encode_done_ns;
    t.send_ns = ctx_.now_ns();
    ctx_.engine_sink->record(std::move(t));
  }
  if (auto cursor = host_pipeline_->cursor_slot->take()) {
    std::string note;
    auto fitted = fit_cursor(std::move(*cursor), note);
    if (!note.empty()) base::diag(kEngine, note);
    if (fitted) ctx_.send(Channel::Cursor, ControlMessage::Cursor{std::move(*fitted)}).ignore_error();
  }
}

void EngineLoop::forward_controller_video() {
  if (!controller_pipeline_) return;
  ControllerPipeline& p = *controller_pipeline_;
  const base::Instant now = ctx_.now();
  while (auto frame = ctx_.node->poll_video()) {
    // The flush is raised before the frame is queued, so that the decoder drops what it holds first.
    if (p.recovery.on_frame(now, *frame)) p.flush_decoder->store(true);
    if (frame->data.empty()) continue;  // a loss notice: nothing to decode
    p.stats->frames_received.fetch_add(1);
    const std::uint64_t recv_ns = frame->received_at ? (*frame->received_at > ctx_.start
                                                            ? static_cast<std::uint64_t>(
                                                                  std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                      *frame->received_at - ctx_.start)
                                                                      .count())
                                                            : 0)
                                                     : ctx_.now_ns();
    (void)p.recv_to_decode->push(
        ReceivedVideo{frame->frame_id, std::move(frame->data), frame->rtp_timestamp, frame->lost_packets, recv_ns,
                      frame->keyframe});
  }
  if (p.keyframe_wanted->exchange(false)) p.recovery.on_decoder_lost();
  if (p.recovery.poll_request(now)) {
    p.stats->keyframe_requests.fetch_add(1);
    ctx_.send(Channel::Control, ControlMessage::KeyframeRequest{}).ignore_error();
  }
}

void EngineLoop::forward_chats() {
  std::vector<protocol::ChatMessage> chats;
  std::optional<std::string> offer;
  {
    auto p = ctx_.pending->lock();
    // A peer's lines wait while it has yet to prove the pairing that let it in.
    if (!host_media_held()) chats = std::exchange(p->chats, {});
    offer = std::exchange(p->pairing_offer, std::nullopt);
  }
  const std::string peer = ctx_.ends.records->shared.peer().value_or("");
  for (auto& c : chats) {
    ctx_.emit(EngineEvent::Chat{peer, c.sender == protocol::ChatSender::Agent ? "agent" : "user", std::move(c.body), c.id,
                           c.ts_ms});
  }
  if (offer) {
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
    if (backlog && i < node::kQueuedChannelCount) {
      q.capacity = backlog->capacity[i];
      q.high_water = backlog->high_water[i];
      q.dropped = backlog->dropped[i];
      q.replaced = backlog->replaced[i];
    }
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
    link.available_bandwidth_kbps =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(*s.available_bandwidth_bps / 1000, 0xFFFFFFFFull));
  }
  link.remote_loss_percent = as_f32(s.remote_loss_percent);
  link.remote_rtt_ms = as_f32(s.remote_rtt_ms);
  link.at_ns = ctx_.now_ns();
  ctx_.engine_sink->record(std::move(link));
  quality_.handle_link_stats(s, host_pipeline_.get());
  if (auto backlog = ctx_.node->channel_backlog()) {
    const std::string session = ctx_.session_slot->get();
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
  if (host_pipeline_) {
    if (auto d = *host_pipeline_->encoder_description->lock()) {
      ctx_.diag->set_encoder(*d, encoder_kind_of(*d));
      ctx_.ends.records->shared.set_encoder(*d);
    }
  }
  input_.handle_diagnostics(ctx_.now());
  ctx_.emit(EngineEvent::Diagnostics{ctx_.diag->snapshot(ctx_.node->session_id().value_or(""))});
}

EngineCounters EngineLoop::counters() {
  const HostStats* host = host_pipeline_ ? host_pipeline_->stats.get() : nullptr;
  const ControllerStats* ctl = controller_pipeline_ ? controller_pipeline_->stats.get() : nullptr;
  EngineCounters c;
  input_.add_counters(c);
  c.frames_captured = sum_of(ended_host_, host, &HostStats::frames_captured);
  c.frames_encoded = sum_of(ended_host_, host, &HostStats::frames_encoded);
  c.frames_presented = sum_of(ended_controller_, ctl, &ControllerStats::frames_presented);
  c.keyframes = sum_of(ended_host_, host, &HostStats::keyframes);
  c.monitor_switches = sum_of(ended_host_, host, &HostStats::monitor_switches);
  c.encoder_rebuilds = ctx_.diag->encoder_rebuilds();
  return c;
}

ViewerStatus EngineLoop::viewer_status() {
  ViewerStatus v;
  if (!controller_pipeline_) return v;
  ViewerShared& shared = *controller_pipeline_->viewer;
  const auto [cw, ch] = shared.client_size();
  const auto [sw, sh] = shared.swapchain_size();
  v.client_w = cw < 1 ? 0 : static_cast<std::uint32_t>(cw);
  v.client_h = ch < 1 ? 0 : static_cast<std::uint32_t>(ch);
  v.swapchain_w = sw < 1 ? 0 : static_cast<std::uint32_t>(sw);
  v.swapchain_h = sh < 1 ? 0 : static_cast<std::uint32_t>(sh);
  v.hwnd = controller_pipeline_->viewer_hwnd->load();
  v.fullscreen = shared.fullscreen();
  v.focused = shared.focused();
  v.created = true;
  return v;
}

void EngineLoop::publish_status() {
  const EngineCounters c = counters();
  const ViewerStatus v = viewer_status();
  const InputStat in = input_.stats();
  *ctx_.ends.records->counters.lock() = c;
  *ctx_.ends.records->viewer.lock() = v;
  *ctx_.ends.records->input.lock() = in;
  if (!ctx_.config.status_file) return;
  const std::string text = status_json(ctx_.ends.records->shared.build_status(c, in, v));
  write_status_file(*ctx_.config.status_file, text).ignore_error();  // the next attempt comes 200 ms later
}

}  // namespace engine
