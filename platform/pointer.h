#pragma once

// The pointer as the display server shows it: which mouse buttons are down, where the pointer
// is, and the cursor's picture. Read by the pointer telemetry of a recording. The X11 backend
// lives in platform/x11.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core/geometry.h"

namespace norvane {

// The combined state of every pointing device of the session: which buttons are held now, and
// how many presses of each the service has seen since it began watching. A press and release
// quicker than anyone can look (a touchpad's tap) shows only in the counts; a backend that sees
// no press events leaves them at 0.
struct MouseButtons {
  bool left = false;
  bool right = false;
  uint64_t leftPresses = 0;
  uint64_t rightPresses = 0;
  friend bool operator==(const MouseButtons&, const MouseButtons&) = default;
};

// The cursor shown now: premultiplied ARGB pixels (0xAARRGGBB, row by row, width × height), its
// hot spot in pixels from the picture's top-left corner, and a serial number that changes
// whenever the shape may have changed.
struct CursorPicture {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  uint64_t serial = 0;
  std::vector<uint32_t> argb;
};

// Told when the buttons or the cursor may have changed, on a thread of the service's choosing
// (possibly that of a caller of the service). Calls must be short and must not call back into the
// service.
class PointerObserver {
 public:
  virtual ~PointerObserver() = default;
  virtual void pointerButtonsMayHaveChanged() = 0;
  virtual void pointerCursorMayHaveChanged() = 0;
};

// Any thread. The calls are made through every recording of a display, so buttons() and
// currentCursor() answer from state that the backend keeps current by events, without asking the
// display server while nothing changes, and the observer lets samplers sleep until something
// does.
class PointerService {
 public:
  virtual ~PointerService() = default;
  // Starts watching the pointer for `observer` (nullptr: stops telling anyone). Once it returns,
  // no call reaches an observer set before.
  virtual void setObserver(PointerObserver* observer) = 0;
  virtual MouseButtons buttons() = 0;
  // The pointer in global coordinates (points; pixels of the root window on X11), or nothing
  // when it cannot be read (the display server is gone, the pointer is on another screen).
  virtual std::optional<Point> location() = 0;
  // The cursor shown now, or nothing when there is none or it cannot be read.
  virtual std::optional<CursorPicture> currentCursor() = 0;
};

}  // namespace norvane
