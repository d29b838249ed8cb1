// QualityControl: the preset, the override for the next rebuild and automatic quality.
#include "quality_control.hpp"

#include "base/log.hpp"

namespace engine {

namespace {

StreamParams preset_stream(QualityPreset preset) {
  const QualityParams p = quality_params(preset);
  return StreamParams{p.fps, p.bitrate_kbps, p.width_px, p.height_px, preset};
}

}  // namespace

StreamParams QualityControl::stream_params() const {
  // The override hides the stored preset for as long as it is set, and a later request replaces it
  // rather than clearing it.
  if (override_) {
    const auto& p = override_->params;
    return StreamParams{p.fps, p.bitrate_kbps, p.width_px, p.height_px, override_->preset};
  }
  return preset_stream(ctx_.ends.records->shared.quality_preset());
}

void QualityControl::request_rebuild(QualityPreset preset, const QualityParams& params) {
  // Set before the lifecycle takes the request, so stream_params() answers with the new values at
  // once; handle_rebuild() later stores what was taken.
  override_ = Override{preset, params};
  // The lifecycle step counts the rebuild when it takes this request.
  auto p = ctx_.pending->lock();
  // Parameters and preset are written under one lock, so that whoever takes the request cannot
  // pair one request's parameters with another's preset.
  p->quality_params = params;
  p->quality = preset;
}

std::optional<StreamParams> QualityControl::handle_set_quality(QualityPreset preset) {
  auto& shared = ctx_.shared();
  const QualityPreset before = shared.quality_preset();
  // The old preset is read before this store, since the repeated-auto test below needs it. The
  // store also comes before the send, so a failed send still leaves the new choice for ask_host()
  // to read.
  shared.set_quality(preset);
  if (ctx_.controller_is(node::ControllerStateKind::Connected)) {
    auto r = ctx_.send(Channel::Control, ControlMessage::SetQuality{preset});
    if (!r.ok()) {
      ctx_.emit_error("send_failed", "quality change failed: " + r.error().message);
      return std::nullopt;
    }
    ctx_.emit(EngineEvent::Info{"quality preset set to " + preset_name(preset)});
    // The host rebuilds its pipeline with the preset's parameters (auto starts from them too).
    return preset_stream(preset);
  }
  // Only a repeated auto is dropped here, which spares a running automatic stream a rebuild from
  // the preset's starting values; repeating another preset does request one.
  if (preset == QualityPreset::Auto && before == QualityPreset::Auto) {
    ctx_.emit(EngineEvent::Info{"host quality preset already auto (congestion-controlled)"});
    return std::nullopt;
  }
  request_rebuild(preset, quality_params(preset));
  ctx_.emit(EngineEvent::Info{"host quality preset set to " + preset_name(preset) +
                              " (applies at next pipeline rebuild)"});
  return std::nullopt;
}

void QualityControl::ask_host() {
  const QualityPreset preset = ctx_.ends.records->shared.quality_preset();
  if (auto r = ctx_.send(Channel::Control, ControlMessage::SetQuality{preset}); !r.ok()) {
    base::diag(kEngine, "session quality: " + r.error().message);
  }
}

void QualityControl::handle_rebuild(QualityPreset preset, const QualityParams& params) {
  override_ = Override{preset, params};
  ctx_.diag->add_encoder_rebuild();
}

void QualityControl::handle_link_stats(const node::TransportStats& s, HostPipeline* host) {
  const bool connected = ctx_.host_is(node::HostStateKind::Connected);
  if (ctx_.ends.records->shared.quality_preset() != QualityPreset::Auto || !connected) {
    // Leaving auto or the session discards the controller, so the next automatic session starts
    // from fresh settings. The step-down latch is not reset with it.
    congestion_.reset();
    return;
  }
  // Without a pipeline the controller keeps its state and is simply not fed.
  if (host == nullptr) return;
  if (!congestion_) {
    node::CongestionSettings settings;
    // Below the estimator's floor (300 kbit/s, of which the target takes 0.9): a higher minimum
    // had the encoder make more than the link's estimate at the floor.
    settings.min_bps = 250'000;
    settings.max_bps = 12'000'000;
    // Widened to 64 bits before the multiplication; an override of 6000 kbps starts at 6'000'000
    // bit/s, the same as the default.
    settings.initial_bps = override_ ? std::uint64_t{override_->params.bitrate_kbps} * 1000 : 6'000'000;
    congestion_.emplace(settings);
    ctx_.emit(EngineEvent::Info{"auto quality: congestion controller active (STUN path estimate)"});
  }
  node::CongestionInput input;
  input.estimate_bps = s.available_bandwidth_bps;
  input.remote_loss_percent = s.remote_loss_percent;
  input.remote_rtt_ms = s.remote_rtt_ms;
  input.rtt_ms = s.rtt_ms;
  input.now_ms = ctx_.now_ms();
  const node::CongestionDecision d = node::congestion_update(*congestion_, input);
  if (d.bitrate_bps || d.fps_cap) {
    const std::string cap = d.fps_cap ? "Some(" + std::to_string(*d.fps_cap) + ")" : "None";
    ctx_.emit(EngineEvent::Info{"auto quality: " + d.note + " (target " +
                                std::to_string(congestion_->target_bps() / 1000) + " kbps, fps cap " + cap + ")"});
  }
  // Bitrate and frame rate are left in separate locked slots of the host's control, each written
  // only when the decision carries it, so a change to one leaves the other alone. A newer bitrate
  // overwrites the one in the slot.
  if (d.bitrate_bps) {
    media::EncoderReconfigure r;
    // Capped at the 32-bit maximum, because a plain narrowing would wrap a larger target to a
    // small one.
    r.bitrate_bps = static_cast<std::uint32_t>(std::min<std::uint64_t>(*d.bitrate_bps, 0xFFFFFFFFull));
    *host->control->want_params.lock() = r;
  }
  if (d.fps_cap) *host->control->want_fps.lock() = *d.fps_cap;
  // The latch is never cleared, so this object steps down at most once. The preset stays auto, so
  // the controller goes on tuning after the rebuild. As a box for fit_picture(), 1280x720 turns a
  // 1280x800 screen into 1152x720.
  if (d.step_down && !step_down_done_) {
    step_down_done_ = true;
    ctx_.emit(EngineEvent::Info{"auto quality: sustained starvation - stepping resolution down (one rebuild)"});
    request_rebuild(QualityPreset::Auto, QualityParams{60, 6000, 1280, 720});
  }
}

}  // namespace engine
