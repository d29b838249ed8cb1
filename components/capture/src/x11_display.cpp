// X11 adapter for desktop capture. All Xlib use of capture lives in this file.
#include "capture/x11_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include <cerrno>

#include "base/page_memory.hpp"
#include "frame_surface/surface_error.hpp"
#include "x11/connection.hpp"

namespace media {

namespace {

CaptureError connection_lost() {
  return CaptureError::of(CaptureErrorKind::ConnectionLost, "the X server connection was lost");
}

// The error of a failed system call: out of segments or memory is a resource limit.
CaptureError system_error(const char* call, int error_number) {
  const std::string detail = errno_detail(error_number);
  if (error_number == ENOSPC || error_number == ENOMEM) {
    return CaptureError::of(CaptureErrorKind::ResourceLimit, std::string(call) + ": " + detail);
  }
  return CaptureError::call_failed(call, detail);
}

// The error of a request the server refused: BadAlloc is a resource limit. A server that cannot
// attach the segment at all (BadAccess: it does not share this machine's memory) is a failed call.
CaptureError protocol_error(const char* request, const x11::ProtocolError& error) {
  if (error.code == BadAlloc) {
    return CaptureError::of(CaptureErrorKind::ResourceLimit, std::string(request) + ": " + error.to_string());
  }
  return CaptureError::call_failed(request, error.to_string());
}

class X11OutputCapture;

class X11Display : public DisplayBackend, public std::enable_shared_from_this<X11Display> {
 public:
  explicit X11Display(std::unique_ptr<x11::Connection> connection) : conn_(std::move(connection)) {
    Display* d = conn_->display;
    root_ = DefaultRootWindow(d);
    int ignored = 0, major = 0, minor = 0;
    has_monitors_ = XRRQueryExtension(d, &ignored, &ignored) && XRRQueryVersion(d, &major, &minor) &&
                    (major > 1 || (major == 1 && minor >= 5));
    XDamageQueryExtension(d, &damage_event_, &ignored);
    XFixesQueryExtension(d, &fixes_event_, &ignored);
  }

  // The outputs are the RandR monitors (RandR 1.5), named by their atoms: the screen's own monitors
  // and any that `xrandr --setmonitor` added, such as the halves of a split screen.
  CaptureResult<std::vector<OutputDesc>> enumerate_outputs() override {
    std::lock_guard guard(mutex_);
    if (conn_->broken) return connection_lost();
    Display* d = conn_->display;
    std::vector<OutputDesc> out;
    int count = 0;
    XRRMonitorInfo* monitors = has_monitors_ ? XRRGetMonitors(d, root_, True, &count) : nullptr;
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      char* name = XGetAtomName(d, m.name);
      if (name == nullptr || m.width <= 0 || m.height <= 0) {
        if (name != nullptr) XFree(name);
        continue;
      }
      out.push_back({name, m.x, m.y, m.x + m.width, m.y + m.height});
      XFree(name);
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    if (out.empty()) {
      // A server without RandR monitors still has its root window.
      out.push_back({"screen", 0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))});
    }
    if (conn_->broken) return connection_lost();
    return out;
  }

  CaptureResult<std::unique_ptr<OutputCapture>> open_output(const std::string& name) override;

  std::mutex mutex_;  // serialises every use of the connection
  std::unique_ptr<x11::Connection> conn_;
  Window root_ = 0;
  bool has_monitors_ = false;  // RandR 1.5 or later
  int damage_event_ = 0;
  int fixes_event_ = 0;
};

// An image in a shared-memory segment that the server writes into. The mapping is shared: surfaces
// made over it keep it mapped after the image is released (the server no longer writes it then).
struct ShmImage {
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool attached = false;
  std::shared_ptr<std::uint8_t> mapping;

  // create() makes and attaches the segment; a server that cannot attach it (one that does not
  // share this machine's memory) fails here, not later with images that never fill.
  CaptureResult<void> create(x11::Connection& conn, unsigned width, unsigned height) {
    Display* d = conn.display;
    Visual* visual = DefaultVisual(d, DefaultScreen(d));
    image = XShmCreateImage(d, visual, static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))), ZPixmap, nullptr, &shm,
                            width, height);
    if (image == nullptr) return CaptureError::call_failed("XShmCreateImage", "no image for the default visual");
    if (image->bits_per_pixel != 32) {
      return CaptureError::call_failed("XShmCreateImage",
                                       std::to_string(image->bits_per_pixel) + " bits per pixel, not 32");
    }
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm.shmid < 0) return system_error("shmget", errno);
    void* address = shmat(shm.shmid, nullptr, 0);
    const int attach_errno = errno;
    shmctl(shm.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (address == reinterpret_cast<void*>(-1)) return system_error("shmat", attach_errno);
    mapping.reset(static_cast<std::uint8_t*>(address), [](std::uint8_t* p) { shmdt(p); });
    // The segment's pages are made here, at open, and not by the first image read into it: made
    // there, while the server writes and the consumer reads, they held each buffer's first frame up
    // by tens of milliseconds at 1080p, on the read and again on its conversion (the first frames
    // after a quality change, whose capture is new).
    base::make_pages(address, static_cast<std::size_t>(image->bytes_per_line) * height);
    shm.shmaddr = image->data = static_cast<char*>(address);
    shm.readOnly = False;
    x11::take_error(conn);
    if (!XShmAttach(d, &shm)) return CaptureError::call_failed("XShmAttach", "refused by Xlib");
    XSync(d, False);
    if (conn.broken) return connection_lost();
    if (const x11::ProtocolError error = x11::take_protocol_error(conn); error.code != 0) {
      return protocol_error("XShmAttach", error);
    }
    attached = true;
    return {};
  }

  void release(Display* d, bool alive) {
    if (attached && alive) XShmDetach(d, &shm);
    attached = false;
    shm.shmaddr = nullptr;
    mapping.reset();
    if (image != nullptr) {
      image->data = nullptr;
      XDestroyImage(image);
      image = nullptr;
    }
  }
};

// One of the images the desktop is read into and handed out from, as a surface that consumers may
// keep. It is brought up to date again, with what changed since it was last, only once nobody else
// holds its surface.
struct RingBuffer {
  ShmImage shm;
  std::optional<FrameSurface> surface;
  std::vector<Rect> stale;  // changed since the buffer was last brought up to date
  bool stale_all = true;
  std::uint64_t taken = 0;  // when it was last taken for an image (a count of takes)
};

class X11OutputCapture : public OutputCapture {
 public:
  X11OutputCapture(std::shared_ptr<X11Display> display, OutputDesc output) : x_(std::move(display)), output_(output) {}

  CaptureResult<void> open() {
    Display* d = x_->conn_->display;
    const auto width = static_cast<unsigned>(output_.right - output_.left);
    const auto height = static_cast<unsigned>(output_.bottom - output_.top);
    if (!XShmQueryExtension(d)) return CaptureError::call_failed("XShmQueryExtension", "the server lacks MIT-SHM");
    ring_.resize(kRingSize);
    for (RingBuffer& b : ring_) {
      ORV_TRY(create_buffer(b));
    }
    // Small changes are read into the scratch image and copied into place; without one, every
    // change reads the whole monitor.
    if (!scratch_.create(*x_->conn_, width, height).ok()) scratch_.release(d, !x_->conn_->broken);
    damage_ = XDamageCreate(d, x_->root_, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(d, nullptr, 0);
    XFixesSelectCursorInput(d, x_->root_, XFixesDisplayCursorNotifyMask);
    XSync(d, False);
    if (x_->conn_->broken) return connection_lost();
    return {};
  }

  ~X11OutputCapture() override {
    std::lock_guard guard(x_->mutex_);
    Display* d = x_->conn_->display;
    const bool alive = !x_->conn_->broken;
    if (alive) {
      if (damage_ != 0) XDamageDestroy(d, damage_);
      if (region_ != 0) XFixesDestroyRegion(d, region_);
      XFixesSelectCursorInput(d, x_->root_, 0);
    }
    for (RingBuffer& b : ring_) b.shm.release(d, alive);
    scratch_.release(d, alive);
    if (alive) XSync(d, False);
  }

  std::optional<CaptureMode> desc() override {
    return CaptureMode{static_cast<std::uint32_t>(output_.right - output_.left),
                           static_cast<std::uint32_t>(output_.bottom - output_.top)};
  }

  CaptureResult<bool> acquire_next_frame(std::uint32_t timeout_ms, AcquiredFrameInfo& info,
                                         std::optional<DesktopImage>& image) override {
    std::lock_guard guard(x_->mutex_);
    Display* d = x_->conn_->display;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (x_->conn_->broken) return connection_lost();
      drain_events(d);
      if (damage_count_ > 0) collect_damage(d);
      PointerFrameInfo pointer = query_pointer(d);
      const bool pointer_changed = !last_pointer_ || pointer.x != last_pointer_->x || pointer.y != last_pointer_->y ||
                                   pointer.visible != last_pointer_->visible;
      if (first_ || !pending_dirty_.empty() || pointer_changed || shape_changed_) {
        ORV_TRY(take_frame(d, pointer, info, image));
        return true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // The pointer has no change events of its own: look again every few milliseconds.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 4)));
    }
  }

  bool frame_pointer_shape(std::span<std::uint8_t> buffer, PointerShapeInfo& info) override {
    if (shape_pixels_.empty() || buffer.size() < shape_pixels_.size()) return false;
    std::copy(shape_pixels_.begin(), shape_pixels_.end(), buffer.begin());
    info = shape_info_;
    return true;
  }

  bool frame_dirty_rects(std::vector<Rect>& out) override {
    out = dirty_;
    return true;
  }

  void release_frame() override {
    dirty_.clear();
    shape_pixels_.clear();
  }

 private:
  void drain_events(Display* d) {
    while (!x_->conn_->broken && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == x_->damage_event_ + XDamageNotify) {
        ++damage_count_;
      } else if (event.type == x_->fixes_event_ + XFixesCursorNotify) {
        shape_changed_ = true;
      }
    }
  }

  // Takes the damage the server collected and keeps the parts on this monitor, monitor-relative.
  // Drawing elsewhere on the screen (another monitor) is no change here.
  void collect_damage(Display* d) {
    XDamageSubtract(d, damage_, None, region_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(d, region_, &count);
    const Rect monitor{output_.left, output_.top, output_.right, output_.bottom};
    for (int i = 0; i < count; ++i) {
      const std::int32_t l = std::max<std::int32_t>(rects[i].x, monitor.left);
      const std::int32_t t = std::max<std::int32_t>(rects[i].y, monitor.top);
      const std::int32_t r = std::min<std::int32_t>(rects[i].x + rects[i].width, monitor.right);
      const std::int32_t b = std::min<std::int32_t>(rects[i].y + rects[i].height, monitor.bottom);
      if (l < r && t < b) {
        pending_dirty_.push_back({l - monitor.left, t - monitor.top, r - monitor.left, b - monitor.top});
      }
    }
    if (rects != nullptr) XFree(rects);
    damage_count_ = 0;
  }

  PointerFrameInfo query_pointer(Display* d) {
    Window root_return = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    PointerFrameInfo p;
    // X keeps no "hidden" state for the pointer; it is visible while it is on this screen.
    p.visible = XQueryPointer(d, x_->root_, &root_return, &child, &rx, &ry, &wx, &wy, &mask) == True;
    p.x = rx;
    p.y = ry;
    return p;
  }

  void read_shape(Display* d) {
    XFixesCursorImage* cursor = XFixesGetCursorImage(d);
    if (cursor == nullptr) return;
    const std::size_t count = std::size_t(cursor->width) * cursor->height;
    shape_pixels_.resize(count * 4);
    // XFixes delivers one premultiplied ARGB value per unsigned long; the message carries BGRA bytes.
    for (std::size_t i = 0; i < count; ++i) {
      const auto argb = static_cast<std::uint32_t>(cursor->pixels[i]);
      shape_pixels_[i * 4 + 0] = static_cast<std::uint8_t>(argb);
      shape_pixels_[i * 4 + 1] = static_cast<std::uint8_t>(argb >> 8);
      shape_pixels_[i * 4 + 2] = static_cast<std::uint8_t>(argb >> 16);
      shape_pixels_[i * 4 + 3] = static_cast<std::uint8_t>(argb >> 24);
    }
    shape_info_ = {static_cast<std::uint32_t>(PointerShapeType::Color), cursor->width, cursor->height,
                   static_cast<std::uint32_t>(cursor->width) * 4, cursor->xhot, cursor->yhot};
    XFree(cursor);
  }

  CaptureResult<void> create_buffer(RingBuffer& b) {
    const auto width = static_cast<unsigned>(output_.right - output_.left);
    const auto height = static_cast<unsigned>(output_.bottom - output_.top);
    b = RingBuffer{};
    ORV_TRY(b.shm.create(*x_->conn_, width, height));
    // The segment holds rows of exactly width * 4 bytes, as a Bgra8 surface lays them out.
    if (static_cast<unsigned>(b.shm.image->bytes_per_line) != width * 4) {
      return CaptureError::call_failed("XShmCreateImage", "rows of " + std::to_string(b.shm.image->bytes_per_line) +
                                                              " bytes, not " + std::to_string(width * 4));
    }
    auto surface = FrameSurface::wrap(width, height, PixelFormat::Bgra8, b.shm.mapping);
    if (!surface.ok()) return CaptureError::call_failed("FrameSurface::wrap", surface.error().to_string());
    b.surface = std::move(surface).value();
    return {};
  }

  // The buffer to read the next image into: the first of the ring that nobody else holds, so that
  // the same one or two buffers serve while consumers let go in time: their memory stays warm, and
  // they have fewer changes to catch up on than a buffer last written several frames ago (a quarter
  // less time for a screen in full motion, half for a typical desktop). When consumers hold them
  // all, the one taken longest ago leaves the ring (its holders keep the memory) for a new one.
  CaptureResult<RingBuffer*> take_buffer(Display* d) {
    for (RingBuffer& b : ring_) {
      if (!b.surface->is_shared()) {
        b.taken = ++takes_;
        return &b;
      }
    }
    RingBuffer& oldest = *std::min_element(ring_.begin(), ring_.end(),
                                           [](const RingBuffer& a, const RingBuffer& b) { return a.taken < b.taken; });
    oldest.shm.release(d, !x_->conn_->broken);
    ORV_TRY(create_buffer(oldest));
    oldest.taken = ++takes_;
    return &oldest;
  }

  // Brings `b` up to date: the rectangles changed since it was last alone when they are few and
  // small, else the whole monitor.
  bool bring_up_to_date(Display* d, RingBuffer& b) {
    XImage* target = b.shm.image;
    const std::int64_t monitor_area = std::int64_t(target->width) * target->height;
    std::vector<Rect> reads = std::move(b.stale);
    b.stale.clear();
    if (reads.size() > 4) {
      Rect box = reads.front();
      for (const Rect& r : reads) {
        box = {std::min(box.left, r.left), std::min(box.top, r.top), std::max(box.right, r.right),
               std::max(box.bottom, r.bottom)};
      }
      reads = {box};
    }
    std::int64_t area = 0;
    for (const Rect& r : reads) area += std::int64_t(r.right - r.left) * (r.bottom - r.top);
    const bool whole = b.stale_all || scratch_.image == nullptr || area * 5 > monitor_area * 2;
    b.stale_all = false;
    if (whole) return XShmGetImage(d, x_->root_, target, output_.left, output_.top, AllPlanes);
    XImage* scratch = scratch_.image;
    for (const Rect& r : reads) {
      const int w = r.right - r.left, h = r.bottom - r.top;
      scratch->width = w;
      scratch->height = h;
      scratch->bytes_per_line = w * 4;
      if (!XShmGetImage(d, x_->root_, scratch, output_.left + r.left, output_.top + r.top, AllPlanes)) return false;
      for (int y = 0; y < h; ++y) {
        std::memcpy(target->data + std::size_t(r.top + y) * target->bytes_per_line + std::size_t(r.left) * 4,
                    scratch->data + std::size_t(y) * w * 4, std::size_t(w) * 4);
      }
    }
    return true;
  }

  // start_from_latest(): a buffer that would be read whole (one not used yet, or made anew) starts as
  // a copy of the one read last instead, and so has only what changed since that one to read. A whole
  // read takes the server 25 to 45 ms at 1080p on a busy machine, the copy a few; it would hold up a
  // new capture's first frames from each buffer (the first ones after a quality change).
  void start_from_latest(RingBuffer& b) {
    if (latest_ == nullptr || latest_ == &b || latest_->stale_all) return;
    const XImage* from = latest_->shm.image;
    XImage* to = b.shm.image;
    if (from->bytes_per_line != to->bytes_per_line || from->height != to->height) return;
    std::memcpy(to->data, from->data, std::size_t(to->bytes_per_line) * to->height);
    b.stale = latest_->stale;
    b.stale_all = false;
  }

  // Records this frame's changes against every buffer; past this many rectangles a buffer is read
  // whole the next time.
  void mark_stale() {
    constexpr std::size_t kMaxStaleRects = 64;
    for (RingBuffer& b : ring_) {
      if (b.stale_all) continue;
      if (b.stale.size() + dirty_.size() > kMaxStaleRects) {
        b.stale_all = true;
        b.stale.clear();
      } else {
        b.stale.insert(b.stale.end(), dirty_.begin(), dirty_.end());
      }
    }
  }

  CaptureResult<void> take_frame(Display* d, const PointerFrameInfo& pointer, AcquiredFrameInfo& info,
                                 std::optional<DesktopImage>& image) {
    info = {};
    info.pointer = pointer;
    last_pointer_ = pointer;
    if (shape_changed_ || first_) {
      read_shape(d);
      info.pointer.shape_buffer_size = static_cast<std::uint32_t>(shape_pixels_.size());
      shape_changed_ = false;
    }
    const bool image_changed = first_ || !pending_dirty_.empty();
    if (x_->conn_->broken) return connection_lost();
    if (!image_changed) return {};
    dirty_.clear();
    if (first_) {
      dirty_.push_back({0, 0, output_.right - output_.left, output_.bottom - output_.top});
    } else {
      dirty_.swap(pending_dirty_);
    }
    pending_dirty_.clear();
    mark_stale();
    auto taken = take_buffer(d);
    if (x_->conn_->broken) return connection_lost();
    if (!taken.ok()) return std::move(taken).error();
    RingBuffer* buffer = *taken;
    if (buffer->stale_all) start_from_latest(*buffer);
    x11::take_error(*x_->conn_);
    if (!bring_up_to_date(d, *buffer)) {
      buffer->stale_all = true;
      latest_ = nullptr;
      if (x_->conn_->broken) return connection_lost();
      // Typically a monitor that shrank under the read: the capture is re-created at the new size.
      const x11::ProtocolError error = x11::take_protocol_error(*x_->conn_);
      return CaptureError::of(CaptureErrorKind::CaptureLost,
                              "XShmGetImage: " + (error.code != 0 ? error.to_string() : std::string("no image")));
    }
    if (x_->conn_->broken) return connection_lost();
    image = DesktopImage{reinterpret_cast<const std::uint8_t*>(buffer->shm.image->data),
                         static_cast<std::uint32_t>(buffer->shm.image->bytes_per_line),
                         static_cast<std::uint32_t>(buffer->shm.image->width),
                         static_cast<std::uint32_t>(buffer->shm.image->height), buffer->surface};
    latest_ = buffer;
    first_ = false;
    return {};
  }

  std::shared_ptr<X11Display> x_;
  OutputDesc output_;
  static constexpr std::size_t kRingSize = 4;
  std::vector<RingBuffer> ring_;  // the images handed out
  std::uint64_t takes_ = 0;       // buffers taken so far
  RingBuffer* latest_ = nullptr;  // the buffer the last image was read into, while it is whole
  ShmImage scratch_;              // the server writes changed rectangles here, rows packed
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  bool first_ = true;
  std::uint32_t damage_count_ = 0;  // damage events not yet collected
  std::vector<Rect> pending_dirty_;  // the changes on this monitor, not yet handed out
  bool shape_changed_ = false;
  std::optional<PointerFrameInfo> last_pointer_;
  std::vector<Rect> dirty_;
  std::vector<std::uint8_t> shape_pixels_;
  PointerShapeInfo shape_info_;
};

CaptureResult<std::unique_ptr<OutputCapture>> X11Display::open_output(const std::string& name) {
  ORV_ASSIGN_OR_RETURN(auto outputs, enumerate_outputs());
  auto it = std::find_if(outputs.begin(), outputs.end(), [&](const OutputDesc& o) { return o.name == name; });
  if (it == outputs.end()) return CaptureError::of(CaptureErrorKind::DisplayChanged, "no monitor " + name);
  auto stream = std::make_unique<X11OutputCapture>(shared_from_this(), *it);
  CaptureResult<void> opened;
  {
    std::lock_guard guard(mutex_);
    opened = stream->open();
  }
  if (!opened.ok()) return std::move(opened).error();  // the half-open capture is dropped outside the lock it takes itself
  return std::unique_ptr<OutputCapture>(std::move(stream));
}

}  // namespace

base::Result<std::shared_ptr<DisplayBackend>> open_x11_display(const std::string& display_name) {
  auto opened = x11::open(display_name);
  if (!opened.ok()) return base::io_error("x11: " + opened.error().message);
  std::unique_ptr<x11::Connection> conn = std::move(opened).value();
  int ignored = 0;
  if (!XDamageQueryExtension(conn->display, &ignored, &ignored) ||
      !XFixesQueryExtension(conn->display, &ignored, &ignored) || !XShmQueryExtension(conn->display)) {
    return base::io_error("x11: the display lacks DAMAGE, XFIXES or MIT-SHM");
  }
  int major = 2, minor = 0;
  XFixesQueryVersion(conn->display, &major, &minor);
  major = 1;
  minor = 1;
  XDamageQueryVersion(conn->display, &major, &minor);
  return std::shared_ptr<DisplayBackend>(std::make_shared<X11Display>(std::move(conn)));
}

}  // namespace media
