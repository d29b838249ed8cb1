#include <algorithm>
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

// Asks for the session with the host and waits until this machine is Connected; the script's
// result when it ends here.
std::optional<ScriptResult> connect_to_host(RunFrame& f, const std::string& host_id) {
  Verdict& v = f.verdict;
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
  return std::nullopt;
}

// due_once(): true the first time `elapsed` has reached `at`, and never again for the same `done`.
bool due_once(bool& done, std::uint64_t elapsed, std::uint64_t at) {
  if (done || elapsed < at) return false;
  done = true;
  return true;
}

// The stream window of a connected controller. Its steps, each taken once when the window has been
// open that many whole seconds: the quality change at a third of --stream-secs, the monitor pick at
// two thirds, the focus-loss probe at 1, the resize probe at 3 and the close at the end. The window
// ends when the close has ended the session and this machine is Disconnected.
class StreamWindow {
 public:
  StreamWindow(RunFrame& f, const ChildArgs& args, ViewerProbe& viewer)
      : f_(f),
        args_(args),
        viewer_(viewer),
        third_(args.stream_secs / 3),
        two_thirds_(2 * (args.stream_secs / 3) + (2 * (args.stream_secs % 3)) / 3),  // floor(2s/3), no overflow
        start_(f.clock.now()) {}

  ScriptResult run() {
    while (true) {
      if (f_.past_deadline()) {
        f_.verdict.final_note = "controller timed out";
        return Outcome::Fail;
      }
      if (auto dropped = take_session_ends()) return *dropped;
      watch_picture();
      if (auto refused = take_due_steps(elapsed_secs())) return *refused;
      if (closed_by_us_) {
        if (auto done = finish_when_disconnected()) return *done;
      }
      f_.pause();
    }
  }

 private:
  // Only the close ends the session as this side's user (cause User); any other end, before or
  // after the close, is a session that dropped.
  std::optional<Outcome> take_session_ends() {
    for (const auto& end : f_.drain()) {
      if (!closed_) return f_.fail_on_end("[e2e-ctrl]", "controller: session ended before the close", end);
      if (end.cause != "User") {
        return f_.fail_on_end("[e2e-ctrl]", "controller: session ended other than by the close", end);
      }
      closed_by_us_ = true;
    }
    return std::nullopt;
  }

  void watch_picture() {
    const engine::EngineStatus st = f_.status();
    picture_.sample(f_.clock.now(), st.viewer_picture_age_ms, st.viewer_picture_stalled_ms);
    f_.verdict.picture_age_max_ms = picture_.max_age_ms();
    f_.verdict.picture_stalled_max_ms = picture_.max_stalled_ms();
    f_.verdict.stale_picture_secs = picture_.longest_stale_secs();
  }

  std::uint64_t elapsed_secs() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(f_.clock.now() - start_);
    return static_cast<std::uint64_t>(elapsed.count());
  }

  // The steps that have come due, in their fixed order, all judged by the same elapsed time.
  std::optional<Refusal> take_due_steps(std::uint64_t e) {
    if (due_once(quality_done_, e, third_)) {
      if (auto refused = change_quality()) return refused;
    }
    if (!monitor_done_ && e >= two_thirds_) {
      if (auto refused = pick_monitor(e >= args_.stream_secs)) return refused;
    }
    if (due_once(focus_done_, e, 1)) post_focus_loss();
    if (due_once(resize_done_, e, 3)) {
      if (const auto window = f_.status().viewer_hwnd; window != 0) resize_probe(f_, viewer_, window);
    }
    if (due_once(closed_, e, args_.stream_secs)) return close();
    return std::nullopt;
  }

  std::optional<Refusal> change_quality() {
    if (auto refused = f_.require(engine::EngineCommand::SetQuality{quality_preset_of(args_.quality)}, "quality")) {
      return refused;
    }
    f_.line("[e2e-ctrl] quality preset changed to " + args_.quality);
    return std::nullopt;
  }

  // The primary monitor the host advertises, else its first one. On a busy machine the host's list may
  // reach this side after the step came due: it is looked for again on every turn until the close
  // (`last_turn`), and only then skipped.
  std::optional<Refusal> pick_monitor(bool last_turn) {
    const auto monitors = f_.status().peer_monitors;
    const auto primary = std::find_if(monitors.begin(), monitors.end(), [](const auto& m) { return m.is_primary; });
    const engine::MonitorEntry* pick = primary != monitors.end() ? &*primary : nullptr;
    if (pick == nullptr && !monitors.empty()) pick = &monitors.front();
    if (pick == nullptr) {
      if (!last_turn) return std::nullopt;
      monitor_done_ = true;
      f_.line("[e2e-ctrl] no peer monitors advertised; skipping pick");
      return std::nullopt;
    }
    monitor_done_ = true;
    if (auto refused = f_.require(engine::EngineCommand::SelectMonitor{pick->monitor_id}, "monitor")) return refused;
    f_.line("[e2e-ctrl] monitor picked");
    return std::nullopt;
  }

  void post_focus_loss() {
    if (const auto window = f_.status().viewer_hwnd; window != 0) {
      viewer_.post_focus_loss(window);  // a failed post changes nothing the script could act on
      f_.line("[e2e-ctrl] focus-loss probe posted to viewer " + hex_handle(window));
    }
  }

  // Closes the viewer window when there is one (the F50 path), else disconnects.
  std::optional<Refusal> close() {
    if (const auto window = f_.status().viewer_hwnd; window != 0) {
      f_.verdict.closed_viewer = true;
      viewer_.post_close(window);  // the state check after the session end tells whether the close took effect
      f_.line("[e2e-ctrl] viewer window closed by script (F50 path)");
      return std::nullopt;
    }
    if (auto refused = f_.require(engine::EngineCommand::Disconnect{}, "disconnect")) return refused;
    f_.line("[e2e-ctrl] disconnect sent (no viewer hwnd)");
    return std::nullopt;
  }

  // After the close's session end: the verdict once this machine is Disconnected, else nothing yet.
  std::optional<Outcome> finish_when_disconnected() {
    const auto st = f_.status();
    if (st.controller_state != "Disconnected") return std::nullopt;
    Verdict& v = f_.verdict;
    f_.line("[e2e-ctrl] Disconnected; presented=" + std::to_string(st.counters.frames_presented) +
            " all_keys_up_sent=" + std::to_string(st.counters.input_all_keys_up_sent));
    const std::string counts = "(presented=" + std::to_string(st.counters.frames_presented) +
                               ", diag_events=" + std::to_string(v.diag_events) + ")";
    f_.clock.sleep(400ms);
    // A session whose picture lagged seconds behind the host's screen was not usable, however
    // cleanly it ended.
    if (picture_.stale()) {
      f_.line("[e2e-ctrl] " + picture_.reason());
      v.final_note = "controller: " + picture_.reason() + " " + counts;
      return Outcome::Fail;
    }
    v.final_note = "controller: connected->streamed->disconnected " + counts;
    return Outcome::Pass;
  }

  RunFrame& f_;
  const ChildArgs& args_;
  ViewerProbe& viewer_;
  const std::uint64_t third_;
  const std::uint64_t two_thirds_;
  const base::Instant start_;
  bool quality_done_ = false;
  bool monitor_done_ = false;
  bool focus_done_ = false;
  bool resize_done_ = false;
  bool closed_ = false;        // the close was asked for
  bool closed_by_us_ = false;  // the session end that the close asked for has come
  PictureWatch picture_;
};

}  // namespace

ScriptResult run_controller(RunFrame& f, const ChildArgs& args, ViewerProbe& viewer) {
  auto host = find_host(f, args.host_status_file);
  if (!host.ok()) return std::move(host).error();
  if (!host->has_value()) return Outcome::Fail;
  if (auto ended = connect_to_host(f, **host)) return *ended;
  f.line("[e2e-ctrl] Connected; streaming");
  if (args.agent_probe) agent_probe(f);
  return StreamWindow(f, args, viewer).run();
}

}  // namespace drovik
