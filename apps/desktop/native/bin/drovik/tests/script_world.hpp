// ScriptWorld: a virtual clock, a scripted engine and a scripted viewer window for the role scripts.
//
// Time moves only when a script sleeps or waits for a screenshot; the timeline's actions run at their
// instants as time passes them, so a scenario is a list of "at this instant the engine does this"
// plus reactions to the commands the script sends. Single-threaded and deterministic.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_frame.hpp"
#include "viewer_probe.hpp"

namespace drovik::testing {

class ScriptWorld final : public ScriptEngine, public RunClock, public ViewerProbe {
 public:
  using Action = std::function<void()>;

  ScriptWorld() : start_(base::Instant{} + std::chrono::hours(1)), now_(start_) {}

  // ---- time
  base::Instant now() override { return now_; }
  void sleep(base::Duration duration) override { advance_to(now_ + duration); }
  base::Instant start() const { return start_; }
  base::Duration elapsed() const { return now_ - start_; }
  // at(): run `action` once the clock reaches start + `since_start`; after(): now + `delay`.
  void at(base::Duration since_start, Action action) { timeline_.emplace(start_ + since_start, std::move(action)); }
  void after(base::Duration delay, Action action) { timeline_.emplace(now_ + delay, std::move(action)); }

  // ---- engine
  base::Status send(engine::EngineCommand command) override {
    sent.push_back({now_, command});
    const auto kind = command.kind();
    if (auto it = refuse.find(kind); it != refuse.end()) return base::state_error(it->second);
    if (auto it = on_command.find(kind); it != on_command.end()) it->second(command);
    return {};
  }
  engine::EngineStatus status() override { return engine_status; }
  std::optional<engine::Screenshot> wait_screenshot(base::Duration timeout) override {
    if (screenshots.empty()) {
      sleep(timeout);
      return std::nullopt;
    }
    auto [delay, shot] = screenshots.front();
    screenshots.pop_front();
    if (delay > timeout) {
      sleep(timeout);
      return std::nullopt;
    }
    sleep(delay);
    return shot;
  }
  std::optional<engine::EngineEvent> next_event() override {
    if (events.empty()) return std::nullopt;
    auto e = std::move(events.front());
    events.pop_front();
    return e;
  }

  // emit() queues an event; state() also sets the machine's state in the status, as the engine does.
  void emit(engine::EngineEvent event) { events.push_back(std::move(event)); }
  void state(const std::string& machine, const std::string& name) {
    (machine == "host" ? engine_status.host_state : engine_status.controller_state) = name;
    emit(engine::EngineEvent::StateChanged{machine, name, std::nullopt});
  }
  void session_ended(std::string cause, std::string code, std::optional<std::string> hint = std::nullopt) {
    emit(engine::EngineEvent::SessionEnded{std::move(cause), std::move(code), "ended", std::move(hint)});
  }

  // ---- viewer window
  bool post_focus_loss(std::uint64_t window) override {
    probes.push_back({now_, "focus " + std::to_string(window)});
    return true;
  }
  bool post_close(std::uint64_t window) override {
    probes.push_back({now_, "close " + std::to_string(window)});
    if (on_close) on_close();
    return true;
  }
  std::optional<WindowRect> window_rect(std::uint64_t) override {
    if (fail_window_rect) return std::nullopt;
    return window;
  }
  std::optional<WindowRect> outer_rect_for_client(std::uint64_t, WindowRect client) override {
    return WindowRect{client.left - frame_border, client.top - frame_border, client.right + frame_border, client.bottom + frame_border};
  }
  bool set_window_pos(std::uint64_t w, std::int32_t left, std::int32_t top, std::int32_t width,
                      std::int32_t height) override {
    probes.push_back({now_, "move " + std::to_string(w) + " " + std::to_string(left) + "," + std::to_string(top) +
                                " " + std::to_string(width) + "x" + std::to_string(height)});
    if (on_move) on_move(width - 2 * frame_border, height - 2 * frame_border);
    return true;
  }

  // ---- what the scripts did
  struct Sent {
    base::Instant at;
    engine::EngineCommand command;
  };
  std::vector<engine::EngineCommandKind> kinds() const {
    std::vector<engine::EngineCommandKind> out;
    for (const auto& s : sent) out.push_back(s.command.kind());
    return out;
  }
  const Sent* first(engine::EngineCommandKind kind) const {
    for (const auto& s : sent) {
      if (s.command.kind() == kind) return &s;
    }
    return nullptr;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(log.str());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // frame(): the run frame of a run with the default stream (150 s), or with the time limit given.
  RunFrame frame(Verdict& verdict, base::Duration limit = std::chrono::seconds(150)) {
    return RunFrame{*this, *this, verdict, start_ + limit, log, std::nullopt};
  }

  engine::EngineStatus engine_status;
  std::deque<engine::EngineEvent> events;
  std::map<engine::EngineCommandKind, std::function<void(const engine::EngineCommand&)>> on_command;
  std::map<engine::EngineCommandKind, std::string> refuse;  // kind -> the engine's error text
  std::deque<std::pair<base::Duration, engine::Screenshot>> screenshots;  // delay after the wait starts
  std::vector<Sent> sent;
  std::vector<std::pair<base::Instant, std::string>> probes;
  WindowRect window{40, 30, 1320, 750};
  std::int32_t frame_border = 0;  // a window manager's frame width on every side
  bool fail_window_rect = false;
  std::function<void(std::int32_t, std::int32_t)> on_move;  // the new client size
  Action on_close;
  std::ostringstream log;

 private:
  void advance_to(base::Instant target) {
    while (!timeline_.empty() && timeline_.begin()->first <= target) {
      auto node = timeline_.extract(timeline_.begin());
      now_ = std::max(now_, node.key());
      node.mapped()();
    }
    now_ = std::max(now_, target);
  }

  base::Instant start_;
  base::Instant now_;
  std::multimap<base::Instant, Action> timeline_;
};

}  // namespace drovik::testing
