#pragma once

// What an X display offers for recording: its monitors and its top-level application windows.
//
// Displays are the RandR 1.5 monitors (the whole root window when there are none), identified by
// the monitor's name atom, which is unique per monitor and stable for the life of the server.
// Points are pixels.
//
// Windows are the window manager's client windows (_NET_CLIENT_LIST_STACKING, else
// _NET_CLIENT_LIST), front to back. A window's frame is its client area in root coordinates,
// without the window manager's decorations: that is what a window capture records. Its title is
// _NET_WM_NAME, else WM_NAME (absent when neither property exists; present and empty when the
// property is empty). Its owning application is named by the WM_CLASS class, which is also its
// bundle identifier; without WM_CLASS, by the process name of _NET_WM_PID (from /proc, local
// clients only) with an empty bundle identifier; absent when neither is known.

#include <string>
#include <string_view>

#include "platform/screen_capture.h"
#include "platform/x11/x11_connection.h"

namespace norvane::x11 {

// The layer of a window by its EWMH type (the full atom name, e.g. "_NET_WM_WINDOW_TYPE_DOCK"),
// on the usual desktop stacking levels: 0 for application windows (normal, dialog, utility,
// unknown types), 3 toolbar and torn-off menu, 8 splash screen, 20 dock and panel, 25
// notification, 101 drop-down, pop-up and combo-box menu, 200 tooltip, 500 drag-and-drop icon,
// and INT32_MIN + 20 for the desktop. Returns nullopt for names that are not window types.
std::optional<int64_t> windowLayerForType(std::string_view typeName);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);
// ISO 8859-1 (the encoding of STRING properties) to UTF-8.
std::string latin1ToUtf8(std::string_view text);

// Lists displays and windows. `excludeDesktopWindows` leaves out desktop-type windows;
// `onScreenWindowsOnly` keeps only viewable windows that are not hidden (minimised).
Result<ShareableContent> queryShareableContent(const Connection& c, bool excludeDesktopWindows,
                                               bool onScreenWindowsOnly);

// The displays alone (used when a stream needs the root's monitors).
Result<std::vector<Display>> queryDisplays(const Connection& c);

}  // namespace norvane::x11
