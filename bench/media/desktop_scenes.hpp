// Desktop scenes drawn on an X server's root window for the media benchmark, from a near-static
// screen to full-screen scrolling text. Each frame is drawn by one call; the drawing is
// deterministic, so runs compare.
#pragma once

#include <memory>
#include <string>

struct _XDisplay;

namespace media_bench {

class DesktopScene {
 public:
  virtual ~DesktopScene() = default;
  // draw() draws frame `t` (0 first) of a `width` x `height` root window and flushes.
  virtual void draw(_XDisplay* display, int t) = 0;
};

enum class SceneKind {
  NearStatic,      // text-like blocks with one small rectangle moving over them (about 2 % of the screen)
  TypicalDesktop,  // an editor being typed into and scrolled now and then, a busy spinner, a dragged window
  FullMotion,      // text over the whole screen scrolling by 6 pixels a frame
  VideoPlaying,    // a page of text in a browser-like window with a video playing in it (a picture that
                   // changes all over every frame), as much as the encoder's rate at 1080p carries
};

const char* to_string(SceneKind kind);

std::unique_ptr<DesktopScene> make_scene(SceneKind kind, int width, int height);

}  // namespace media_bench
