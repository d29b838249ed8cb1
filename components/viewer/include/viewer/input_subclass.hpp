// The viewer window's input handler: installed on a presenter window, it turns the window's key,
// button, motion, wheel and focus events into ViewerEvent values in a shared ViewerInput.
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

// InputSubclass: while it lives, presenter_pump() hands the window's input events to its ViewerInput.
// Releasing it (on the window's thread) removes the handler. It may outlive the window.
class InputSubclass {
 public:
  InputSubclass(std::shared_ptr<presenter_internal::InputSlot> slot, std::shared_ptr<ViewerInput> input);
  InputSubclass(InputSubclass&&) noexcept = default;
  InputSubclass& operator=(InputSubclass&& other) noexcept;  // removes this handler first
  ~InputSubclass();

  const std::shared_ptr<ViewerInput>& input() const { return input_; }

 private:
  std::shared_ptr<presenter_internal::InputSlot> slot_;  // shared with the window
  std::shared_ptr<ViewerInput> input_;                  // shared with the engine's viewer state
};

// install_input_subclass() creates the ViewerInput (empty queue, no rectangle, flags false, counters 0)
// and attaches it to the window, replacing an earlier handler. Error: "presenter input subclass failed"
// when the window is gone.
base::Result<InputSubclass> install_input_subclass(PresenterWindow& window);

}  // namespace media
