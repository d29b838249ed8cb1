// Thread "engine": start-up, the turn, command handling, transports, the input pump and shutdown.
#include "engine_loop.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/thread.hpp"
#include "base/utf16.hpp"
#include "blackhole_candidates.hpp"
#include "channel_limit.hpp"
#include "node_runtime/resource_sampler.hpp"

namespace engine {

using namespace std::chrono_literals;
using protocol::ControlMessage;
using Channel = node::ChannelKind;
using node::MachineRole;

namespace {

const char* const kEngine = "[engine] ";
constexpr std::size_t kCommandsPerTurn = 32;
constexpr std::size_t kAgentActionLimit = 512;
constexpr std::size_t kTextPieceUnits = 1024;
// The wait before retrying a failed transport build, doubled after each further failure up to the last.
constexpr base::Duration kFirstBuildRetry = std::chrono::milliseconds(250);
constexpr base::Duration kLastBuildRetry = std::chrono::seconds(8);

class LoopSessionClock final : public node::SessionClock {
 public:
  LoopSessionClock(LoopClock now, base::Instant start) : now_(std::move(now)), start_(start) {}
  std::uint64_t now_ms() const override {
    const auto d = now_() - start_;
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

 private:
  LoopClock now_;
  base::Instant start_;
};

std::uint64_t ns_between(base::Instant from, base::Instant to) {
  const auto d = to - from;
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Closes the engine's ends however the loop ends, so that the handle's sends fail with "engine
// stopped" and the event reader sees the end.
struct EndsCloser {
  EngineEnds ends;
  ~EndsCloser() {
    ends.commands->close_receiver();
    ends.events->close_sender();
  }
};

}  // namespace

// ---- free helpers ----

std::string new_session_secret() { return base::to_hex(base::random_bytes(32)); }

std::vector<ChannelInput> agent_input_events(const std::vector<AgentInputAction>& actions, std::uint64_t& fast,
                                             std::uint64_t& reliable) {
  using protocol::InputEvent;
  std::vector<ChannelInput> out;
  const std::size_t first = actions.size() > kAgentActionLimit ? actions.size() - kAgentActionLimit : 0;
  for (std::size_t i = first; i < actions.size(); ++i) {
    std::visit(
        [&](const auto& a) {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, AgentInputAction::MouseMove>) {
            out.emplace_back(Channel::InputFast, InputEvent::MouseMove{++fast, a.x, a.y});
          } else if constexpr (std::is_same_v<T, AgentInputAction::MouseButton>) {
            out.emplace_back(Channel::InputReliable, InputEvent::MouseButton{++reliable, a.button, a.state});
          } else if constexpr (std::is_same_v<T, AgentInputAction::Wheel>) {
            out.emplace_back(Channel::InputReliable, InputEvent::Wheel{++reliable, a.delta_v, a.delta_h});
          } else if constexpr (std::is_same_v<T, AgentInputAction::Key>) {
            out.emplace_back(Channel::InputReliable, InputEvent::Key{++reliable, a.scan_code, a.extended, a.state});
          } else {
            // The host refuses text events over 1024 units; a piece never ends between the two halves
            // of a surrogate pair, which would turn the character into two replacement characters.
            const std::u16string units = base::utf16_from_string(a.text);
            for (std::size_t at = 0; at < units.size();) {
              std::size_t n = std::min(kTextPieceUnits, units.size() - at);
              const char16_t last = units[at + n - 1];
              if (n > 1 && at + n < units.size() && last >= 0xD800 && last <= 0xDBFF) --n;
              out.emplace_back(Channel::InputReliable,
                               InputEvent::Text{++reliable, base::string_from_utf16(std::u16string_view(units).substr(at, n))});
              at += n;
            }
          }
        },
        actions[i].value);
  }
  return out;
}

// ---- start-up ----

EngineLoop::EngineLoop(EngineEnds ends, EngineConfig config, LoopClock now)
    : ends_(std::move(ends)),
      config_(std::move(config)),
      platform_(config_.platform ? config_.platform : make_linux_platform()),
      now_(std::move(now)),
      start_(config_.clock_start.value_or(now_())),
      pending_(std::make_shared<base::Guarded<PendingChanges>>("observer flags")),
      observer_(ends_.events, pending_, ends_.records) {
  const std::string device_id = config_.device_id;
  session_clock_ = std::make_shared<LoopSessionClock>(now_, start_);
  metrics_clock_ = std::make_shared<const node::MetricsClock>(
      std::function<std::uint64_t()>([now = now_, start = start_] { return ns_between(start, now()); }));
  session_slot_ = std::make_shared<node::SessionSlot>(device_id + "-pre-session");
  diag_ = std::make_shared<DiagCollector>(now_);
  if (config_.metrics_dir) {
    auto report = node::open_jsonl_report(*config_.metrics_dir, "m4-app-" + device_id);
    if (!report.ok()) base::broken_invariant("metrics report");
    report_.emplace(std::move(report).value());
  }
  engine_sink_ = make_record_sink();
  if (!config_.signaling) base::broken_invariant("engine config has no signaling client");
  node_ = std::make_unique<node::SessionNode>(device_id, config_.session_timings, session_clock_,
                                              std::move(config_.signaling));
  if (config_.media_enabled) {
    auto device = platform_->create_device();
    if (!device.ok()) {
      emit_error("gpu_init_failed", "media device init failed: " + device.error().to_string());
    } else {
      device_ = std::move(device).value();
      sampler_stop_ = std::make_shared<std::atomic<bool>>(false);
      sampler_ = node::spawn_resource_sampler(make_record_sink(), session_slot_, node::MetricsOrigin::Host,
                                              sampler_stop_, metrics_clock_);
    }
  }
  pools_ = std::make_shared<PipelinePools>();
  last_link_ = last_diag_ = last_status_ = start_;
}

EngineLoop::~EngineLoop() {
  if (stopped_) return;
  // Reached without Shutdown only when a broken invariant stopped the loop: release what can be
  // released, and never throw out of the unwinding.
  try {
    shutdown();
  } catch (const std::exception& e) {
    base::diag(kEngine, std::string("shutdown after a stop: ") + e.what());
  }
}

std::unique_ptr<node::RecordSink> EngineLoop::make_record_sink() {
  std::unique_ptr<node::RecordSink> inner;
  if (report_) {
    inner = std::make_unique<node::JsonlSink>(*report_);
  } else {
    inner = std::make_unique<node::NullSink>();
  }
  return std::make_unique<DiagSink>(std::move(inner), diag_);
}

std::uint64_t EngineLoop::now_ns() const { return ns_between(start_, now_()); }

bool EngineLoop::host_in_session() const { return node::in_session(node_->host_state().kind); }
bool EngineLoop::controller_in_session() const { return node::in_session(node_->controller_state().kind); }

base::Status EngineLoop::send(Channel channel, ControlMessage message) {
  // A message the channel cannot take would end the session; refuse it here instead.
  if (auto size = check_channel_size(message); !size.ok()) {
    base::diag(kEngine, protocol::to_string(message.kind()) + " not sent: " + size.error().message);
    return size;
  }
  return node_->send_control(channel, message);
}

// ---- the turn ----

bool EngineLoop::turn() {
  if (stopped_) return false;
  for (std::size_t i = 0; i < kCommandsPerTurn; ++i) {
    std::optional<EngineCommand> command = ends_.commands->try_recv();
    if (!command) break;
    if (command->kind() == EngineCommandKind::Shutdown) {
      shutdown();
      return false;
    }
    handle_command(*command);
  }
  observer_.set_session_side(node_->has_transport() ? std::optional(transport_role_) : std::nullopt);
  node_->poll_timers(observer_);
  node_->pump_transport(observer_);
  ends_.records->shared.set_session_id(node_->session_id());
  lifecycle();
  forward_media();
  const base::Instant now = now_();
  if (node_->has_transport() && now - last_link_ >= 1s) {
    last_link_ = now;
    link_statistics();
  }
  if (now - last_diag_ >= 1s) {
    last_diag_ = now;
    diagnostics();
  }
  if (now - last_status_ >= 200ms) {
    last_status_ = now;
    publish_status();
  }
  return true;
}

void EngineLoop::run() {
  while (turn()) rest();
}

// rest(): the pause between turns, cut short by an encoded frame so that it leaves at once, and on
// the controller by a received frame or event, so that a picture goes to the decoder at once instead
// of waiting a millisecond on average for the next turn.
void EngineLoop::rest() {
  constexpr auto kPause = 2ms;
  if (host_pipeline_) {
    host_pipeline_->encode_to_send->wait_nonempty(kPause);
  } else {
    wakeup_->wait_for(kPause);
  }
}

// ---- commands ----

protocol::Capabilities EngineLoop::controller_caps() const {
  protocol::Capabilities caps;
  caps.max_bitrate_kbps = 50000;
  caps.features.bits = protocol::FeatureFlags::kStandard | (config_.mcp_mode ? protocol::FeatureFlags::kAiSession : 0) |
                       (config_.pairing_proofs ? protocol::FeatureFlags::kPairingProof : 0);
  return caps;
}

void EngineLoop::handle_command(EngineCommand& command) {
  auto& shared = ends_.records->shared;
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, EngineCommand::HostStart>) {
          host_start();
        } else if constexpr (std::is_same_v<T, EngineCommand::HostStop>) {
          host_enabled_ = false;
          host_reregister_at_.reset();
          say_goodbye_as_host();
          node_->stop_host(observer_);
        } else if constexpr (std::is_same_v<T, EngineCommand::ControllerStart>) {
          if (host_in_session()) {
            emit_error("role_conflict", "Finish the active sharing session before controlling another machine.");
            return;
          }
          controller_enabled_ = true;
          node_->start_controller(observer_, controller_caps());
        } else if constexpr (std::is_same_v<T, EngineCommand::ControllerStop>) {
          controller_enabled_ = false;
          controller_reregister_at_.reset();
          emit(EngineEvent::Info{"controller role will not re-register after the next session end"});
        } else if constexpr (std::is_same_v<T, EngineCommand::Connect>) {
          connect(c.code, c.name);
        } else if constexpr (std::is_same_v<T, EngineCommand::CancelConnect>) {
          if (controller_is(node::ControllerStateKind::Connected)) {
            node_->controller_disconnect(observer_);
          } else {
            node_->cancel_connect(observer_);
          }
        } else if constexpr (std::is_same_v<T, EngineCommand::Disconnect>) {
          if (controller_is(node::ControllerStateKind::Connected)) {
            send(Channel::Control, ControlMessage::Goodbye{protocol::ControlDisconnectReason::User}).ignore_error();
            node_->controller_disconnect(observer_);
          } else {
            node_->cancel_connect(observer_);
          }
        } else if constexpr (std::is_same_v<T, EngineCommand::ConsentAccept>) {
          consent_accept(c.unattended);
        } else if constexpr (std::is_same_v<T, EngineCommand::ConsentReject>) {
          node_->reject_consent(observer_);
        } else if constexpr (std::is_same_v<T, EngineCommand::SetQuality>) {
          set_quality(c.preset);
        } else if constexpr (std::is_same_v<T, EngineCommand::SelectMonitor>) {
          select_monitor(c.monitor_id);
        } else if constexpr (std::is_same_v<T, EngineCommand::ViewerSetScale>) {
          if (controller_pipeline_) controller_pipeline_->viewer->set_scale(c.one_to_one);
          shared.set_viewer_scale(c.one_to_one ? "one_to_one" : "fit");
        } else if constexpr (std::is_same_v<T, EngineCommand::ViewerToggleFullscreen>) {
          if (controller_pipeline_) controller_pipeline_->viewer->request_fullscreen_toggle();
        } else if constexpr (std::is_same_v<T, EngineCommand::AgentInput>) {
          agent_input(c.actions);
        } else if constexpr (std::is_same_v<T, EngineCommand::ChatSend>) {
          protocol::ChatMessage chat;
          // The peer knows a line by its id and time: lines sent within one millisecond get ids
          // one apart, so that none of them is taken for a repeat of another.
          chat.id = std::max(now_ms(), last_chat_id_ + 1);
          last_chat_id_ = chat.id;
          chat.ts_ms = now_ms();
          chat.sender = c.agent ? protocol::ChatSender::Agent : protocol::ChatSender::User;
          chat.body = c.text;
          if (auto r = send(Channel::Chat, ControlMessage::Chat{std::move(chat)}); !r.ok()) {
            base::diag(kEngine, "chat send: " + r.error().message);
          }
        } else if constexpr (std::is_same_v<T, EngineCommand::Pairing>) {
          if (auto r = send(Channel::Control, ControlMessage::PairingOffer{c.text}); !r.ok()) {
            base::diag(kEngine, "pair offer send: " + r.error().message);
          }
        } else if constexpr (std::is_same_v<T, EngineCommand::Shutdown>) {
          // handled by turn()
        } else if constexpr (std::is_same_v<T, EngineCommand::PairingProof>) {
          // A proof belongs to the session it was made for.
          if (!controller_in_session() || node_->session_id() != c.session_id) return;
          if (auto r = send(Channel::Control, ControlMessage::PairingProof{c.proof}); !r.ok()) {
            base::diag(kEngine, "pairing proof send: " + r.error().message);
          }
        } else if constexpr (std::is_same_v<T, EngineCommand::PairingVerdict>) {
          if (unattended_ && unattended_->checking && unattended_->session_id == c.session_id) {
            unattended_->verdict = c.proven;
          }
        }
      },
      command.value);
}

void EngineLoop::host_start() {
  if (controller_in_session()) {
    emit_error("role_conflict", "Finish the active control session before sharing this machine.");
    return;
  }
  protocol::Capabilities caps;
  caps.max_bitrate_kbps = 50000;
  if (device_) {
    auto monitors = enumerate_monitors(*platform_);
    ends_.records->shared.set_host_monitors(monitors);
    emit(EngineEvent::HostCaps{monitors});
    std::string description;
    {
      auto pool = pools_->encoder.lock();
      std::unique_ptr<VideoEncoder> encoder = std::move(*pool);
      if (!encoder) {
        auto created = platform_->create_encoder(*device_, encoder_config_for(stream_params()));
        if (!created.ok()) {
          emit_error("host_caps_failed", "encoder probe failed: " + created.error().message);
          return;
        }
        encoder = std::move(created).value();
      }
      description = encoder->describe();
      *pool = std::move(encoder);
    }
    const std::string kind = encoder_kind_of(description);
    diag_->set_encoder(description, kind);
    ends_.records->shared.set_encoder(description);
    caps.encoders.push_back(protocol::EncoderCapabilities{
        kind == "hardware" ? protocol::EncoderKind::Hardware : protocol::EncoderKind::Software,
        protocol::VideoCodec::H264, 2560, 1440, 60});
    for (const auto& m : monitors) caps.monitors.push_back(protocol::MonitorInfo{m.monitor_id, m.width_px, m.height_px, m.is_primary});
    caps.features.bits = protocol::FeatureFlags::kStandard;
  }
  host_caps_ = caps;
  host_enabled_ = true;
  ensure_transport(MachineRole::Host);
  node_->start_host(observer_, caps);
  ensure_input_pump();
}

void EngineLoop::connect(const std::string& code, const std::string& name) {
  if (!controller_is(node::ControllerStateKind::Online)) {
    emit_error("not_online", "The controller role is not Online; enable it first.");
    return;
  }
  // One transport serves one session: the host's live one is never given up for a new connection.
  if (host_in_session()) {
    emit_error("role_conflict", "Finish the active sharing session before controlling another machine.");
    return;
  }
  ensure_transport(MachineRole::Controller);
  ends_.records->shared.set_peer(code);
  connect_name_ = {code, name};
  observer_.set_peer_unproven(false);  // an unproven host-side peer of an ended session is no concern of this one
  node_->connect(observer_, code);
}

void EngineLoop::consent_accept(bool unattended) {
  if (!ends_.records->shared.pending_consent()) {
    emit_error("no_consent", "No consent prompt is pending.");
    return;
  }
  // Without the user only a controller that proves its pairing is let in; any other waits for them.
  if (unattended && !observer_.prompt_proves_pairing()) {
    base::diag(kEngine, "unattended consent refused: the controller does not prove its pairing");
    return;
  }
  if (controller_in_session()) {
    emit_error("role_conflict", "Finish the active control session before sharing this machine.");
    return;
  }
  // A failed build has reported its own reason; the lifecycle retries it while the session lasts.
  ensure_transport(MachineRole::Host);
  // A new controller numbers its input from 1: what an earlier session's controller sent is no
  // measure for this one.
  if (input_pump_) input_pump_->lock()->reset_sequences();
  node_->accept_consent(observer_, new_session_secret());
  unattended_.reset();
  if (unattended && host_in_session()) unattended_ = UnattendedCheck{node_->host_state().session.session_id};
  observer_.set_peer_unproven(host_media_held());
}

StreamParams EngineLoop::stream_params() const {
  if (quality_override_) {
    const auto& p = quality_override_->params;
    return StreamParams{p.fps, p.bitrate_kbps, p.width_px, p.height_px, quality_override_->preset};
  }
  const QualityPreset preset = ends_.records->shared.quality_preset();
  const QualityParams p = quality_params(preset);
  return StreamParams{p.fps, p.bitrate_kbps, p.width_px, p.height_px, preset};
}

void EngineLoop::set_quality(QualityPreset preset) {
  auto& shared = ends_.records->shared;
  const QualityPreset before = shared.quality_preset();
  shared.set_quality(preset);
  if (controller_is(node::ControllerStateKind::Connected)) {
    if (auto r = send(Channel::Control, ControlMessage::SetQuality{preset}); r.ok()) {
      emit(EngineEvent::Info{"quality preset set to " + preset_name(preset)});
    } else {
      emit_error("send_failed", "quality change failed: " + r.error().message);
    }
    return;
  }
  if (preset == QualityPreset::Auto && before == QualityPreset::Auto) {
    emit(EngineEvent::Info{"host quality preset already auto (congestion-controlled)"});
    return;
  }
  const QualityParams params = quality_params(preset);
  quality_override_ = QualityOverride{preset, params};
  {
    // The lifecycle step counts the rebuild when it takes this request.
    auto p = pending_->lock();
    p->quality_params = params;
    p->quality = preset;
  }
  emit(EngineEvent::Info{"host quality preset set to " + preset_name(preset) + " (applies at next pipeline rebuild)"});
}

void EngineLoop::select_monitor(const std::string& id) {
  if (controller_is(node::ControllerStateKind::Connected)) {
    if (auto r = send(Channel::Control, ControlMessage::SelectMonitor{id}); r.ok()) {
      emit(EngineEvent::Info{"monitor select sent: " + id});
    } else {
      emit_error("send_failed", "monitor select failed: " + r.error().message);
    }
    return;
  }
  selected_monitor_ = id;
  ends_.records->shared.set_active_monitor(id);
  if (host_pipeline_) {
    host_pipeline_->control->set_want_monitor(id);
    host_pipeline_->control->keyframe_flag.store(true);
    set_input_monitor(id);
  }
  emit(EngineEvent::Info{"shared monitor set to " + id});
}

// A host that ends a connected session tells the controller on the direct link as well as through the
// service, so that the controller ends at once even while the service is out of reach.
void EngineLoop::say_goodbye_as_host() {
  if (!host_is(node::HostStateKind::Connected)) return;
  send(Channel::Control, ControlMessage::Goodbye{protocol::ControlDisconnectReason::User}).ignore_error();
}

void EngineLoop::agent_input(const std::vector<AgentInputAction>& actions) {
  if (!controller_pipeline_) return;
  for (auto& [channel, event] : agent_input_events(actions, fast_seq_, reliable_seq_)) {
    if (auto r = send(channel, ControlMessage::Input{std::move(event)}); !r.ok()) {
      base::diag(kEngine, "agent input send: " + r.error().message);
    }
  }
}

void EngineLoop::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  // The status file ends with the state the engine stopped in, not the one of up to 200 ms before
  // (the console program adds its verdict to that file once the engine has stopped).
  publish_status();
  if (controller_is(node::ControllerStateKind::Connected)) {
    send(Channel::InputReliable, ControlMessage::Input{protocol::InputEvent::AllKeysUp{
                                     protocol::AllKeysUpReason::SessionEnding}}).ignore_error();
    send(Channel::Control, ControlMessage::Goodbye{protocol::ControlDisconnectReason::User}).ignore_error();
    // Give the goodbye a moment on the wire before the transport is closed.
    std::this_thread::sleep_for(150ms);
    node_->controller_disconnect(observer_);
  }
  if (host_in_session()) {
    say_goodbye_as_host();
    node_->stop_host(observer_);
  }
  if (sampler_stop_) sampler_stop_->store(true);
  drop_transport_at_.reset();
  node_->drop_transport();
  stop_host_pipeline();
  stop_controller_pipeline();
  release_held_input();
  if (sampler_.joinable()) sampler_.join();
  emit(EngineEvent::Info{"engine stopped"});
  // The node releases the signaling client (joining its actor); the report drains when its last
  // sink goes.
  node_.reset();
  engine_sink_.reset();
  pools_.reset();
  report_.reset();
  // Commands still queued behind Shutdown are not handled; later ones are refused.
  ends_.commands->close_receiver();
  ends_.events->close_sender();
}

// ---- transports and input ----

bool EngineLoop::ensure_transport(MachineRole role, BuildAttempt attempt) {
  drop_ended_transport(true);  // one transport serves one session
  if (node_->has_transport()) {
    if (transport_role_ == role) return true;
    const bool other_busy = role == MachineRole::Host ? controller_in_session() : host_in_session();
    if (other_busy) return false;
    node_->drop_transport();
  }
  const base::Instant now = now_();
  BuildFailures& failures = build_failures_;
  if (attempt == BuildAttempt::Retry && failures.retry_at && now < *failures.retry_at) return false;
  auto built = platform_->create_transport(role);
  if (!built.ok()) {
    const std::string message = "transport build failed: " + built.error().message;
    if (attempt == BuildAttempt::Command || !failures.reported) {
      emit_error("transport_init_failed", message);
      failures.reported = true;
    } else {
      base::diag(kEngine, message + " (retry)");
    }
    failures.backoff = failures.backoff == base::Duration{} ? kFirstBuildRetry
                                                           : std::min<base::Duration>(failures.backoff * 2, kLastBuildRetry);
    failures.retry_at = now + failures.backoff;
    return false;
  }
  failures = BuildFailures{};
  std::unique_ptr<node::SessionTransport> transport = std::move(built).value();
  if (config_.blackhole_candidates) transport = std::make_unique<BlackholeCandidates>(std::move(transport));
  transport->set_waker([wakeup = wakeup_] { wakeup->notify(); });
  node_->attach_transport(std::move(transport));
  transport_role_ = role;
  return true;
}

void EngineLoop::install_recording_pump() {
  input_pump_ = std::make_shared<base::Guarded<InputPump>>("input pump", std::make_unique<RecordingSink>());
  observer_.set_input_pump(input_pump_);
}

void EngineLoop::ensure_input_pump() {
  if (input_pump_) return;
  if (!config_.inject_input) {
    install_recording_pump();
    return;
  }
  media::MonitorRect rect{0, 0, 1920, 1080};
  if (auto primary = find_primary_monitor(*platform_); primary && primary->width_px > 0 && primary->height_px > 0) {
    rect = media::MonitorRect{primary->desktop_left, primary->desktop_top, static_cast<std::int32_t>(primary->width_px),
                              static_cast<std::int32_t>(primary->height_px)};
  }
  auto backend = platform_->open_input_backend();
  if (!backend.ok()) {
    base::diag(kEngine, "InputInjector init failed: " + backend.error().message + "; recording instead");
    install_recording_pump();
    return;
  }
  auto sink = media::InputInjector::create(std::move(backend).value(), rect);
  if (!sink.ok()) {
    base::diag(kEngine, "InputInjector init failed: " + sink.error().to_string() + "; recording instead");
    install_recording_pump();
    return;
  }
  send_sink_ = std::make_shared<base::Guarded<media::InputInjector>>("send sink", std::move(sink).value());
  input_pump_ = std::make_shared<base::Guarded<InputPump>>("input pump", std::make_unique<SendSinkAdapter>(send_sink_));
  observer_.set_input_pump(input_pump_);
}

void EngineLoop::set_input_monitor(const std::string& monitor_id) {
  for (const auto& m : enumerate_monitors(*platform_)) {
    if (m.monitor_id != monitor_id) continue;
    if (m.width_px < 1 || m.height_px < 1 || !send_sink_) return;
    auto r = send_sink_->lock()->set_monitor(media::MonitorRect{m.desktop_left, m.desktop_top,
                                                                static_cast<std::int32_t>(m.width_px),
                                                                static_cast<std::int32_t>(m.height_px)});
    if (!r.ok()) base::diag(kEngine, "set_monitor_rect: " + r.error().to_string());
    return;
  }
}

void EngineLoop::release_held_input() {
  if (input_pump_) input_pump_->lock()->release_all(protocol::AllKeysUpReason::SessionEnding);
}

// ---- start ----

EngineHandle start_engine(EngineConfig config) {
  auto parts = make_engine_handle(config.device_id, config.quality, config.one_to_one);
  parts.handle.engine_thread_ =
      base::spawn_named("engine", [ends = std::move(parts.ends), config = std::move(config)]() mutable {
        EndsCloser closer{ends};
        EngineLoop loop(std::move(ends), std::move(config));
        loop.run();
      });
  return std::move(parts.handle);
}

}  // namespace engine
