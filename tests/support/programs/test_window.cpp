// norvane-test-window: one solid-colour X window with chosen properties, held mapped until its
// standard input ends (or it is killed). Prints the window id in decimal on standard output once
// the window is mapped. Used by the virtual desktop of the tests.
//
//   norvane-test-window [--title T | --no-title] [--class C | --no-class] [--size WxH]
//                       [--color RRGGBB] [--type dock|tooltip|desktop|...] [--pid]
//                       [--cursor crosshair|xterm|hand2|watch|fleur|...] [--position X,Y]
//                       [--white-on-press]
//
// --white-on-press paints the window white (0xffffff) while button 1 is held down in it, and
// back in its colour on release, with no delay of its own: benchmarks look for the white to see
// when a click shows in a recording.

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tests/support/programs/x_window.h"

namespace {

struct Args {
  std::optional<std::string> title = std::string("Test Window");
  std::optional<std::string> wmClass = std::string("NorvaneTest");
  int width = 320;
  int height = 240;
  unsigned long color = 0x3366cc;
  std::string type;
  bool setPid = false;
  std::string cursor;
  bool positioned = false;
  int x = 0;
  int y = 0;
  bool whiteOnPress = false;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "norvane-test-window: %s\n", why);
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + opt).c_str());
      return argv[++i];
    };
    if (opt == "--title") {
      a.title = value();
    } else if (opt == "--no-title") {
      a.title.reset();
    } else if (opt == "--class") {
      a.wmClass = value();
    } else if (opt == "--no-class") {
      a.wmClass.reset();
    } else if (opt == "--size") {
      if (std::sscanf(value().c_str(), "%dx%d", &a.width, &a.height) != 2 || a.width < 1 ||
          a.height < 1) {
        usage("bad --size");
      }
    } else if (opt == "--color") {
      a.color = std::strtoul(value().c_str(), nullptr, 16) & 0xffffff;
    } else if (opt == "--type") {
      a.type = value();
    } else if (opt == "--pid") {
      a.setPid = true;
    } else if (opt == "--cursor") {
      a.cursor = value();
    } else if (opt == "--position") {
      if (std::sscanf(value().c_str(), "%d,%d", &a.x, &a.y) != 2) usage("bad --position");
      a.positioned = true;
    } else if (opt == "--white-on-press") {
      a.whiteOnPress = true;
    } else {
      usage(("unknown option " + opt).c_str());
    }
  }
  return a;
}

unsigned int cursorShape(const std::string& name) {
  struct Entry {
    const char* name;
    unsigned int shape;
  };
  static const Entry kShapes[] = {
      {"X_cursor", XC_X_cursor}, {"arrow", XC_arrow},   {"crosshair", XC_crosshair},
      {"fleur", XC_fleur},       {"hand1", XC_hand1},   {"hand2", XC_hand2},
      {"left_ptr", XC_left_ptr}, {"pirate", XC_pirate}, {"watch", XC_watch},
      {"xterm", XC_xterm},       {"cross", XC_cross},   {"pencil", XC_pencil},
  };
  for (const Entry& e : kShapes) {
    if (name == e.name) return e.shape;
  }
  usage(("unknown cursor " + name).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norvane::test;
  Args args = parse(argc, argv);
  Display* dpy = openDisplay("norvane-test-window", 2);
  const int screen = DefaultScreen(dpy);
  const unsigned long colour = pixel(dpy, static_cast<uint32_t>(args.color));

  WindowOptions options;
  options.x = args.x;
  options.y = args.y;
  options.width = args.width;
  options.height = args.height;
  options.positioned = args.positioned;
  options.background = colour;
  if (args.whiteOnPress) options.eventMask |= ButtonPressMask | ButtonReleaseMask;
  if (!args.cursor.empty()) options.cursor = XCreateFontCursor(dpy, cursorShape(args.cursor));
  options.title = args.title;
  if (args.wmClass) {
    std::string instance = *args.wmClass;
    std::transform(instance.begin(), instance.end(), instance.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    options.wmClass = WindowClass{instance, *args.wmClass};
  }
  options.type = args.type;
  options.setPid = args.setPid;
  options.closable = true;
  const Window w = createWindow(dpy, options).id;
  mapWindow(dpy, w);
  XSync(dpy, False);
  printWindowId("", w);

  // Hold the window until standard input ends or the window manager asks it to close.
  pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
  while (true) {
    XEvent e;
    while (nextPendingEvent(dpy, e)) {
      if (isCloseRequest(dpy, e)) {
        XCloseDisplay(dpy);
        return 0;
      }
      if (args.whiteOnPress && (e.type == ButtonPress || e.type == ButtonRelease) &&
          e.xbutton.button == Button1) {
        XSetWindowBackground(dpy, w, e.type == ButtonPress ? WhitePixel(dpy, screen) : colour);
        XClearWindow(dpy, w);
        XFlush(dpy);
      }
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    if (fds[1].revents & (POLLHUP | POLLERR)) break;
  }
  XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
  return 0;
}
