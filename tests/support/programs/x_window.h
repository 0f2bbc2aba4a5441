#pragma once

// The X set-up the helper programs share (norvane-test-window, norvane-demo-scene,
// norvane-flash-beep): the display, colours, one top-level window with the properties window
// managers and the capture's content listing read, mapping it, and telling the program's driver
// (a test, a benchmark, scripts/demo.sh) the window's id.
//
//   Display* dpy = openDisplay("norvane-demo-scene", 2);
//   TopLevelWindow w = createWindow(dpy, {.width = 640, .height = 360, .title = "Scene"});
//   mapWindow(dpy, w.id);
//   printWindowId("window ", w.id);

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>

namespace norvane::test {

// The display DISPLAY names. When it cannot be opened, prints "<program>: cannot open the
// display" on standard error and exits with `failureStatus`.
Display* openDisplay(const char* program, int failureStatus);

// 0xRRGGBB from its three channels (0..255 each).
constexpr uint32_t rgb(int r, int g, int b) {
  return (static_cast<uint32_t>(r & 0xff) << 16) | (static_cast<uint32_t>(g & 0xff) << 8) |
         static_cast<uint32_t>(b & 0xff);
}

// The pixel value of 0xRRGGBB on the default screen. On a TrueColor or DirectColor visual (Xvfb's,
// and nearly every X server's) it comes from the visual's channel masks without a round trip to
// the server, so drawing code may call it per frame; on other visuals the colour is allocated from
// the default colormap.
unsigned long pixel(Display* dpy, uint32_t rgb);

// Fills a rectangle of `drawable` with `pixel` (the GC's foreground changes).
void fillRect(Display* dpy, Drawable drawable, GC gc, unsigned long pixel, int x, int y, int width,
              int height);

// WM_CLASS: the instance name and the class name.
struct WindowClass {
  std::string instance;
  std::string name;
};

struct WindowOptions {
  int x = 0;
  int y = 0;
  int width = 320;
  int height = 240;
  // The whole default screen at 0,0 instead of x, y, width and height; a managed window also
  // asks the window manager for it (_NET_WM_STATE_FULLSCREEN, USPosition).
  bool fullscreen = false;
  // Asks the window manager to keep x, y (USPosition); it may still place the window elsewhere.
  bool positioned = false;
  // Not managed: shown at once at x, y above the managed windows, whatever window manager runs.
  // Such a window gets WM_NAME only: the properties below but the title are for window managers
  // and EWMH clients, which do not see it.
  bool overrideRedirect = false;
  unsigned long background = 0;                         // a pixel value
  long eventMask = StructureNotifyMask | ExposureMask;  // mapWindow() needs StructureNotifyMask
  Cursor cursor = None;                                 // None: the root window's
  std::optional<std::string> title;                     // WM_NAME and _NET_WM_NAME (UTF-8)
  std::optional<WindowClass> wmClass;                   // WM_CLASS
  // _NET_WM_WINDOW_TYPE_<TYPE> for a type such as "dock" or "tooltip" (any case); empty: none,
  // a normal window.
  std::string type;
  bool setPid = false;    // _NET_WM_PID (this process) and WM_CLIENT_MACHINE
  bool closable = false;  // WM_DELETE_WINDOW in WM_PROTOCOLS: see isCloseRequest()
};

struct TopLevelWindow {
  Window id = None;
  int width = 0;  // as created (the screen's size when full screen)
  int height = 0;
};

// Creates a child of the default screen's root window with `options`' attributes and properties,
// and the size hints a window manager reads (PSize, USPosition when asked). The window is not
// mapped yet.
TopLevelWindow createWindow(Display* dpy, const WindowOptions& options);

// Maps `window` (raised above its siblings when `raised`) and returns once the server reports it
// mapped (MapNotify). A window manager that is still starting up may drop the first map request,
// so the request is repeated every half second until then. Events that arrive meanwhile are
// dropped.
void mapWindow(Display* dpy, Window window, bool raised = false);

// Whether `event` is a window manager asking to close a window (WM_DELETE_WINDOW).
bool isCloseRequest(Display* dpy, const XEvent& event);

// Takes the next event already received, without waiting; false when there is none.
bool nextPendingEvent(Display* dpy, XEvent& event);

// Prints "<label><window id in decimal>" and a line feed on standard output, and flushes it: how
// a program tells its driver that its window is on screen.
void printWindowId(const char* label, Window window);

}  // namespace norvane::test
