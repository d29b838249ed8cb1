#include "desktop_scenes.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace media_bench {

namespace {

constexpr int kLineHeight = 16;  // the server's built-in "fixed" font is 6 x 13
constexpr int kBaseline = 12;
constexpr unsigned long kPaper = 0xF4F4F0, kInk = 0x202428, kKeyword = 0x1F50B0, kLiteral = 0xA03020;

// Line `n` of a source file: indented words and punctuation, the first word in the keyword colour and
// a string literal now and then.
struct CodeLine {
  int indent = 0;
  std::string keyword, body, literal;
};

CodeLine code_line(int n) {
  static const char* const kKeywords[] = {"if", "for", "return", "const auto", "while", "switch", "case", "std::size_t"};
  static const char* const kWords[] = {"value", "limit", "frame", "encoder", "result", "buffer", "index", "count",
                                       "width", "height", "pixels", "surface", "next", "config", "stride", "rows"};
  static const char* const kPunctuation[] = {" = ", "(", ", ", ") ", "; ", " + ", "->", "[", "] ", " < ", " * "};
  std::uint32_t x = static_cast<std::uint32_t>(n) * 2654435761u + 12345u;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  CodeLine line;
  if (n % 9 == 8) return line;  // a blank line between blocks
  line.indent = static_cast<int>(next() % 5) * 4;
  line.keyword = kKeywords[next() % std::size(kKeywords)];
  const int words = 3 + static_cast<int>(next() % 9);
  for (int i = 0; i < words; ++i) {
    line.body += kPunctuation[next() % std::size(kPunctuation)];
    line.body += kWords[next() % std::size(kWords)];
    if (next() % 4 == 0) line.body += std::to_string(next() % 1000);
  }
  if (next() % 3 == 0) line.literal = " \"frame " + std::to_string(next() % 100000) + " of the session\";";
  return line;
}

void draw_code_line(Display* d, Drawable target, GC gc, int x, int y_top, int n, int max_chars) {
  const CodeLine line = code_line(n);
  int col = line.indent;
  auto put = [&](const std::string& text, unsigned long colour) {
    if (col >= max_chars || text.empty()) return;
    const int count = std::min<int>(static_cast<int>(text.size()), max_chars - col);
    XSetForeground(d, gc, colour);
    XDrawString(d, target, gc, x + col * 6, y_top + kBaseline, text.data(), count);
    col += count;
  };
  put(line.keyword, kKeyword);
  put(line.body, kInk);
  put(line.literal, kLiteral);
}

void fill(Display* d, GC gc, int x, int y, int w, int h, unsigned long colour) {
  if (w <= 0 || h <= 0) return;
  XSetForeground(d, gc, colour);
  XFillRectangle(d, DefaultRootWindow(d), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
}

class SceneBase : public DesktopScene {
 public:
  SceneBase(int width, int height) : w_(width), h_(height) {}
  ~SceneBase() override {
    if (gc_ != nullptr) XFreeGC(display_, gc_);
  }

  void draw(Display* d, int t) override {
    if (gc_ == nullptr) {
      display_ = d;
      gc_ = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
      XFontStruct* font = XLoadQueryFont(d, "fixed");
      if (font != nullptr) {
        XSetFont(d, gc_, font->fid);
        XFreeFont(d, font);  // the server keeps the font while the GC uses it
      }
    }
    frame(d, t);
    XFlush(d);
  }

 protected:
  virtual void frame(Display* d, int t) = 0;
  int w_, h_;
  Display* display_ = nullptr;
  GC gc_ = nullptr;
};

// The benchmark's first scene, unchanged so that its figures stay comparable.
class NearStatic final : public SceneBase {
 public:
  using SceneBase::SceneBase;
  void frame(Display* d, int t) override {
    Window root = DefaultRootWindow(d);
    if (t == 0) {
      for (int y = 0; y < h_; y += 18) {
        for (int x = 0; x < w_; x += 9) {
          XSetForeground(d, gc_, ((x * 31 + y * 17) % 7 == 0) ? 0x202020 : 0xE8E8E8);
          XFillRectangle(d, root, gc_, x, y, 7, 12);
        }
      }
    }
    XSetForeground(d, gc_, 0x3070C0 + t * 1337 % 0x3F);
    XFillRectangle(d, root, gc_, (t * 7) % (w_ - 240), (t * 3) % (h_ - 154), 240, 154);
  }
};

class FullMotion final : public SceneBase {
 public:
  using SceneBase::SceneBase;
  static constexpr int kStep = 6;

  void frame(Display* d, int t) override {
    Window root = DefaultRootWindow(d);
    const int offset = t * kStep;  // the document row at the top of the screen
    if (t == 0) {
      draw_rows(d, 0, h_, offset);
      return;
    }
    XCopyArea(d, root, root, gc_, 0, kStep, static_cast<unsigned>(w_), static_cast<unsigned>(h_ - kStep), 0, 0);
    draw_rows(d, h_ - kStep, h_, offset);
  }

 private:
  // Draws screen rows [from, to) of the document scrolled by `offset`.
  void draw_rows(Display* d, int from, int to, int offset) {
    XRectangle band{0, static_cast<short>(from), static_cast<unsigned short>(w_), static_cast<unsigned short>(to - from)};
    XSetClipRectangles(d, gc_, 0, 0, &band, 1, Unsorted);
    fill(d, gc_, 0, from, w_, to - from, kPaper);
    for (int line = (offset + from) / kLineHeight; line * kLineHeight < offset + to; ++line) {
      draw_code_line(d, DefaultRootWindow(d), gc_, 4, line * kLineHeight - offset, line, (w_ - 8) / 6);
    }
    XSetClipMask(d, gc_, 0);
  }
};

// An editor window being typed into (a glyph every fourth frame, scrolling a line when the page is
// full), a spinner in its status bar and a terminal window dragged up and down beside it now and then.
class TypicalDesktop final : public SceneBase {
 public:
  TypicalDesktop(int width, int height)
      : SceneBase(width, height),
        ex_(width / 12),
        ey_(height / 10),
        ew_(width * 55 / 100),
        eh_(height * 7 / 10),
        tx_(width * 70 / 100),
        tw_(std::min(width * 27 / 100, 480)),
        th_(height * 3 / 10) {}

  void frame(Display* d, int t) override {
    if (t == 0) {
      fill(d, gc_, 0, 0, w_, h_, kDesktop);
      for (int i = 0; i < 6; ++i) fill(d, gc_, 16, 24 + i * 90, 48, 48, 0xD0D8E0);  // icons
      fill(d, gc_, ex_, ey_, ew_, 22, 0x3A4A5A);                                    // title bar
      fill(d, gc_, ex_, ey_ + 22, ew_, eh_ - 22, kPaper);
      for (int i = 0; i < page_lines(); ++i) draw_code_line(d, DefaultRootWindow(d), gc_, ex_ + 8, text_top() + i * kLineHeight, i, columns());
      typed_line_ = page_lines() - 1;
      fill(d, gc_, ex_, text_top() + typed_line_ * kLineHeight, ew_, kLineHeight, kPaper);
      draw_terminal(d, terminal_y(0));
    }
    if (t % 4 == 0) type_glyph(d, t / 4);
    spin(d, t);
    const int was = terminal_y(t - 1), now = terminal_y(t);
    if (t > 0 && now != was) {
      // Uncover the desktop behind where the window was, then draw it at its new place.
      if (now > was) fill(d, gc_, tx_, was, tw_, now - was, kDesktop);
      else fill(d, gc_, tx_, now + th_, tw_, was - now, kDesktop);
      draw_terminal(d, now);
    }
  }

 private:
  static constexpr unsigned long kDesktop = 0x2E5E7E;
  int text_top() const { return ey_ + 30; }
  int page_lines() const { return (eh_ - 30 - 24) / kLineHeight; }
  int columns() const { return (ew_ - 16) / 6; }

  // Still for a second, then a second of dragging down, still, dragging up.
  int terminal_y(int t) const {
    const int top = h_ / 8, travel = h_ / 3;
    const int phase = std::max(t, 0) % 240;
    if (phase < 60) return top;
    if (phase < 120) return top + travel * (phase - 60) / 60;
    if (phase < 180) return top + travel;
    return top + travel - travel * (phase - 180) / 60;
  }

  void draw_terminal(Display* d, int y) {
    fill(d, gc_, tx_, y, tw_, 20, 0x505860);
    fill(d, gc_, tx_, y + 20, tw_, th_ - 20, 0x101418);
    XSetForeground(d, gc_, 0xC8D0C0);
    for (int i = 0; 24 + (i + 1) * kLineHeight < th_; ++i) {
      const std::string text = "$ make -j4 target_" + std::to_string(i * 37 % 101) + "  [" + std::to_string(i * 7 % 100) + "%]";
      XDrawString(d, DefaultRootWindow(d), gc_, tx_ + 6, y + 24 + i * kLineHeight + kBaseline, text.data(),
                  static_cast<int>(std::min<std::size_t>(text.size(), static_cast<std::size_t>((tw_ - 12) / 6))));
    }
  }

  void type_glyph(Display* d, int n) {
    static const char kText[] = "for (auto& frame : frames) encode(frame, config.bitrate_bps); ";
    const int width = std::min<int>(60, columns());
    const int col = n % width;
    if (col == 0 && n > 0) {
      fill(d, gc_, ex_ + 8 + width * 6, text_top() + typed_line_ * kLineHeight, 2, kLineHeight - 2, kPaper);
      ++typed_line_;
      if (typed_line_ >= page_lines()) {  // the page is full: scroll the text up one line
        const int top = text_top();
        XCopyArea(d, DefaultRootWindow(d), DefaultRootWindow(d), gc_, ex_, top + kLineHeight, static_cast<unsigned>(ew_),
                  static_cast<unsigned>((page_lines() - 1) * kLineHeight), ex_, top);
        typed_line_ = page_lines() - 1;
        fill(d, gc_, ex_, top + typed_line_ * kLineHeight, ew_, kLineHeight, kPaper);
      }
    }
    const int y = text_top() + typed_line_ * kLineHeight;
    const int x = ex_ + 8 + col * 6;
    fill(d, gc_, x, y, 6, kLineHeight - 2, kPaper);  // the caret was here
    XSetForeground(d, gc_, kInk);
    XDrawString(d, DefaultRootWindow(d), gc_, x, y + kBaseline, &kText[n % (sizeof kText - 1)], 1);
    fill(d, gc_, x + 6, y, 2, kLineHeight - 2, kInk);  // the caret
  }

  void spin(Display* d, int t) {
    const int cx = ex_ + ew_ - 20, cy = ey_ + eh_ - 12;
    fill(d, gc_, cx - 10, cy - 10, 20, 20, 0xE0E0E0);
    XSetForeground(d, gc_, 0x3070C0);
    XFillArc(d, DefaultRootWindow(d), gc_, cx - 9, cy - 9, 18, 18, (t * 12 % 360) * 64, 90 * 64);
  }

  int ex_, ey_, ew_, eh_;  // the editor window
  int tx_, tw_, th_;       // the terminal window (its top moves)
  int typed_line_ = 0;
};

// A browser-like window over the desktop: a page of text with a video playing beside it. The video is
// a moving interference of waves with a fine moving grain, new all over in every frame, so that the
// encoder has more to code than its rate carries and spends all of it (as on a desktop showing a
// video, where the frames are as large as the rate allows).
class VideoPlaying final : public SceneBase {
 public:
  VideoPlaying(int width, int height)
      : SceneBase(width, height),
        wx_(width / 16),
        wy_(height / 16),
        ww_(width - width / 8),
        wh_(height - height / 8),
        vw_(std::min(width * 25 / 100, 480) & ~1),
        vh_((vw_ * 9 / 16) & ~1),
        vx_(wx_ + ww_ - vw_ - 24),
        vy_(wy_ + 60) {}
  ~VideoPlaying() override {
    if (image_ != nullptr) {
      image_->data = nullptr;  // the pixels are ours
      XDestroyImage(image_);
    }
  }

  void frame(Display* d, int t) override {
    if (t == 0) {
      fill(d, gc_, 0, 0, w_, h_, 0x2E5E7E);
      fill(d, gc_, wx_, wy_, ww_, 30, 0x3A4A5A);  // title and address bar
      fill(d, gc_, wx_, wy_ + 30, ww_, wh_ - 30, kPaper);
      const int columns = (vx_ - wx_ - 40) / 6;
      for (int i = 0; 60 + (i + 1) * kLineHeight < wh_; ++i) {
        draw_code_line(d, DefaultRootWindow(d), gc_, wx_ + 12, wy_ + 44 + i * kLineHeight, i, columns);
      }
      const int screen = DefaultScreen(d);
      pixels_.assign(std::size_t(vw_) * vh_, 0);
      image_ = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0,
                            reinterpret_cast<char*>(pixels_.data()), static_cast<unsigned>(vw_),
                            static_cast<unsigned>(vh_), 32, 0);
      for (int i = 0; i < 256; ++i) {
        const double a = i * 2 * M_PI / 256;
        palette_[i] = (std::uint32_t(127 + 127 * std::sin(a)) << 16) | (std::uint32_t(127 + 127 * std::sin(a + 2.1)) << 8) |
                      std::uint32_t(127 + 127 * std::sin(a + 4.2));
      }
    }
    if (image_ == nullptr) return;
    // Three waves (across, down and diagonal) moving at their own speeds, and a grain that moves too.
    std::vector<int> across(static_cast<std::size_t>(vw_)), down(static_cast<std::size_t>(vh_)),
        diagonal(static_cast<std::size_t>(vw_ + vh_));
    for (int x = 0; x < vw_; ++x) across[x] = int(64 + 63 * std::sin(x / 23.0 + t * 0.11));
    for (int y = 0; y < vh_; ++y) down[y] = int(64 + 63 * std::sin(y / 17.0 - t * 0.07));
    for (int i = 0; i < vw_ + vh_; ++i) diagonal[i] = int(64 + 63 * std::sin(i / 31.0 + t * 0.05));
    std::uint32_t grain = 2463534242u + std::uint32_t(t) * 747796405u;
    for (int y = 0; y < vh_; ++y) {
      std::uint32_t* row = pixels_.data() + std::size_t(y) * vw_;
      for (int x = 0; x < vw_; ++x) {
        grain ^= grain << 13;
        grain ^= grain >> 17;
        grain ^= grain << 5;
        row[x] = palette_[(across[x] + down[y] + diagonal[x + y] + int(grain & 63)) & 255];
      }
    }
    XPutImage(d, DefaultRootWindow(d), gc_, image_, 0, 0, vx_, vy_, static_cast<unsigned>(vw_), static_cast<unsigned>(vh_));
  }

 private:
  int wx_, wy_, ww_, wh_;  // the window
  int vw_, vh_, vx_, vy_;  // the video in it
  std::vector<std::uint32_t> pixels_;
  std::uint32_t palette_[256] = {};
  XImage* image_ = nullptr;
};

}  // namespace

const char* to_string(SceneKind kind) {
  switch (kind) {
    case SceneKind::NearStatic: return "near-static";
    case SceneKind::TypicalDesktop: return "typical desktop";
    case SceneKind::FullMotion: return "full-motion scrolling text";
    case SceneKind::VideoPlaying: return "a video playing in a browser window";
  }
  return "unknown";
}

std::unique_ptr<DesktopScene> make_scene(SceneKind kind, int width, int height) {
  switch (kind) {
    case SceneKind::NearStatic: return std::make_unique<NearStatic>(width, height);
    case SceneKind::TypicalDesktop: return std::make_unique<TypicalDesktop>(width, height);
    case SceneKind::FullMotion: return std::make_unique<FullMotion>(width, height);
    case SceneKind::VideoPlaying: return std::make_unique<VideoPlaying>(width, height);
  }
  return nullptr;
}

}  // namespace media_bench
