// ScreenshotSlot: where a caller waits for a JPEG of the remote screen that the controller's decode
// thread makes on request. One per engine; shared by the handle, the decode thread and whoever waits.
//
// A waiter reads the delivery generation and then arms the request (in that order, so a delivery that
// lands in between is never missed), then waits under "shot slot" until the generation moves or the
// time is up. The decode thread takes the request with an atomic exchange when it has a picture and
// delivers a screenshot, or nothing when making one failed; each delivery raises the generation and
// wakes every waiter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/named_mutex.hpp"

namespace engine {

// One screenshot of the remote screen as the controller's decode thread made it. A record of its own,
// not the JPEG encoder's, so that holders of the handle (who only pass it on) do not link the encoder.
struct Screenshot {
  base::Bytes jpeg;                  // a complete baseline JPEG file
  std::uint32_t width_px = 0;        // the JPEG's size
  std::uint32_t height_px = 0;
  std::uint32_t frame_width_px = 0;  // the decoded frame's size
  std::uint32_t frame_height_px = 0;
};

class ScreenshotSlot {
 public:
  ScreenshotSlot() = default;
  ScreenshotSlot(const ScreenshotSlot&) = delete;
  ScreenshotSlot& operator=(const ScreenshotSlot&) = delete;

  // wait() returns the screenshot delivered after the call, or, once `timeout` has passed, whatever
  // the slot holds then (an earlier screenshot, or nothing). Any thread.
  std::optional<Screenshot> wait(base::Duration timeout);

  // deliver() stores the screenshot (nothing leaves the slot as it is), raises the generation and
  // wakes every waiter.
  void deliver(std::optional<Screenshot> shot);

  // take_request() clears the request flag and says whether it was set (decode thread).
  bool take_request() { return request_.exchange(false); }
  bool requested() const { return request_.load(); }
  std::uint64_t generation() const { return generation_.load(); }

 private:
  base::Guarded<std::optional<Screenshot>> shot_{"shot slot"};
  std::condition_variable changed_;  // "shot condvar"
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> request_{false};
};

// The free-function forms the callers use.
inline std::optional<Screenshot> wait_screenshot(ScreenshotSlot& slot, base::Duration timeout) {
  return slot.wait(timeout);
}
inline void deliver_screenshot(ScreenshotSlot& slot, std::optional<Screenshot> shot) { slot.deliver(std::move(shot)); }

}  // namespace engine
