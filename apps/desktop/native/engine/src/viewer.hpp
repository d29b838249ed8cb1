// The controller's viewer: the window that shows decoded frames and captures the user's input.
//
// ViewerShared is what the present thread and the engine thread share while a controller pipeline
// runs (the window's input capture, client and back-buffer sizes, the scale); each operation holds
// only its own mutex. Viewer belongs to the present thread. translate_viewer_events() numbers the
// captured events for the input channels on the engine thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/named_mutex.hpp"
#include "engine/engine_platform.hpp"
#include "viewer/viewer_input.hpp"
#include "session_runtime/transport_records.hpp"
#include "protocol/input_event.hpp"

namespace engine {

// What the viewer's title tells besides the session's name.
enum class ViewerNotice { None, LinkInterrupted, PictureInterrupted };

class ViewerShared {
 public:
  explicit ViewerShared(bool one_to_one) : scale_("viewer scale", one_to_one) {}

  void set_input(std::shared_ptr<media::ViewerInput> input) { *input_.lock() = std::move(input); }
  bool focused();
  bool fullscreen();
  std::uint64_t input_dropped();
  std::vector<media::ViewerEvent> drain_input();
  // request_fullscreen_toggle() is lost while no window exists.
  void request_fullscreen_toggle();
  void set_dest_rect(std::optional<media::ViewerRect> rect);
  void set_client_size(std::int32_t w, std::int32_t h) { *client_.lock() = {w, h}; }
  std::pair<std::int32_t, std::int32_t> client_size() { return *client_.lock(); }
  void set_swapchain_size(std::int32_t w, std::int32_t h) { *swapchain_.lock() = {w, h}; }
  std::pair<std::int32_t, std::int32_t> swapchain_size() { return *swapchain_.lock(); }
  void set_scale(bool one_to_one) { *scale_.lock() = one_to_one; }
  bool one_to_one() { return *scale_.lock(); }

 private:
  base::Guarded<std::shared_ptr<media::ViewerInput>> input_{"viewer input"};
  base::Guarded<std::pair<std::int32_t, std::int32_t>> client_{"viewer client", 1, 1};
  base::Guarded<std::pair<std::int32_t, std::int32_t>> swapchain_{"viewer swapchain", 1, 1};
  base::Guarded<bool> scale_;
};

class Viewer {
 public:
  // create() opens the window with its renderer (max(w,1) x max(h,1)) and input capture and publishes
  // them in `shared`. Errors: "viewer window: ...", "viewer renderer: ...", "viewer input capture: ...".
  static base::Result<Viewer> create(EnginePlatform& platform, const media::FrameDevice& device,
                                     const std::string& title, std::uint32_t width, std::uint32_t height,
                                     ViewerShared& shared);

  // step() pumps the window, applies the scale and any fullscreen requests, keeps the back buffers at
  // the client size and presents the frame, if any. False once the window is gone or presenting failed.
  bool step(const media::DecodedFrame* frame, ViewerShared& shared);

  // show_notice() says in the window's title what keeps the picture from being the host's screen
  // (the notice's text after the title) or that nothing does (the title alone); the window is
  // renamed only when that changes.
  void show_notice(ViewerNotice notice);

  std::uint64_t window_id() const { return window_->window_id(); }
  bool fullscreen() const { return fullscreen_; }

 private:
  explicit Viewer(std::unique_ptr<ViewerWindow> window, std::shared_ptr<media::ViewerInput> input, std::string title)
      : window_(std::move(window)), input_(std::move(input)), title_(std::move(title)) {}
  void publish_dest_rect(std::uint32_t w, std::uint32_t h, ViewerShared& shared);

  std::unique_ptr<ViewerWindow> window_;
  std::shared_ptr<media::ViewerInput> input_;
  bool fullscreen_ = false;
  std::optional<media::WindowPlacement> saved_placement_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_frame_;
  std::string title_;
  ViewerNotice notice_ = ViewerNotice::None;
};

// What the viewer's title says while the session's direct link is interrupted: the picture stays
// frozen until the link is back or the session ends.
inline constexpr std::string_view kInterruptedTitleSuffix = " (connection interrupted, reconnecting\u2026)";
// What it says while the picture has stalled on a link that still answers (PictureLiveness): the
// host's screen has changed, but its new picture does not come through.
inline constexpr std::string_view kPictureInterruptedTitleSuffix =
    " (picture interrupted, waiting for the other machine's screen\u2026)";

using ChannelInput = std::pair<node::ChannelKind, protocol::InputEvent>;

// translate_viewer_events(): mouse moves on "input-fast" numbered by `fast`; buttons, wheel, keys and
// the text of the characters typed between them on "input-reliable" numbered by `reliable`; a focus
// loss as AllKeysUp (unnumbered). The counters advance in place.
std::vector<ChannelInput> translate_viewer_events(const std::vector<media::ViewerEvent>& events, std::uint64_t& fast,
                                                  std::uint64_t& reliable);

}  // namespace engine
