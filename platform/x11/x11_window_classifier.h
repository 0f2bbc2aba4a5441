#pragma once

// How the X11 source picker treats the top-level window under the pointer: an application window
// it may pick, the desktop (which stands for the monitor under the pointer), or something a click
// ignores. The rule itself is a pure function of what the server says of the window; the
// classifier asks the server for those facts. Used on the picking thread only.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/content_picker.h"
#include "platform/screen_capture.h"
#include "platform/x11/x11_connection.h"

namespace norvane::x11 {

// What a click on a top-level window picks.
struct PickTarget {
  enum class Kind { kIgnored, kWindow, kDesktop };
  Kind kind = Kind::kIgnored;
  xcb_window_t frame = XCB_NONE;
  xcb_window_t client = XCB_NONE;
  Rect frameRect;  // root coordinates, border included
};

// What the server says of a top-level window (a window manager's frame, or a client of its own).
struct TopLevelFacts {
  bool isRoot = false;  // no window at all, or the root window: the desktop
  bool gone = false;    // it went away while being asked about
  // A window with WM_STATE in or below it: an application's client window.
  bool hasClient = false;
  // Without a client: the layer of its own _NET_WM_WINDOW_TYPE, and whether it is an
  // override-redirect pop-up.
  std::optional<int64_t> typeLayer;
  bool overrideRedirect = false;
  // With a client: the client as the screen capture service lists it; null when it is not listed.
  const Window* listedClient = nullptr;
};

// The rule. Desktop-type windows and frames without a client (the window manager's furniture, a
// desktop drawn without a window type) are the desktop; pop-ups, windows of another layer than 0,
// unlisted clients and clients whose WM_CLASS class is among `config.excludedBundleIDs` are
// ignored. A window that may not be picked by itself (allowsWindow false) stands for the desktop;
// the desktop is ignored when displays may not be picked.
PickTarget::Kind classifyTopLevel(const TopLevelFacts& facts, const PickerConfiguration& config);

// The monitor containing (x, y), else the nearest one; null when there are none.
const Display* displayAt(const std::vector<Display>& displays, int x, int y);

class WindowClassifier {
 public:
  // `connection` and `config` outlive the classifier.
  WindowClassifier(const Connection& connection, const PickerConfiguration& config);

  // Asks for the atoms it needs and lists the displays and windows.
  Status setUp();
  // Lists the displays and windows again (windows may have come, gone or moved); on failure the
  // listing before stays.
  void refresh();

  // Asks the server about the top-level `child` and classifies it. A client that is not listed
  // yet is looked for in a new listing.
  PickTarget classify(xcb_window_t child);

  const Window* listedWindow(xcb_window_t client) const;
  const Display* displayAt(int x, int y) const { return x11::displayAt(content_.displays, x, y); }

 private:
  // The layer of `w` by its own _NET_WM_WINDOW_TYPE, nothing when it has no known type.
  std::optional<int64_t> typeLayer(xcb_window_t w);
  // The client window in or below `frame`: the first with WM_STATE, breadth first (as xprop and
  // xwininfo find it through a window manager's frame). XCB_NONE when there is none.
  xcb_window_t findClient(xcb_window_t frame);

  const Connection& conn_;
  const PickerConfiguration& config_;
  xcb_atom_t wmState_ = XCB_NONE;
  xcb_atom_t windowType_ = XCB_NONE;
  ShareableContent content_;
};

}  // namespace norvane::x11
