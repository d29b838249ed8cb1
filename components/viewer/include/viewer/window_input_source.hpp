// The viewer window as an input source: attached to a presenter window, the window's X key, button,
// motion, wheel and focus events become ViewerEvent values in a shared ViewerInput.
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "viewer/presenter.hpp"
#include "viewer/viewer_input.hpp"

namespace media {

namespace presenter_internal {
struct InputSlot;
}

// WindowInputSource: while it lives, presenter_pump() hands the window's X input events to its
// ViewerInput. Releasing it (on the window's thread) detaches it. It may outlive the window.
class WindowInputSource {
 public:
  WindowInputSource(std::shared_ptr<presenter_internal::InputSlot> slot, std::shared_ptr<ViewerInput> input);
  WindowInputSource(WindowInputSource&&) noexcept = default;
  WindowInputSource& operator=(WindowInputSource&& other) noexcept;  // detaches this source first
  ~WindowInputSource();

  const std::shared_ptr<ViewerInput>& input() const { return input_; }

 private:
  std::shared_ptr<presenter_internal::InputSlot> slot_;  // shared with the window
  std::shared_ptr<ViewerInput> input_;                  // shared with the engine's viewer state
};

// install_window_input_source() creates the ViewerInput (empty queue, no rectangle, flags false,
// counters 0) and attaches it to the window, replacing an earlier source. Error: "presenter input
// subclass failed" when the window is gone.
base::Result<WindowInputSource> install_window_input_source(PresenterWindow& window);

}  // namespace media
