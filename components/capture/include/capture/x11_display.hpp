// The X11 display backend of desktop capture: XRandR monitors, MIT-SHM image reads, XDamage change
// detection with dirty rectangles, XFixes pointer shapes and XQueryPointer positions.
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "capture/display_backend.hpp"

namespace media {

// open_x11_display() connects to `display_name` (nullptr or "": $DISPLAY). The backend owns its own
// connection; a connection that breaks later makes every call report the device-lost status instead
// of ending the process.
base::Result<std::shared_ptr<DisplayBackend>> open_x11_display(const std::string& display_name);

}  // namespace media
