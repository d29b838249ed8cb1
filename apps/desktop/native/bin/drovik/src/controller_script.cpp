#include <charconv>
#include <cstdio>
#include <string>

#include "host_file.hpp"
#include "picture_watch.hpp"
#include "scripts.hpp"

namespace drovik {

protocol::QualityPreset quality_preset_of(const std::string& text) {
  if (text == "auto") return protocol::QualityPreset::Auto;
  if (text == "low") return protocol::QualityPreset::Low;
  if (text == "balanced") return protocol::QualityPreset::Balanced;
  return protocol::QualityPreset::High;
}

std::string seconds_text(double seconds) {
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, seconds).ptr;
  std::string text(buf, end);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

base::Result<std::optional<std::string>, Refusal> find_host(RunFrame& f, const std::filesystem::path& host_file) {
  if (auto refused = f.require(engine::EngineCommand::ControllerStart{}, "controller start")) return *refused;
  while (true) {
    if (f.past_deadline()) {
      // One note whatever was missing: this machine online, the host online, or its id.
      f.verdict.final_note = f.with_last_error("host status file missing device id");
      return std::optional<std::string>{};
    }
    f.drain();
    if (f.verdict.online_reached && read_host_state(host_file) == "Online") {
      if (auto id = read_host_device_id(host_file)) return std::optional<std::string>(std::move(*id));
    }
    f.pause();
  }
}

namespace {

std::string hex_handle(std::uint64_t window) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(window));
  return buf;
}

std::uint64_t whole_ms(base::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

const char* tf(bool b) { return b ? "true" : "false"; }

// Two screenshots 1 s apart, then a click and a text as agent input.
void agent_probe(RunFrame& f) {
  Verdict& v = f.verdict;
  auto started = f.clock.now();
  auto first = f.engine.wait_screenshot(8s);
  v.agent_shot_ms = whole_ms(f.clock.now() - started);
  f.clock.sleep(1s);
  started = f.clock.now();
  auto second = f.engine.wait_screenshot(8s);
  v.agent_shot2_ms = whole_ms(f.clock.now() - started);
  const auto& shot = first ? first : second;
  if (!shot) {
    v.agent_shot_ok = false;
  } else {
    const auto& jpeg = shot->jpeg;
    v.agent_shot_ok = jpeg.size() > 100 && shot->width_px > 0 && shot->height_px > 0 && shot->frame_width_px > 0 &&
                      jpeg[0] == 0xFF && jpeg[1] == 0xD8;
    v.agent_shot_bytes = jpeg.size();
    v.agent_shot_dims = std::to_string(shot->width_px) + "x" + std::to_string(shot->height_px) + "@" +
                        std::to_string(shot->frame_width_px) + "x" + std::to_string(shot->frame_height_px);
  }
  using A = engine::AgentInputAction;
  engine::EngineCommand::AgentInput input;
  input.actions = {A::MouseMove{20000, 20000},
                   A::MouseButton{protocol::MouseButton::Left, protocol::ButtonState::Down},
                   A::MouseButton{protocol::MouseButton::Left, protocol::ButtonState::Up}, A::Text{"agent-probe"}};
  // The probe's input is optional: a refusal is recorded, the run goes on.
  v.agent_input_sent = f.engine.send(std::move(input)).ok();
  f.line(std::string("[e2e-ctrl] agent probe: shot_ok=") + tf(v.agent_shot_ok) +
         " bytes=" + std::to_string(v.agent_shot_bytes) + " dims=" + v.agent_shot_dims +
         " tap_ms=" + std::to_string(v.agent_shot_ms) + " steady_tap_ms=" + std::to_string(v.agent_shot2_ms) +
         " input_sent=" + tf(v.agent_input_sent));
}

// Resizes the viewer to a 1600x1000 client area where it stands and checks, 1.5 s later, that the
// back buffers followed. A failed window call abandons the probe.
void resize_probe(RunFrame& f, ViewerProbe& viewer, std::uint64_t window) {
  const auto rect = viewer.window_rect(window);
  if (!rect) return;
  const auto outer = viewer.outer_rect_for_client(window, WindowRect{0, 0, 1600, 1000});
  if (!outer) return;
  if (!viewer.set_window_pos(window, rect->left, rect->top, outer->width(), outer->height())) return;
  f.clock.sleep(1500ms);
  const auto s = f.status();
  const bool followed = s.viewer_swapchain_w == s.viewer_client_w && s.viewer_swapchain_h == s.viewer_client_h &&
                        s.viewer_swapchain_w >= 1500;
  f.verdict.resize_ok = followed;
  f.line("[e2e-ctrl] resize probe: client " + std::to_string(s.viewer_client_w) + "x" +
         std::to_string(s.viewer_client_h) + " swapchain " + std::to_string(s.viewer_swapchain_w) + "x" +
         std::to_string(s.viewer_swapchain_h) + " -> followed=" + tf(followed));
}

}  // namespace

ScriptResult run_controller(RunFrame& f, const ChildArgs& args, ViewerProbe& viewer) {
  Verdict& v = f.verdict;
  auto host = find_host(f, args.host_status_file);
  if (!host.ok()) return std::move(host).error();
  if (!host->has_value()) return Outcome::Fail;
  const std::string host_id = **host;

  f.line("[e2e-ctrl] connecting to " + host_id);
  if (auto refused = f.require(engine::EngineCommand::Connect{host_id}, "connect")) return *refused;
  while (!f.past_deadline() && !v.connected_reached) {
    // An attempt that ended (rejected, timed out, failed) is not waited out until the deadline.
    const auto ends = f.drain();
    if (!v.connected_reached && !ends.empty()) {
      return f.fail_on_end("[e2e-ctrl]", "controller never reached Connected", ends.front());
    }
    f.pause();
  }
  if (!v.connected_reached) {
    v.final_note = "controller never reached Connected";
    return Outcome::Fail;
  }
  f.line("[e2e-ctrl] Connected; streaming");

  if (args.agent_probe) agent_probe(f);

  const std::uint64_t s = args.stream_secs;
  const std::uint64_t third = s / 3;
  const std::uint64_t two_thirds = 2 * (s / 3) + (2 * (s % 3)) / 3;  // floor(2s/3) without overflow
  const base::Instant window_start = f.clock.now();
  bool quality_done = false, monitor_done = false, focus_done = false, resize_done = false, closed = false;
  bool closed_by_us = false;  // the session end that the close asked for has come
  PictureWatch picture;
  while (true) {
    if (f.past_deadline()) {
      v.final_note = "controller timed out";
      return Outcome::Fail;
    }
    // Only the close ends the session as this side's user (cause User); any other end, before or
    // after the close, is a session that dropped.
    for (const auto& end : f.drain()) {
      if (!closed) return f.fail_on_end("[e2e-ctrl]", "controller: session ended before the close", end);
      if (end.cause != "User") {
        return f.fail_on_end("[e2e-ctrl]", "controller: session ended other than by the close", end);
      }
      closed_by_us = true;
    }
    picture.sample(f.clock.now(), f.status().viewer_picture_age_ms);
    v.picture_age_max_ms = picture.max_age_ms();
    v.stale_picture_secs = picture.longest_stale_secs();
    const auto e = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(f.clock.now() - window_start).count());
    if (!quality_done && e >= third) {
      quality_done = true;
      if (auto refused = f.require(engine::EngineCommand::SetQuality{quality_preset_of(args.quality)}, "quality")) {
        return *refused;
      }
      f.line("[e2e-ctrl] quality preset changed to " + args.quality);
    }
    if (!monitor_done && e >= two_thirds) {
      monitor_done = true;
      const auto monitors = f.status().peer_monitors;
      const engine::MonitorEntry* pick = nullptr;
      for (const auto& m : monitors) {
        if (m.is_primary) {
          pick = &m;
          break;
        }
      }
      if (pick == nullptr && !monitors.empty()) pick = &monitors.front();
      if (pick != nullptr) {
        if (auto refused = f.require(engine::EngineCommand::SelectMonitor{pick->monitor_id}, "monitor")) {
          return *refused;
        }
        f.line("[e2e-ctrl] monitor picked");
      } else {
        f.line("[e2e-ctrl] no peer monitors advertised; skipping pick");
      }
    }
    if (!focus_done && e >= 1) {
      focus_done = true;
      if (const auto window = f.status().viewer_hwnd; window != 0) {
        viewer.post_focus_loss(window);  // a failed post changes nothing the script could act on
        f.line("[e2e-ctrl] focus-loss probe posted to viewer " + hex_handle(window));
      }
    }
    if (!resize_done && e >= 3) {
      resize_done = true;
      if (const auto window = f.status().viewer_hwnd; window != 0) resize_probe(f, viewer, window);
    }
    if (!closed && e >= s) {
      closed = true;
      if (const auto window = f.status().viewer_hwnd; window != 0) {
        v.closed_viewer = true;
        viewer.post_close(window);  // the state check below tells whether the close took effect
        f.line("[e2e-ctrl] viewer window closed by script (F50 path)");
      } else {
        if (auto refused = f.require(engine::EngineCommand::Disconnect{}, "disconnect")) return *refused;
        f.line("[e2e-ctrl] disconnect sent (no viewer hwnd)");
      }
    }
    if (closed_by_us) {
      const auto st = f.status();
      if (st.controller_state == "Disconnected") {
        f.line("[e2e-ctrl] Disconnected; presented=" + std::to_string(st.counters.frames_presented) +
               " all_keys_up_sent=" + std::to_string(st.counters.input_all_keys_up_sent));
        const std::string counts = "(presented=" + std::to_string(st.counters.frames_presented) +
                                   ", diag_events=" + std::to_string(v.diag_events) + ")";
        f.clock.sleep(400ms);
        // A session whose picture lagged seconds behind the host's screen was not usable, however
        // cleanly it ended.
        if (picture.stale()) {
          f.line("[e2e-ctrl] " + picture.reason());
          v.final_note = "controller: " + picture.reason() + " " + counts;
          return Outcome::Fail;
        }
        v.final_note = "controller: connected->streamed->disconnected " + counts;
        return Outcome::Pass;
      }
    }
    f.pause();
  }
}

}  // namespace drovik
