// The input records that the host's injector sends in batches (mouse and keyboard records with their
// flag words, positions in desktop pixels, text as characters), and the backend that replays a batch
// into the local desktop.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace media {

enum class InputRecordType : std::uint32_t { Mouse = 0, Keyboard = 1 };

// Mouse flags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseXDown = 0x0080;
inline constexpr std::uint32_t kMouseXUp = 0x0100;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::int32_t kXButton1 = 1;
inline constexpr std::int32_t kXButton2 = 2;
// Keyboard flags.
inline constexpr std::uint32_t kKeyExtended = 0x1;
inline constexpr std::uint32_t kKeyUp = 0x2;
inline constexpr std::uint32_t kKeyCharacter = 0x4;
inline constexpr std::uint32_t kKeyScanCode = 0x8;

// Every field not named by a kind is 0.
struct InputRecord {
  InputRecordType type = InputRecordType::Mouse;
  // Mouse: the pixel of the virtual desktop that a move goes to, wheel delta or x button, flags.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t mouse_data = 0;
  std::uint32_t mouse_flags = 0;
  // Keyboard: scan code, or the character (a Unicode scalar value) that a kKeyCharacter record types.
  std::uint16_t scan = 0;
  char32_t character = 0;
  std::uint32_t key_flags = 0;
  bool operator==(const InputRecord&) const = default;
};

// describe() is a short debug text such as "mouse move 100,200" or "key 0x1E ext up".
std::string describe(const InputRecord& record);

struct BatchOutcome {
  bool is_short = false;  // fewer records were inserted than given
  std::string failure;    // why, when is_short (for example "the X server connection was lost")
  std::uint32_t inserted = 0;
};

// The virtual desktop: the union of all monitors, in desktop pixels.
struct VirtualDesktop {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  // send_batch() replays the records in order and says how many went in.
  virtual BatchOutcome send_batch(std::span<const InputRecord> records) = 0;
  // virtual_desktop() reads the current virtual-desktop metrics (width or height <= 0: none).
  virtual VirtualDesktop virtual_desktop() = 0;
};

// NullInputBackend sends nothing and reports every record inserted; its desktop is fixed. The engine
// uses it when no real backend can be opened.
class NullInputBackend : public InputBackend {
 public:
  explicit NullInputBackend(VirtualDesktop desktop = {0, 0, 1920, 1080}) : desktop_(desktop) {}
  BatchOutcome send_batch(std::span<const InputRecord> records) override {
    return {false, "", static_cast<std::uint32_t>(records.size())};
  }
  VirtualDesktop virtual_desktop() override { return desktop_; }

 private:
  VirtualDesktop desktop_;
};

// RecordingInputBackend keeps every batch it is given, for tests; scripted results and desktop.
class RecordingInputBackend : public InputBackend {
 public:
  struct State {
    std::vector<std::vector<InputRecord>> batches;
    VirtualDesktop desktop{0, 0, 1920, 1080};
    // When set, the next batches insert only this many records and report this failure.
    bool fail = false;
    std::uint32_t fail_inserted = 0;
    std::string fail_reason;
  };
  explicit RecordingInputBackend(std::shared_ptr<State> state) : state_(std::move(state)) {}
  BatchOutcome send_batch(std::span<const InputRecord> records) override {
    state_->batches.emplace_back(records.begin(), records.end());
    const auto count = static_cast<std::uint32_t>(records.size());
    if (state_->fail && state_->fail_inserted < count) return {true, state_->fail_reason, state_->fail_inserted};
    return {false, "", count};
  }
  VirtualDesktop virtual_desktop() override { return state_->desktop; }

 private:
  std::shared_ptr<State> state_;  // shared with the test that reads it
};

}  // namespace media
