#pragma once

// What a `--capabilities` report says of the X display: whether it opens, and which of the
// extensions the capture, the telemetry and the picker rely on it has.

#include <string>

namespace norvane::x11 {

struct X11Probe {
  bool opened = false;
  std::string display;        // the display's name (":1"), or DISPLAY as given
  std::string error;          // why it did not open
  bool sharedMemory = false;  // MIT-SHM: the screen grabs
  bool damage = false;        // DAMAGE: pictures only when the screen changes
  bool fixes = false;         // XFIXES: regions (any version)
  bool cursorImages = false;  // XFIXES 2 or later: the cursor's picture
  bool composite = false;     // Composite 0.2 or later: a window's own contents
  bool rawInput = false;      // XInput 2.1 or later: presses whoever holds the pointer
};

// Opens the display DISPLAY names, asks for the extensions and closes it again.
X11Probe probeX11Display();

}  // namespace norvane::x11
