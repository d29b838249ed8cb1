// Desk: what a user does at one X display in the end-to-end tests. A note window that has the
// keyboard focus and records what is typed into it and the buttons pressed on it, and a hand that
// types and clicks into another window through XTest. Each keeps its own display connection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace engine::e2e {

class NoteWindow {
 public:
  // open() maps a window covering the screen's top half and gives it the keyboard focus; a bar
  // moves across each half of it about 60 times a second, so the screen keeps changing. Null when
  // the display cannot be opened.
  static std::unique_ptr<NoteWindow> open(const std::string& display);
  ~NoteWindow();

  std::string typed() const;
  int clicks() const;  // presses of buttons 1 to 3
  // wheel() counts wheel notches: +1 for each one up (button 4), -1 for each one down (button 5).
  int wheel() const;
  unsigned long window() const { return window_; }

 private:
  NoteWindow() = default;
  void run();

  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
  mutable std::mutex mutex_;
  std::string typed_;
  int clicks_ = 0;
  int wheel_ = 0;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// BusyPicture: a window in the screen's lower half repainted about 60 times a second with noise, a
// picture no encoder makes small (each frame costs about what the preset's bitrate allows), so that
// the stream needs more than a slow link carries.
class BusyPicture {
 public:
  // open() maps the window and starts painting; null when the display cannot be opened.
  static std::unique_ptr<BusyPicture> open(const std::string& display);
  ~BusyPicture();

 private:
  BusyPicture() = default;
  void run();

  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
  std::atomic<bool> stop_{false};
  std::thread painter_;
};

// type_into() focuses `window` on `display` and presses and releases the keys of `text` (lower-case
// letters) with XTest. False when the display cannot be opened.
bool type_into(const std::string& display, unsigned long window, const std::string& text);

// split_screen() adds two RandR monitors of their own, LEFT and RIGHT, each half of the screen.
bool split_screen(const std::string& display);

// pointer_at() is where the pointer is on the screen of `display`, or nothing when it cannot be read.
std::optional<std::pair<int, int>> pointer_at(const std::string& display);

// What a console user does to another program's window, from a connection of its own: send it a
// focus loss, ask it to close (WM_DELETE_WINDOW), resize it. False when the display cannot be opened.
bool send_focus_out(const std::string& display, unsigned long window);
bool ask_to_close(const std::string& display, unsigned long window);
bool resize(const std::string& display, unsigned long window, unsigned width, unsigned height);

}  // namespace engine::e2e
