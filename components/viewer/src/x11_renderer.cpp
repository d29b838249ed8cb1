// X11 adapter of the presenter's renderer: back buffers as MIT-SHM images when the server offers the
// extension and can attach this machine's segments, else client-memory images put with XPutImage.
#include <cerrno>
#include <cstring>

#include "frame_compose.hpp"
#include "frame_surface/surface_error.hpp"
#include "viewer/presenter.hpp"
#include "x11_presenter_state.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

namespace media {

using presenter_internal::lost_connection;
using presenter_internal::mark_completed;
using presenter_internal::put_image;
using presenter_internal::RendererState;
using presenter_internal::WindowState;

// Also runs on half-built or already released images, so each resource is tested before it is
// freed. On a lost connection the X requests are skipped and only local memory is released.
void RendererState::release_images() {
  const bool usable = !window->conn->broken;
  for (std::size_t i = 0; i < images.size(); ++i) {
    Image& img = images[i];
    if (img.attached && usable) XShmDetach(d(), &img.shm);
    img.attached = false;
    if (img.shm.shmaddr != nullptr) shmdt(img.shm.shmaddr);
    img.shm.shmaddr = nullptr;
    if (img.image != nullptr) {
      // XDestroyImage() would otherwise free the data, which belongs to the segment or to pixels.
      img.image->data = nullptr;
      XDestroyImage(img.image);
      img.image = nullptr;
    }
    img.pixels = {};
    window->segments[i] = 0;
    window->busy[i] = false;
  }
  // An Expose would otherwise put an image that was just destroyed. The history goes too, as it
  // describes pixels that no longer exist.
  window->shown = nullptr;
  history.forget();
  // Once this returns the server has handled the detaches, so the old segments are no longer held
  // when new ones are made.
  if (usable) XSync(d(), False);
  has_buffers = false;
}

namespace {

// Builds both buffers, or fails part way and leaves what it made for the caller to release. Each
// segment is attached here first, then by the server, and its slot is registered after the server
// has accepted it.
RenderResult<void> create_shared_images(RendererState& r, std::uint32_t width, std::uint32_t height) {
  Display* d = r.d();
  const int screen = DefaultScreen(d);
  for (std::size_t i = 0; i < r.images.size(); ++i) {
    auto& img = r.images[i];
    img.image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                                nullptr, &img.shm, width, height);
    // The memory is later drawn as a BGRA target, which needs four bytes per pixel.
    if (img.image == nullptr || img.image->bits_per_pixel != 32) {
      return RenderError::call_failed("no 32-bit image for the default visual", "XShmCreateImage");
    }
    // The stride comes from Xlib and may include padding; at 1920x1080 without any it is 7680
    // bytes, giving 8294400 in all.
    img.shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img.image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (img.shm.shmid < 0) return RenderError::call_failed(errno_detail(errno), "shmget");
    void* addr = shmat(img.shm.shmid, nullptr, 0);
    // Saved because shmctl() may overwrite errno before the result of shmat() is tested.
    const int attach_errno = errno;
    shmctl(img.shm.shmid, IPC_RMID, nullptr);  // freed once both sides detach, even after a crash
    if (addr == reinterpret_cast<void*>(-1)) return RenderError::call_failed(errno_detail(attach_errno), "shmat");
    img.shm.shmaddr = img.image->data = static_cast<char*>(addr);
    img.shm.readOnly = True;
    // Takes any earlier error, so that the one read after XSync() belongs to this attach.
    x11::take_error(*r.window->conn);
    if (!XShmAttach(d, &img.shm)) return RenderError::call_failed("refused by Xlib", "XShmAttach");
    // XShmAttach() only queues the request; a refusal by the server arrives as a protocol error,
    // seen after a round trip.
    XSync(d, False);
    if (r.window->conn->broken) return lost_connection();
    if (const x11::ProtocolError error = x11::take_protocol_error(*r.window->conn); error.code != 0) {
      return RenderError::call_failed(error.to_string(), "XShmAttach");
    }
    // Set after the server has accepted, so release_images() does not detach a segment that was
    // refused.
    img.attached = true;
    r.window->segments[i] = img.shm.shmseg;
    r.window->busy[i] = false;
  }
  r.has_buffers = true;
  return {};
}

// One client-memory image: XPutImage copies it out before returning, so it is never busy.
RenderResult<void> create_plain_image(RendererState& r, std::uint32_t width, std::uint32_t height) {
  Display* d = r.d();
  const int screen = DefaultScreen(d);
  auto& img = r.images[0];
  img.image = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0,
                           nullptr, width, height, 32, 0);
  if (img.image == nullptr || img.image->bits_per_pixel != 32) {
    return RenderError::call_failed("no 32-bit image for the default visual", "XCreateImage");
  }
  // Allocated after XCreateImage(), where a stride argument of 0 lets Xlib compute bytes_per_line.
  // The image borrows this storage, so pixels must not be resized while the image exists.
  img.pixels.assign(static_cast<std::size_t>(img.image->bytes_per_line) * height, 0);
  img.image->data = reinterpret_cast<char*>(img.pixels.data());
  r.has_buffers = true;
  return {};
}

// Shared-memory images while that works; any failure to set them up other than a lost connection
// (a server that cannot attach the segments, no segment to be had) turns to client memory for good.
RenderResult<void> create_images(RendererState& r, std::uint32_t width, std::uint32_t height) {
  if (r.shared) {
    auto shared = create_shared_images(r, width, height);
    // A lost connection is passed on, since client memory needs the server too.
    if (shared.ok() || r.window->conn->broken) return shared;
    // The half-built pair has to go before create_plain_image() overwrites images[0].
    r.release_images();
    r.shared = false;
  }
  return create_plain_image(r, width, height);
}

}  // namespace

PresenterRenderer::PresenterRenderer(std::unique_ptr<RendererState> state) : state_(std::move(state)) {}
PresenterRenderer::PresenterRenderer(PresenterRenderer&&) noexcept = default;
PresenterRenderer& PresenterRenderer::operator=(PresenterRenderer&&) noexcept = default;
PresenterRenderer::~PresenterRenderer() = default;
std::uint32_t PresenterRenderer::buffer_width() const { return state_->buffer_width; }
std::uint32_t PresenterRenderer::buffer_height() const { return state_->buffer_height; }
PresenterScale PresenterRenderer::scale() const { return state_->scale; }
// Takes effect at the next present, which computes the destination rectangle anew.
void PresenterRenderer::set_scale(PresenterScale scale) { state_->scale = scale; }

RenderResult<PresenterRenderer> presenter_create_swap_chain(const FrameDevice&, PresenterWindow& window,
                                                            std::uint32_t width, std::uint32_t height) {
  WindowState& s = window.state();
  if (s.conn->broken) return lost_connection();
  if (s.destroyed) return RenderError::call_failed("the window was destroyed", "XCreateGC");
  auto r = std::make_unique<RendererState>();
  // Sharing the state keeps the connection open for the renderer even if the PresenterWindow goes
  // first.
  r->window = window.shared_state();
  r->shared = s.shm_completion >= 0;
  r->gc = XCreateGC(s.d(), s.window, 0, nullptr);
  PresenterRenderer renderer(std::move(r));
  ORV_TRY(presenter_resize_buffers(renderer, width, height));
  return renderer;
}

// The old buffers go first, so after a failure there are none and presenter_present() reports a
// missing surface until a resize succeeds. buffer_width and buffer_height keep the previous size
// in that case.
RenderResult<void> presenter_resize_buffers(PresenterRenderer& renderer, std::uint32_t width, std::uint32_t height) {
  RendererState& r = *renderer.state_;
  r.release_images();
  if (r.window->conn->broken) return lost_connection();
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  auto created = create_images(r, width, height);
  if (!created.ok()) {
    r.release_images();
    return created;
  }
  r.buffer_width = width;
  r.buffer_height = height;
  return {};
}

DestRect presenter_dest_rect(const PresenterRenderer& renderer, std::uint32_t frame_width, std::uint32_t frame_height) {
  return compute_dest_rect(renderer.scale(), renderer.buffer_width(), renderer.buffer_height(), frame_width,
                           frame_height);
}

// Draws the frame into a back buffer the server is not reading and puts the changed area on the
// window, waiting for the server only when both buffers are busy.
RenderResult<void> presenter_present(PresenterRenderer& renderer, const DecodedFrame& frame) {
  RendererState& r = *renderer.state_;
  WindowState& s = *r.window;
  if (s.conn->broken) return lost_connection();
  if (!r.has_buffers) return RenderError::surface_missing("no back buffer");
  Display* d = r.d();
  // Reclaim the buffers the server has finished reading; wait for it only when both are still busy.
  auto reclaim = [&] {
    XEvent ev;
    // Takes completion events alone and leaves the others queued for presenter_pump(). r.shared is
    // tested first because shm_completion may be -1.
    while (r.shared && XCheckTypedEvent(d, s.shm_completion, &ev)) {
      mark_completed(s, reinterpret_cast<XShmCompletionEvent&>(ev).shmseg);
    }
  };
  reclaim();
  if (s.busy[0] && s.busy[1]) {
    // After the round trip the server has handled the earlier puts, so their completion events are
    // in the queue.
    XSync(d, False);
    reclaim();
    if (s.conn->broken) return lost_connection();
  }
  // Client-memory images are never marked busy, so they stay at slot 0, the one
  // create_plain_image() fills.
  const std::size_t i = !s.busy[0] ? 0 : 1;
  XImage* img = r.images[i].image;
  const BgraTarget target{reinterpret_cast<std::uint8_t*>(img->data), static_cast<std::uint32_t>(img->bytes_per_line),
                          r.buffer_width, r.buffer_height};
  // Only what changed since this buffer was drawn is drawn and put again: the window shows the picture
  // put before, which differs from this one there at most.
  const auto drawn = redraw_frame(frame.surface, frame.visible_width, frame.visible_height,
                                  presenter_dest_rect(renderer, frame.visible_width, frame.visible_height), target, i,
                                  r.scratch, r.history);
  if (!drawn) return RenderError::surface_missing("the frame has no pixels to draw");
  if (s.destroyed) return RenderError::call_failed("the window was destroyed", r.shared ? "XShmPutImage" : "XPutImage");
  put_image(s, r.gc, img, r.shared, *drawn);
  // For an empty area put_image() sends nothing, so no completion would come to clear the flag.
  s.busy[i] = r.shared && !drawn->empty();
  // These pointers are borrowed from this renderer; release_images() clears shown before the image
  // or the GC can go.
  s.shown = img;
  s.shown_gc = r.gc;
  s.shown_slot = i;
  s.shown_shared = r.shared;
  // Sends the queued put now, as no reply is awaited that would flush it.
  XFlush(d);
  if (s.conn->broken) return lost_connection();
  return {};
}

}  // namespace media
