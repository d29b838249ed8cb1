// MediaPipelines: the media device, the pools, both pipelines and the frames between them and the node.
#include "media_pipelines.hpp"

#include <chrono>

#include "base/log.hpp"
#include "channel_limit.hpp"
#include "session_metrics/resource_sampler.hpp"

namespace engine {

using namespace std::chrono_literals;

namespace {

// The host's encoder is openh264, which runs in software: the status's "encoder_kind" and the
// capabilities' encoder kind say so.
constexpr const char* kEncoderKindText = "software";

// Sums one counter over ended pipelines plus the running one, which may be null and then adds 0.
// Ended pipelines at 120 and 30 with a running one at 50 give 200. A pipeline's stats must sit on
// one side only, or its figures count twice.
std::uint64_t sum_of(const auto& ended, const auto* running, auto field) {
  std::uint64_t total = running ? (running->*field).load() : 0;
  for (const auto& s : ended) total += ((*s).*field).load();
  return total;
}

}  // namespace

// A failed device leaves device_ and sampler_stop_ empty but doesn't stop construction, so callers
// check has_device() before starting a pipeline.
MediaPipelines::MediaPipelines(EngineContext& ctx) : ctx_(ctx) {
  if (ctx_.config.media_enabled) {
    auto device = ctx_.platform->create_device();
    if (!device.ok()) {
      ctx_.emit_error("gpu_init_failed", "media device init failed: " + device.error().to_string());
    } else {
      device_ = std::move(device).value();
      sampler_stop_ = std::make_shared<std::atomic<bool>>(false);
      sampler_ = node::spawn_resource_sampler(ctx_.make_record_sink(), ctx_.session_slot, node::MetricsOrigin::Host,
                                              sampler_stop_, ctx_.metrics_clock);
    }
  }
  // Made with or without a device, since other methods use both pointers without a null check
  // until release_pools().
  pools_ = std::make_shared<PipelinePools>();
  outlet_ = std::make_shared<FrameOutlet>(ctx_.make_record_sink(), ctx_.session_slot, ctx_.metrics_clock);
}

std::optional<protocol::Capabilities> MediaPipelines::probe_host_caps(const StreamParams& params) {
  protocol::Capabilities caps;
  caps.max_bitrate_kbps = 50000;
  // The caps still go out here, with the bitrate as their sole figure and no encoder or monitor
  // listed.
  if (!device_) return caps;
  auto monitors = enumerate_monitors(*ctx_.platform);
  ctx_.shared().set_host_monitors(monitors);
  ctx_.emit(EngineEvent::HostCaps{monitors});
  std::string description;
  {
    auto pool = pools_->encoder.lock();
    // The encoder is moved out while the pool stays locked, so nobody else can take or fill the
    // slot during the probe. It is put back below for a pipeline to reuse; if creation fails, the
    // slot stays empty. A pooled encoder is described as it is, and params matter only when a new
    // one is made.
    std::unique_ptr<VideoEncoder> encoder = std::move(*pool);
    if (!encoder) {
      const PictureSize screen = monitor_size(*ctx_.platform, selected_monitor_.value_or("primary"));
      auto created = ctx_.platform->create_encoder(*device_, encoder_config_for(params, screen));
      if (!created.ok()) {
        ctx_.emit_error("host_caps_failed", "encoder probe failed: " + created.error().message);
        return std::nullopt;
      }
      encoder = std::move(created).value();
    }
    description = encoder->describe();
    *pool = std::move(encoder);
  }
  ctx_.diag->set_encoder(description, kEncoderKindText);
  ctx_.shared().set_encoder(description);
  // These limits are fixed values, not figures read from the encoder that was just probed.
  caps.encoders.push_back(
      protocol::EncoderCapabilities{protocol::EncoderKind::Software, protocol::VideoCodec::H264, 2560, 1440, 60});
  for (const auto& m : monitors) caps.monitors.push_back(protocol::MonitorInfo{m.monitor_id, m.width_px, m.height_px, m.is_primary});
  caps.features.bits = protocol::FeatureFlags::kStandard;
  return caps;
}

bool MediaPipelines::select_monitor(const std::string& id, bool keyframe) {
  // Kept even when nothing runs, because spawn_host() reads it for the next pipeline.
  selected_monitor_ = id;
  // A waiting standby must follow too, or it would take over on the monitor chosen before. It
  // doesn't affect the result, which speaks for the running pipeline alone.
  if (standby_) standby_->control->set_want_monitor(id);
  if (!host_) return false;
  host_->control->set_want_monitor(id);
  if (keyframe) host_->control->keyframe_flag.store(true);
  return true;
}

// Dereferences device_, so a device must exist. The sink factory holds a reference to the context,
// which therefore has to outlive the pipeline's threads.
std::unique_ptr<HostPipeline> MediaPipelines::spawn_host(const StreamParams& params, bool standby) {
  return spawn_capture_threads(HostPipelineInputs{.platform = ctx_.platform,
                                                  .device = *device_,
                                                  .pools = pools_,
                                                  .params = params,
                                                  .monitor_id = selected_monitor_.value_or("primary"),
                                                  .make_sink = [&ctx = ctx_] { return ctx.make_record_sink(); },
                                                  .session = ctx_.session_slot,
                                                  .clock = ctx_.metrics_clock,
                                                  .standby = standby,
                                                  .outlet = outlet_});
}

// Expects no running pipeline: stop_host() is the step that detaches the outlet and files the old
// stats, and a plain assignment to host_ does neither.
void MediaPipelines::start_host(const StreamParams& params) {
  host_ = spawn_host(params, false);
  host_params_ = params;
  outlet_->attach(ctx_.node->video_outlet());
  // The outlet gets a raw pointer to this pipeline's queue, so it must be pointed elsewhere before
  // the pipeline is destroyed, as take_over() and stop_host() do.
  outlet_->run(host_->encode_to_send.get(), [this](node::OutgoingVideoFrame f) { return send_video(std::move(f)); });
  ctx_.shared().set_active_monitor(resolve_monitor(*ctx_.platform, selected_monitor_.value_or("primary")));
  refresh_encoder();
}

std::optional<std::string> MediaPipelines::captured_monitor() {
  return host_ ? host_->control->settled_monitor() : std::nullopt;
}

bool MediaPipelines::streams(const StreamParams& params) const {
  // With a standby waiting, host_params_ describes a stream about to be replaced, so a match with
  // it would mean nothing.
  if (!host_ || standby_) return false;
  const StreamParams& p = host_params_;
  return p.fps == params.fps && p.bitrate_kbps == params.bitrate_kbps && p.width == params.width &&
         p.height == params.height && p.preset == params.preset;
}

void MediaPipelines::prepare_host(const StreamParams& params) {
  // A replaced standby leaves no trace in the counters: its stats are not added to ended_host_.
  if (standby_) standby_->stop_and_join();
  standby_ = spawn_host(params, true);
  standby_params_ = params;
  // The time limit in take_over() starts afresh with each new standby, so a quick series of
  // changes keeps the old stream running longer.
  standby_since_ = ctx_.now();
}

bool MediaPipelines::take_over() {
  // A standby that cannot get its first frame out (a capture that keeps failing) takes over all the
  // same, as a pipeline started the usual way would.
  constexpr auto kStandbyLimit = std::chrono::seconds(2);
  // With no first frame after 1.5 s the old pipeline carries on; from 2 s the standby takes over
  // regardless.
  if (!standby_ || (!standby_->first_frame_ready() && ctx_.now() - standby_since_ < kStandbyLimit)) return false;
  // Clears the slot first, so that a pipeline still held there is joined and its pooled parts
  // dropped before the next one moves in.
  join_retired();
  retired_ = std::move(host_);
  host_ = std::move(standby_);
  host_params_ = standby_params_;
  // The new stream's first frames leave now, and every later one from its encode thread; the old
  // pipeline sends nothing more.
  outlet_->run(host_->encode_to_send.get(), [this](node::OutgoingVideoFrame f) { return send_video(std::move(f)); });
  // Set after the outlet has moved to the new queue, so the standby isn't released while the
  // outlet still serves the old one.
  host_->control->go.store(true);
  if (retired_) {
    // From here host_ no longer covers these stats, so they move to the ended list at once. The
    // object is shared, so whatever the old threads still count while stopping is included.
    ended_host_.push_back(retired_->stats);
    // Only signalled here, as joining would block this turn before its remaining work;
    // forward_host_video() joins at its end.
    retired_->signal_stop();
  }
  refresh_encoder();
  return true;
}

void MediaPipelines::join_retired() {
  if (!retired_) return;
  retired_->stop_and_join();
  retired_.reset();
  // The encoder it put back is the old stream's (the next pipeline makes its own), and its capturer
  // would only sit beside the running one's.
  pools_->encoder.lock()->reset();
  auto capture = pools_->capture.lock();
  if (*capture) (*capture)->release();
  capture->reset();
}

// With A (1920x1080, primary) and B (2560x1440) listed, shown B gives 2560x1440, while a shown id
// missing from the list falls back to A. If several are marked primary, the first counts.
PictureSize MediaPipelines::viewed_screen() const {
  const std::vector<MonitorEntry> monitors = ctx_.shared().peer_monitors();
  const std::optional<std::string> shown = ctx_.shared().active_monitor();
  const MonitorEntry* primary = nullptr;
  for (const MonitorEntry& m : monitors) {
    if (shown && m.monitor_id == *shown) return {m.width_px, m.height_px};
    if (m.is_primary && primary == nullptr) primary = &m;
  }
  return primary ? PictureSize{primary->width_px, primary->height_px} : PictureSize{};
}

void MediaPipelines::name_viewed_host(const std::string& code, const std::string& name) {
  connect_name_ = {code, name};
}

std::string MediaPipelines::viewer_host_name() const {
  const std::optional<std::string> peer = ctx_.shared().peer();
  if (!peer) return "session";
  // The stored name may stem from an earlier connect, so it is used only when its code matches the
  // current peer.
  if (*peer == connect_name_.first && !connect_name_.second.empty()) return connect_name_.second;
  return *peer;
}

// Needs a device. The title is built once here, so the peer and the name from its connect must be
// known beforehand.
void MediaPipelines::start_controller() {
  auto& shared = ctx_.shared();
  controller_ = spawn_decode_thread(ControllerPipelineInputs{
      .platform = ctx_.platform,
      .device = *device_,
      .pools = pools_,
      .make_sink = [&ctx = ctx_] { return ctx.make_record_sink(); },
      .session = ctx_.session_slot,
      .clock = ctx_.metrics_clock,
      .title = ctx_.config.viewer_title + " \xE2\x80\x94 " + viewer_host_name(),
      .one_to_one = shared.viewer_scale() == "one_to_one",
      .records = ctx_.ends.records});
  ctx_.observer.set_cursor_slot(controller_->cursor_slot);
  // An interruption seen in an earlier session must not look like a link coming back to this
  // pipeline.
  link_was_interrupted_ = false;
  // Received frames go to the decoder from the transport's thread as they arrive, without a turn of
  // this thread; a transport that cannot hand them on leaves them for forward_controller_video().
  // A key frame request that a loss makes due waits for this thread's next turn (2 ms at most).
  const ControllerLinks links = *controller_;
  ctx_.node->set_video_inlet([links, clock = ctx_.clock, start = ctx_.start](node::ReceivedVideoFrame frame) {
    const base::Instant arrived = frame.received_at.value_or(clock());
    // The guard keeps an arrival before the start from becoming a huge unsigned number: it counts
    // as 0. An arrival 5 ms after the start gives 5000000.
    const std::uint64_t recv_ns = arrived > start
        ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - start).count())
        : 0;
    take_received(links, std::move(frame), recv_ns, clock);
  });
}

void MediaPipelines::stop_host() {
  if (standby_) {
    standby_->stop_and_join();
    standby_.reset();
  }
  // Comes before the running pipeline is stopped, because it empties the pools and would otherwise
  // throw away what that pipeline puts back.
  join_retired();
  if (!host_) return;
  std::unique_ptr<HostPipeline> p = std::move(host_);
  // Detaches the outlet from the queue before the pipeline that owns it goes away.
  outlet_->run(nullptr, {});
  ended_host_.push_back(p->stats);
  p->stop_and_join();
}

void MediaPipelines::stop_controller() {
  if (!controller_) return;
  std::unique_ptr<ControllerPipeline> p = std::move(controller_);
  // Inlet and cursor slot are unhooked before the join, so new input is no longer directed at a
  // pipeline that is shutting down.
  ctx_.node->set_video_inlet({});
  ctx_.observer.set_cursor_slot(nullptr);
  ended_controller_.push_back(p->stats);
  p->stop_and_join();
}

void MediaPipelines::refresh_encoder() {
  if (!host_) return;
  // The count is read before the description. A rebuild between the two reads then shows as a
  // changed count on the next turn and triggers another refresh; the other order could miss it.
  described_rebuilds_ = host_->stats->encoder_rebuilds.load();
  if (auto d = *host_->encoder_description->lock()) {
    ctx_.diag->set_encoder(*d, kEncoderKindText);
    ctx_.shared().set_encoder(*d);
  }
}

void MediaPipelines::forward_host_video() {
  if (!host_) return;
  const SendVideo send = [this](node::OutgoingVideoFrame f) { return send_video(std::move(f)); };
  outlet_->attach(ctx_.node->video_outlet());
  // Runs before take_over(), so frames already queued by the old pipeline leave ahead of the
  // switch. Everything after take_over() works on whichever pipeline host_ then holds.
  outlet_->drain(*host_->encode_to_send, send);
  take_over();
  // The encode thread rebuilt its encoder (pictures of another size, a change it could not make live):
  // the status names the encoder as it is now.
  if (const std::uint64_t rebuilds = host_->stats->encoder_rebuilds.load(); rebuilds != described_rebuilds_) {
    described_rebuilds_ = rebuilds;
    refresh_encoder();
  }
  note_send_wait();
  if (auto cursor = host_->cursor_slot->take()) {
    std::string note;
    auto fitted = fit_cursor(std::move(*cursor), note);
    if (!note.empty()) base::diag(kEngine, note);
    if (fitted) ctx_.send(Channel::Cursor, ControlMessage::Cursor{std::move(*fitted)}).ignore_error();
  }
  // Last, because the join can block this thread; by now the turn's frames and cursor are out.
  join_retired();
}

base::Status MediaPipelines::send_video(node::OutgoingVideoFrame frame) {
  return ctx_.node->send_video(std::move(frame));
}

// Needs a running pipeline. A transport that reports no backlog counts as no wait, so it never
// holds the encode thread back.
void MediaPipelines::note_send_wait() {
  const std::optional<node::SendBacklog> backlog = ctx_.node->send_backlog();
  host_->control->send_wait_us.store(backlog ? send_wait_us(*backlog) : 0);
}

void MediaPipelines::forward_controller_video() {
  if (!controller_) return;
  ControllerPipeline& p = *controller_;
  while (auto frame = ctx_.node->poll_video()) {
    const std::uint64_t recv_ns = frame->received_at ? ctx_.ns_since_start(*frame->received_at) : ctx_.now_ns();
    take_received(p, std::move(*frame), recv_ns, ctx_.clock);
  }
  const bool interrupted = ctx_.shared().link_interrupted();
  // The number is settled under the intake lock and the sending happens after its release, so the
  // transport's thread isn't kept waiting by sends.
  std::uint32_t requests = 0;
  {
    auto intake = p.intake->lock();
    // Both branches act on a change of the link state, so each interruption is reported once and
    // not on every turn. Liveness is locked inside the intake lock here; code needing both must
    // keep that order to avoid a deadlock.
    if (interrupted && !link_was_interrupted_) {
      p.liveness->lock()->on_behind(intake->pushed, behind_since_silence_ns(ctx_.now_ns(), ctx_.observer.link_silence()));
    }
    if (!interrupted && link_was_interrupted_) intake->recovery.on_link_back(ctx_.now());
    link_was_interrupted_ = interrupted;
    // A loss the decoder found at the last key frame passed on or after it still wants one; before it,
    // that key frame repairs it.
    if (const std::uint64_t lost = p.decoder_lost_at->exchange(0); lost != 0 && lost >= intake->last_keyframe_place) {
      intake->recovery.on_decoder_lost();
    }
    if (intake->recovery.poll_request(ctx_.now())) requests = intake->recovery.request_copies();
  }
  if (requests == 0) return;
  // Counts one request however many copies are sent.
  p.stats->keyframe_requests.fetch_add(1);
  for (std::uint32_t i = 0; i < requests; ++i) {
    ctx_.send(Channel::Control, ControlMessage::KeyframeRequest{}).ignore_error();
  }
}

// Overwrites the fields rather than adding to them, so repeated calls on the same object are
// harmless.
void MediaPipelines::add_counters(EngineCounters& c) const {
  const HostStats* host = host_ ? host_->stats.get() : nullptr;
  const ControllerStats* ctl = controller_ ? controller_->stats.get() : nullptr;
  c.frames_captured = sum_of(ended_host_, host, &HostStats::frames_captured);
  c.frames_encoded = sum_of(ended_host_, host, &HostStats::frames_encoded);
  c.frames_presented = sum_of(ended_controller_, ctl, &ControllerStats::frames_presented);
  c.keyframes = sum_of(ended_host_, host, &HostStats::keyframes);
  c.monitor_switches = sum_of(ended_host_, host, &HostStats::monitor_switches);
}

ViewerStatus MediaPipelines::viewer_status() const {
  ViewerStatus v;
  if (!controller_) return v;
  ViewerShared& shared = *controller_->viewer;
  const auto [cw, ch] = shared.client_size();
  const auto [sw, sh] = shared.swapchain_size();
  // Sizes below 1 become 0, since a negative value cast to unsigned would turn into a huge one.
  v.client_w = cw < 1 ? 0 : static_cast<std::uint32_t>(cw);
  v.client_h = ch < 1 ? 0 : static_cast<std::uint32_t>(ch);
  v.swapchain_w = sw < 1 ? 0 : static_cast<std::uint32_t>(sw);
  v.swapchain_h = sh < 1 ? 0 : static_cast<std::uint32_t>(sh);
  v.hwnd = controller_->viewer_hwnd->load();
  v.fullscreen = shared.fullscreen();
  v.focused = shared.focused();
  v.created = true;
  // The marker value means no age is known, and the field then stays unset.
  if (const std::uint64_t age = controller_->stats->picture_age_ms.load(); age != ControllerStats::kNoPictureAge) {
    v.picture_age_ms = age;
  }
  // A stalled picture grows older from the moment it fell behind the host's screen.
  v.picture_stalled_ms = controller_->liveness->lock()->stalled_ms(ctx_.now_ns());
  if (v.picture_stalled_ms && v.picture_age_ms) v.picture_age_ms = stalled_age_ms(*v.picture_age_ms, *v.picture_stalled_ms);
  return v;
}

void MediaPipelines::signal_sampler_stop() {
  // Null when no sampler was started.
  if (sampler_stop_) sampler_stop_->store(true);
}

void MediaPipelines::join_sampler() {
  // Waits for the sampler to end, so signal_sampler_stop() has to come first.
  if (sampler_.joinable()) sampler_.join();
}

}  // namespace engine
