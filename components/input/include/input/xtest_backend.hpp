// The X11 input backend of the host's injector: replays input records with the XTest extension.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "input/input_injector.hpp"

namespace media {

// open_xtest_backend() connects to `display_name` ("" = $DISPLAY). The virtual desktop is the root
// window. Records become: pointer moves -> motion to the record's pixel (kept on the root); buttons ->
// buttons 1 (left), 3 (right), 2 (middle), 8 (x1), 9 (x2); wheel -> clicks of buttons 4/5 (vertical)
// and 6/7 (horizontal) per 120 units, the remainder kept for the next record; scan codes -> the X
// keycode of the set-1 code (codes without a key are skipped); characters -> the character, typed on
// a spare keycode (one without symbols) bound to it for the purpose. X clients read a press with the
// keymap of the moment they read it, so a spare keeps its binding while it may still be unread: a
// character already bound is typed again on its spare, a new one takes the spare used longest ago,
// and a spare pressed recently is rebound only after a round trip and a grace time for the receiver
// (text with more distinct characters than spares is typed that much slower). Spares are cleared
// when the backend closes. A lost connection makes the batch short, "the X server connection was lost".
// Error: Other "cannot open X display ..." or "XTest extension missing".
//
// `receiver_read`, when given, replaces the grace time: it is called before a spare is rebound, once
// the first `typed` characters of this backend have reached the server's clients, and returns when
// the receiver has read them (a receiver that can say so, such as a test's own window).
using ReceiverRead = std::function<void(std::uint64_t typed)>;
InputResult<std::unique_ptr<InputBackend>> open_xtest_backend(const std::string& display_name,
                                                              ReceiverRead receiver_read = {});

}  // namespace media
