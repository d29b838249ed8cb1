// XTest adapter of the host's injector. All Xlib use of injection lives in this file.
#include "input/xtest_backend.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "input/scan_codes.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/extensions/XTest.h>

#include "x11/connection.hpp"

namespace media {

namespace {

constexpr KeySym kNoSymbol = 0;
constexpr const char* kConnectionLost = "the X server connection was lost";

// X clients turn a key press into a character with the keymap they fetch when they read the press,
// so a spare keycode rebound before the receiver read an earlier press of it changes what that press
// typed. A spare is rebound only once its presses have reached the server's clients (a round trip)
// and this long has passed for the receiver to read them.
constexpr std::chrono::milliseconds kReadGrace{100};

using Clock = std::chrono::steady_clock;

class XTestBackend : public InputBackend {
 public:
  XTestBackend(std::unique_ptr<x11::Connection> conn, ReceiverRead receiver_read)
      : conn_(std::move(conn)), receiver_read_(std::move(receiver_read)) {
    Display* d = conn_->display;
    XDisplayKeycodes(d, &min_keycode_, &max_keycode_);
    find_spares();
    last_desktop_ = read_desktop();
  }
  ~XTestBackend() override {
    if (conn_->broken) return;
    Display* d = conn_->display;
    for (Spare& s : spares_) {
      if (s.bound == 0) continue;
      wait_until_read(s);
      KeySym none[2] = {kNoSymbol, kNoSymbol};
      XChangeKeyboardMapping(d, s.keycode, 2, none, 1);
    }
    XSync(d, False);
  }

  BatchOutcome send_batch(std::span<const InputRecord> records) override {
    Display* d = conn_->display;
    const auto count = static_cast<std::uint32_t>(records.size());
    for (std::uint32_t i = 0; i < count; ++i) {
      if (conn_->broken) return {true, kConnectionLost, i};
      apply(records[i]);
    }
    if (!conn_->broken) sync();
    if (conn_->broken) return {true, kConnectionLost, 0};
    return {false, "", count};
  }

  VirtualDesktop virtual_desktop() override {
    last_desktop_ = read_desktop();
    return last_desktop_;
  }

 private:
  struct Spare {
    KeyCode keycode = 0;
    std::uint32_t bound = 0;      // the code point bound to it, 0 when none
    std::uint64_t used = 0;       // for least-recently-used reuse; the characters typed through its last press
    bool unsynced = false;        // pressed since the last round trip
    Clock::time_point delivered;  // when its last press had reached the server's clients
  };

  // A round trip: every request so far, presses included, has been handled by the server, which has
  // then sent the key events on to the clients.
  void sync() {
    XSync(conn_->display, False);
    const auto now = Clock::now();
    for (Spare& s : spares_) {
      if (!s.unsynced) continue;
      s.unsynced = false;
      s.delivered = now;
    }
  }

  // Waits until the receiver has had the time to read every press of `s`.
  void wait_until_read(Spare& s) {
    if (s.unsynced) sync();
    if (s.delivered == Clock::time_point{}) return;
    if (receiver_read_) {
      receiver_read_(s.used);
    } else {
      std::this_thread::sleep_until(s.delivered + kReadGrace);
    }
  }

  VirtualDesktop read_desktop() {
    if (conn_->broken) return {};
    Display* d = conn_->display;
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &w, &h, &border, &depth) || conn_->broken) return {};
    return {0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
  }

  void find_spares() {
    Display* d = conn_->display;
    int per = 0;
    const int n = max_keycode_ - min_keycode_ + 1;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_keycode_), n, &per);
    if (map == nullptr) return;
    // Every keycode without symbols: the more there are, the fewer rebinds a text needs.
    for (int k = n - 1; k >= 0; --k) {
      const bool empty = std::all_of(map + k * per, map + (k + 1) * per, [](KeySym s) { return s == kNoSymbol; });
      if (empty) spares_.push_back({static_cast<KeyCode>(min_keycode_ + k), 0, 0});
    }
    XFree(map);
  }

  void click(unsigned button) {
    XTestFakeButtonEvent(conn_->display, button, True, CurrentTime);
    XTestFakeButtonEvent(conn_->display, button, False, CurrentTime);
  }

  void wheel(std::int32_t& acc, std::int32_t delta, unsigned positive, unsigned negative) {
    acc += delta;
    while (acc >= 120) {
      click(positive);
      acc -= 120;
    }
    while (acc <= -120) {
      click(negative);
      acc += 120;
    }
  }

  // The injector maps onto the desktop it last read; a pixel off the desktop since is kept on it.
  static std::int32_t on_desktop(std::int32_t pixel, std::int32_t origin, std::int32_t extent) {
    return std::clamp<std::int32_t>(pixel, origin, origin + std::max(extent, 1) - 1);
  }

  void apply_mouse(const InputRecord& r) {
    Display* d = conn_->display;
    const std::uint32_t f = r.mouse_flags;
    if (f & kMouseMove) {
      XTestFakeMotionEvent(d, DefaultScreen(d), on_desktop(r.x, last_desktop_.x, last_desktop_.width),
                           on_desktop(r.y, last_desktop_.y, last_desktop_.height), CurrentTime);
    }
    const unsigned xbutton = r.mouse_data == kXButton2 ? 9 : 8;
    if (f & kMouseLeftDown) XTestFakeButtonEvent(d, 1, True, CurrentTime);
    if (f & kMouseLeftUp) XTestFakeButtonEvent(d, 1, False, CurrentTime);
    if (f & kMouseRightDown) XTestFakeButtonEvent(d, 3, True, CurrentTime);
    if (f & kMouseRightUp) XTestFakeButtonEvent(d, 3, False, CurrentTime);
    if (f & kMouseMiddleDown) XTestFakeButtonEvent(d, 2, True, CurrentTime);
    if (f & kMouseMiddleUp) XTestFakeButtonEvent(d, 2, False, CurrentTime);
    if (f & kMouseXDown) XTestFakeButtonEvent(d, xbutton, True, CurrentTime);
    if (f & kMouseXUp) XTestFakeButtonEvent(d, xbutton, False, CurrentTime);
    if (f & kMouseWheel) wheel(wheel_v_, r.mouse_data, 4, 5);
    if (f & kMouseHWheel) wheel(wheel_h_, r.mouse_data, 7, 6);
  }

  static KeySym keysym_for(std::uint32_t cp) {
    if (cp == '\n' || cp == '\r') return 0xFF0D;  // Return
    if (cp == '\t') return 0xFF09;                // Tab
    if (cp == '\b') return 0xFF08;                // BackSpace
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;  // Latin-1 keysyms
    return 0x01000000 | cp;
  }

  void type_code_point(std::uint32_t cp) {
    if (spares_.empty()) return;
    Display* d = conn_->display;
    auto it = std::find_if(spares_.begin(), spares_.end(), [cp](const Spare& s) { return s.bound == cp; });
    if (it == spares_.end()) {
      // The spare used longest ago (never used ones first): it is the likeliest to have been read.
      it = std::min_element(spares_.begin(), spares_.end(), [](const Spare& a, const Spare& b) { return a.used < b.used; });
      wait_until_read(*it);
      KeySym syms[2] = {keysym_for(cp), keysym_for(cp)};  // the same character with and without Shift
      XChangeKeyboardMapping(d, it->keycode, 2, syms, 1);
      it->bound = cp;
    }
    it->used = ++use_clock_;
    it->unsynced = true;
    XTestFakeKeyEvent(d, it->keycode, True, CurrentTime);
    XTestFakeKeyEvent(d, it->keycode, False, CurrentTime);
  }

  void apply_key(const InputRecord& r) {
    if (r.key_flags & kKeyCharacter) {
      type_code_point(r.character);
      return;
    }
    const auto keycode = scan_code_to_x_keycode({r.scan, (r.key_flags & kKeyExtended) != 0});
    if (!keycode || static_cast<int>(*keycode) < min_keycode_ || static_cast<int>(*keycode) > max_keycode_) return;
    XTestFakeKeyEvent(conn_->display, *keycode, (r.key_flags & kKeyUp) ? False : True, CurrentTime);
  }

  void apply(const InputRecord& r) {
    if (r.type == InputRecordType::Mouse) {
      apply_mouse(r);
    } else {
      apply_key(r);
    }
  }

  std::unique_ptr<x11::Connection> conn_;
  ReceiverRead receiver_read_;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  std::vector<Spare> spares_;
  std::uint64_t use_clock_ = 0;
  std::int32_t wheel_v_ = 0;  // wheel units short of a whole notch
  std::int32_t wheel_h_ = 0;
  VirtualDesktop last_desktop_;
};

}  // namespace

InputResult<std::unique_ptr<InputBackend>> open_xtest_backend(const std::string& display_name, ReceiverRead receiver_read) {
  auto conn = x11::open(display_name);
  if (!conn.ok()) return InputError::other(conn.error().message);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension((*conn)->display, &event, &error, &major, &minor)) {
    return InputError::other("XTest extension missing");
  }
  return std::unique_ptr<InputBackend>(std::make_unique<XTestBackend>(std::move(conn).value(), std::move(receiver_read)));
}

}  // namespace media
