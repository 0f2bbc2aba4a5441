/*
 * Creates X windows through Xlib and hands the caller their ids, along with the display connection
 * and the pixel values to draw with. A caller opens the display, creates a window, maps it and
 * then prints its id. The properties window managers look at are written between creation and
 * mapping, so they are in place when the map request arrives. Mapping reads the connection's event
 * queue through the same helper a caller's event loop can use, so the two take events from one
 * shared queue.
 */
#include "tests/support/programs/x_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace norvane::test {
namespace {

// The length comes from the string's size, so NUL bytes inside `text` are stored too; WM_CLASS
// relies on this.
void setText(Display* dpy, Window w, const char* property, Atom type, const std::string& text) {
  XChangeProperty(dpy, w, XInternAtom(dpy, property, False), type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
}

void setAtom(Display* dpy, Window w, const char* property, const std::string& value) {
  // Xlib reads format 32 data as an array of C longs, even where a long has 64 bits. An Atom is an
  // unsigned long, so its address can be passed as it is.
  Atom atom = XInternAtom(dpy, value.c_str(), False);
  XChangeProperty(dpy, w, XInternAtom(dpy, property, False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&atom), 1);
}

// `channel` (0..255) placed in the bits of `mask`.
unsigned long place(unsigned long mask, uint32_t channel) {
  int shift = 0;
  // Counts the zero bits below the mask: 0xff0000 becomes 0xff with a shift of 16, so channel 0x33
  // gives 0x330000. A zero mask skips the loop and yields 0.
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return (static_cast<unsigned long>(channel) & mask) << shift;
}

}  // namespace

Display* openDisplay(const char* program, int failureStatus) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "%s: cannot open the display\n", program);
    std::exit(failureStatus);
  }
  return dpy;
}

unsigned long pixel(Display* dpy, uint32_t rgb) {
  const int screen = DefaultScreen(dpy);
  const Visual* v = DefaultVisual(dpy, screen);
  const uint32_t r = (rgb >> 16) & 0xff;
  const uint32_t g = (rgb >> 8) & 0xff;
  const uint32_t b = rgb & 0xff;
  // Xlib's Visual names its class member c_class in C++.
  if (v->c_class == TrueColor || v->c_class == DirectColor) {
    return place(v->red_mask, r) | place(v->green_mask, g) | place(v->blue_mask, b);
  }
  XColor colour{};
  // XColor channels have 16 bits. Multiplying by 257 repeats the byte, so 0x33 becomes 0x3333 and
  // 0xff becomes the full 0xffff.
  colour.red = static_cast<unsigned short>(r * 257);
  colour.green = static_cast<unsigned short>(g * 257);
  colour.blue = static_cast<unsigned short>(b * 257);
  colour.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(dpy, DefaultColormap(dpy, screen), &colour);
  return colour.pixel;
}

// `width` and `height` must not be negative, as the casts to unsigned would turn them into huge
// sizes.
void fillRect(Display* dpy, Drawable drawable, GC gc, unsigned long pixel, int x, int y, int width,
              int height) {
  XSetForeground(dpy, gc, pixel);
  XFillRectangle(dpy, drawable, gc, x, y, static_cast<unsigned>(width),
                 static_cast<unsigned>(height));
}

TopLevelWindow createWindow(Display* dpy, const WindowOptions& options) {
  const int screen = DefaultScreen(dpy);
  int x = options.x;
  int y = options.y;
  TopLevelWindow created;
  created.width = options.width;
  created.height = options.height;
  if (options.fullscreen) {
    x = 0;
    y = 0;
    created.width = DisplayWidth(dpy, screen);
    created.height = DisplayHeight(dpy, screen);
  }

  XSetWindowAttributes attrs{};
  attrs.background_pixel = options.background;
  attrs.event_mask = options.eventMask;
  // The server is sent just the attributes whose bits are set here, so each optional one below
  // adds its bit along with its value.
  unsigned long mask = CWBackPixel | CWEventMask;
  if (options.overrideRedirect) {
    attrs.override_redirect = True;
    mask |= CWOverrideRedirect;
  }
  if (options.cursor != None) {
    attrs.cursor = options.cursor;
    mask |= CWCursor;
  }
  const Window w =
      XCreateWindow(dpy, RootWindow(dpy, screen), x, y, static_cast<unsigned>(created.width),
                    static_cast<unsigned>(created.height), 0, CopyFromParent, InputOutput,
                    CopyFromParent, mask, &attrs);
  created.id = w;

  if (options.title) setText(dpy, w, "WM_NAME", XA_STRING, *options.title);
  if (options.overrideRedirect) return created;

  if (options.title) {
    setText(dpy, w, "_NET_WM_NAME", XInternAtom(dpy, "UTF8_STRING", False), *options.title);
  }
  if (options.wmClass) {
    // Both names, each with its terminating NUL.
    const std::string both = options.wmClass->instance + '\0' + options.wmClass->name + '\0';
    setText(dpy, w, "WM_CLASS", XA_STRING, both);
  }
  if (!options.type.empty()) {
    // Atom names are case-sensitive, hence the upper case: "dock" becomes
    // _NET_WM_WINDOW_TYPE_DOCK.
    std::string name = "_NET_WM_WINDOW_TYPE_" + options.type;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    setAtom(dpy, w, "_NET_WM_WINDOW_TYPE", name);
  }
  if (options.setPid) {
    // Held in a long because format 32 properties are read as longs; a pid_t's address would make
    // Xlib read past it.
    long pid = getpid();
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    char host[256] = {};
    // The last byte stays zero, so a name that fills the buffer still ends in a NUL.
    gethostname(host, sizeof host - 1);
    setText(dpy, w, "WM_CLIENT_MACHINE", XA_STRING, host);
  }
  XSizeHints hints{};
  hints.flags = PSize | (options.positioned || options.fullscreen ? USPosition : 0);
  hints.x = x;
  hints.y = y;
  hints.width = created.width;
  hints.height = created.height;
  XSetWMNormalHints(dpy, w, &hints);
  if (options.closable) {
    Atom deleteWindow = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(dpy, w, &deleteWindow, 1);
  }
  // Takes effect as the initial state because the window is still unmapped; once it is mapped,
  // EWMH expects a message to the root window instead.
  if (options.fullscreen) setAtom(dpy, w, "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN");
  return created;
}

void mapWindow(Display* dpy, Window window, bool raised) {
  bool mapped = false;
  while (!mapped) {
    if (raised) {
      XMapRaised(dpy, window);
    } else {
      XMapWindow(dpy, window);
    }
    XFlush(dpy);
    pollfd x{ConnectionNumber(dpy), POLLIN, 0};
    // Up to ten waits of 50 ms make the half second; a wait ends early when events come in.
    for (int waited = 0; !mapped && waited < 10; ++waited) {
      XEvent e;
      // The queue is emptied before polling because Xlib may already have read events off the
      // socket, which poll would not see. Reading stops at the MapNotify, so later events stay
      // queued for the caller.
      while (!mapped && nextPendingEvent(dpy, e)) {
        mapped = e.type == MapNotify && e.xmap.window == window;
      }
      if (!mapped) poll(&x, 1, 50);
    }
  }
}

bool isCloseRequest(Display* dpy, const XEvent& event) {
  return event.type == ClientMessage &&
         static_cast<Atom>(event.xclient.data.l[0]) == XInternAtom(dpy, "WM_DELETE_WINDOW", False);
}

bool nextPendingEvent(Display* dpy, XEvent& event) {
  // XNextEvent blocks on an empty queue, so it is called just when XPending reports an event.
  if (!XPending(dpy)) return false;
  XNextEvent(dpy, &event);
  return true;
}

void printWindowId(const char* label, Window window) {
  std::printf("%s%lu\n", label, static_cast<unsigned long>(window));
  std::fflush(stdout);
}

}  // namespace norvane::test
