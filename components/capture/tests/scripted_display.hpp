// A scripted display backend: fixed outputs, errors queued per call, and frames queued per
// acquisition. Shared by the capture tests.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "capture/display_backend.hpp"

namespace media::testing {

struct ScriptedFrame {
  std::optional<CaptureError> error;  // the acquisition fails with this
  AcquiredFrameInfo info;
  bool has_image = false;  // the desktop image changed; else only the pointer did
  std::uint8_t fill = 0;  // every byte of the image
  std::vector<std::uint8_t> pixels;  // the image itself, when set (rows of width * 4 bytes)
  bool tells_dirty = false;  // the backend says which parts changed: `dirty`
  std::vector<Rect> dirty;
};

struct ScriptState {
  std::vector<OutputDesc> outputs;
  std::optional<CaptureError> enumerate_error;
  std::deque<CaptureError> open_errors;  // consumed one per open_output(); success when empty
  CaptureMode mode{8, 4};
  std::deque<ScriptedFrame> frames;       // consumed one per acquisition; timeout when empty
  int open_calls = 0;
  int released_frames = 0;
};

class ScriptedOutputCapture : public OutputCapture {
 public:
  explicit ScriptedOutputCapture(ScriptState& state) : state_(state) {}
  std::optional<CaptureMode> desc() override { return state_.mode; }
  CaptureResult<bool> acquire_next_frame(std::uint32_t, AcquiredFrameInfo& info,
                                         std::optional<DesktopImage>& image) override {
    if (state_.frames.empty()) return false;
    current_ = std::move(state_.frames.front());
    state_.frames.pop_front();
    if (current_.error) return *current_.error;
    info = current_.info;
    if (current_.has_image) {
      if (current_.pixels.empty()) {
        pixels_.assign(std::size_t(state_.mode.width) * state_.mode.height * 4, current_.fill);
      } else {
        pixels_ = current_.pixels;
      }
      image = DesktopImage{pixels_.data(), state_.mode.width * 4, state_.mode.width, state_.mode.height};
    }
    return true;
  }
  bool frame_pointer_shape(std::span<std::uint8_t> buffer, PointerShapeInfo& info) override {
    std::fill(buffer.begin(), buffer.end(), 0x7F);
    info = {2, 4, 4, 16, 1, 1};
    return true;
  }
  bool frame_dirty_rects(std::vector<Rect>& out) override {
    out = current_.dirty;
    return current_.tells_dirty;
  }
  void release_frame() override { ++state_.released_frames; }

 private:
  ScriptState& state_;
  ScriptedFrame current_;
  std::vector<std::uint8_t> pixels_;
};

class ScriptedDisplay : public DisplayBackend {
 public:
  explicit ScriptedDisplay(ScriptState& state) : state_(state) {}
  CaptureResult<std::vector<OutputDesc>> enumerate_outputs() override {
    if (state_.enumerate_error) return *state_.enumerate_error;
    return state_.outputs;
  }
  CaptureResult<std::unique_ptr<OutputCapture>> open_output(const std::string&) override {
    ++state_.open_calls;
    if (!state_.open_errors.empty()) {
      CaptureError error = std::move(state_.open_errors.front());
      state_.open_errors.pop_front();
      return error;
    }
    return std::unique_ptr<OutputCapture>(std::make_unique<ScriptedOutputCapture>(state_));
  }

 private:
  ScriptState& state_;
};

}  // namespace media::testing
