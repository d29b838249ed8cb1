/*
 * Opens the viewer's window, keeps it drawn and sized, and turns what the user does in it into
 * channel messages. Viewer::create() must succeed first; it hands the input capture to
 * ViewerShared, and until then the input calls there answer with false, zero or nothing. After
 * that, repeated step() calls carry sizes and the picture's rectangle out to the shared state and
 * take the scale and fullscreen requests in. Events drained from the capture go through
 * translate_viewer_events(), which keeps their order and gives them their sequence numbers.
 */
#include "viewer.hpp"

#include <algorithm>

#include "base/utf16.hpp"

namespace engine {

using protocol::InputEvent;

bool ViewerShared::focused() {
  // The guard lives until the return, so the capture is called with the mutex held and cannot be
  // replaced meanwhile.
  auto in = input_.lock();
  return *in && (*in)->focused();
}

bool ViewerShared::fullscreen() {
  auto in = input_.lock();
  return *in && (*in)->fullscreen();
}

std::uint64_t ViewerShared::input_dropped() {
  auto in = input_.lock();
  return *in ? (*in)->dropped() : 0;
}

std::vector<media::ViewerEvent> ViewerShared::drain_input() {
  auto in = input_.lock();
  if (!*in) return {};
  return (*in)->drain();
}

void ViewerShared::request_fullscreen_toggle() {
  auto in = input_.lock();
  if (*in) (*in)->request_toggle();
}

void ViewerShared::set_dest_rect(std::optional<media::ViewerRect> rect) {
  auto in = input_.lock();
  if (*in) (*in)->set_dest_rect(rect);
}

base::Result<Viewer> Viewer::create(EnginePlatform& platform, const media::FrameDevice& device, const std::string& title,
                                    std::uint32_t width, std::uint32_t height, ViewerShared& shared) {
  auto window = platform.create_viewer_window(title, width, height);
  if (!window.ok()) return base::io_error("viewer window: " + window.error().to_string());
  // A renderer size of zero is avoided: a request for 0 x 600 gets 1 x 600 back buffers.
  const std::uint32_t bw = std::max<std::uint32_t>(width, 1);
  const std::uint32_t bh = std::max<std::uint32_t>(height, 1);
  if (auto r = window.value()->create_renderer(device, bw, bh); !r.ok()) {
    return base::io_error("viewer renderer: " + r.error().to_string());
  }
  auto input = window.value()->install_input();
  if (!input.ok()) return base::io_error("viewer input capture: " + input.error().message);
  // Nothing reaches `shared` until all three steps have succeeded. This copy shares ownership with
  // the one moved into the Viewer below, so it has to be taken before that move.
  shared.set_input(input.value());
  shared.set_client_size(static_cast<std::int32_t>(window.value()->client_width()),
                         static_cast<std::int32_t>(window.value()->client_height()));
  shared.set_swapchain_size(static_cast<std::int32_t>(bw), static_cast<std::int32_t>(bh));
  return Viewer(std::move(window).value(), std::move(input).value(), title);
}

void Viewer::show_notice(ViewerNotice notice) {
  // notice_ starts as None, so a first call with None leaves the title alone too.
  if (notice == notice_) return;
  notice_ = notice;
  switch (notice) {
    case ViewerNotice::LinkInterrupted: window_->set_title(title_ + std::string(kInterruptedTitleSuffix)); return;
    case ViewerNotice::PictureInterrupted:
      window_->set_title(title_ + std::string(kPictureInterruptedTitleSuffix));
      return;
    case ViewerNotice::None: break;
  }
  window_->set_title(title_);
}

void Viewer::publish_dest_rect(std::uint32_t w, std::uint32_t h, ViewerShared& shared) {
  const media::DestRect r = window_->dest_rect(w, h);
  shared.set_dest_rect(media::ViewerRect{static_cast<std::int32_t>(r.x), static_cast<std::int32_t>(r.y),
                                         static_cast<std::int32_t>(r.width), static_cast<std::int32_t>(r.height)});
}

bool Viewer::step(const media::DecodedFrame* frame, ViewerShared& shared) {
  if (!window_->pump()) return false;
  const auto cw = window_->client_width();
  const auto ch = window_->client_height();
  shared.set_client_size(static_cast<std::int32_t>(cw), static_cast<std::int32_t>(ch));
  window_->set_scale(shared.one_to_one() ? media::PresenterScale::OneToOne : media::PresenterScale::Fit);
  // However many requests arrived since the last step, they toggle once.
  if (input_->take_toggle_requests() != 0) {
    window_->set_fullscreen(fullscreen_, saved_placement_);
    input_->set_fullscreen(fullscreen_);
  }
  if (window_->resized()) {
    window_->clear_resized();
    const std::uint32_t bw = std::max<std::uint32_t>(cw, 1);
    const std::uint32_t bh = std::max<std::uint32_t>(ch, 1);
    // A failed resize leaves the renderer without back buffers: the next present fails and the
    // viewer ends, unless a later resize succeeds first.
    if (window_->resize_buffers(bw, bh).ok()) {
      // Published only on success, so the shared size stays that of the last buffers that were
      // made.
      shared.set_swapchain_size(static_cast<std::int32_t>(bw), static_cast<std::int32_t>(bh));
    }
    // The rectangle depends on the window's size, and no new frame may come for a while, so it is
    // worked out again from the last frame's size.
    if (last_frame_) publish_dest_rect(last_frame_->first, last_frame_->second, shared);
  }
  if (frame == nullptr) return true;
  // A visible size of 0 means the surface's own, decided for each dimension alone: visible 1920 x
  // 0 on a 1920 x 1088 surface gives 1920 x 1088.
  const std::uint32_t w = frame->visible_width != 0 ? frame->visible_width : frame->surface.width();
  const std::uint32_t h = frame->visible_height != 0 ? frame->visible_height : frame->surface.height();
  publish_dest_rect(w, h, shared);
  last_frame_ = std::make_pair(w, h);
  return window_->present(*frame).ok();
}

std::vector<ChannelInput> translate_viewer_events(const std::vector<media::ViewerEvent>& events, std::uint64_t& fast,
                                                  std::uint64_t& reliable) {
  using Channel = node::ChannelKind;
  std::vector<ChannelInput> out;
  // Characters come as single UTF-16 units; collecting them lets a surrogate pair from two
  // successive events be converted as one character.
  std::u16string pending;
  const auto flush = [&] {
    // Without this check, every event that is not a character would use up a number for an empty
    // text.
    if (pending.empty()) return;
    out.emplace_back(Channel::InputReliable, InputEvent::Text{++reliable, base::string_from_utf16(pending)});
    pending.clear();
  };
  for (const auto& event : events) {
    if (const auto* c = std::get_if<media::ViewerEvent::Char>(&event.value)) {
      pending += static_cast<char16_t>(c->unit);
      continue;
    }
    // Text typed before this event must go out, and be numbered, ahead of it. With `reliable` at
    // 4, the events H, i, Key become Text 5 "Hi" and Key 6.
    flush();
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, media::ViewerEvent::MouseMove>) {
            out.emplace_back(Channel::InputFast, InputEvent::MouseMove{++fast, e.x, e.y});
          } else if constexpr (std::is_same_v<T, media::ViewerEvent::MouseButton>) {
            out.emplace_back(Channel::InputReliable, InputEvent::MouseButton{++reliable, e.button, e.state});
          } else if constexpr (std::is_same_v<T, media::ViewerEvent::Wheel>) {
            out.emplace_back(Channel::InputReliable, InputEvent::Wheel{++reliable, e.delta_v, e.delta_h});
          } else if constexpr (std::is_same_v<T, media::ViewerEvent::Key>) {
            out.emplace_back(Channel::InputReliable, InputEvent::Key{++reliable, e.scan_code, e.extended, e.state});
          } else if constexpr (std::is_same_v<T, media::ViewerEvent::FocusLost>) {
            out.emplace_back(Channel::InputReliable, InputEvent::AllKeysUp{e.reason});
          }
        },
        event.value);
  }
  // `pending` does not outlive the call, so characters at the end of the batch would be lost
  // without this.
  flush();
  return out;
}

}  // namespace engine
