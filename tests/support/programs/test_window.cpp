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

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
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

void setText(Display* dpy, Window w, const char* property, Atom type, const std::string& text) {
  XChangeProperty(dpy, w, XInternAtom(dpy, property, False), type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parse(argc, argv);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) usage("cannot open the display");
  const int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);

  XColor colour{};
  colour.red = static_cast<unsigned short>(((args.color >> 16) & 0xff) * 257);
  colour.green = static_cast<unsigned short>(((args.color >> 8) & 0xff) * 257);
  colour.blue = static_cast<unsigned short>((args.color & 0xff) * 257);
  colour.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(dpy, DefaultColormap(dpy, screen), &colour);

  XSetWindowAttributes attrs{};
  attrs.background_pixel = colour.pixel;
  attrs.event_mask = StructureNotifyMask | ExposureMask;
  if (args.whiteOnPress) attrs.event_mask |= ButtonPressMask | ButtonReleaseMask;
  unsigned long mask = CWBackPixel | CWEventMask;
  if (!args.cursor.empty()) {
    attrs.cursor = XCreateFontCursor(dpy, cursorShape(args.cursor));
    mask |= CWCursor;
  }
  Window w = XCreateWindow(dpy, root, args.x, args.y, static_cast<unsigned>(args.width),
                           static_cast<unsigned>(args.height), 0, CopyFromParent, InputOutput,
                           CopyFromParent, mask, &attrs);

  if (args.title) {
    setText(dpy, w, "_NET_WM_NAME", XInternAtom(dpy, "UTF8_STRING", False), *args.title);
    setText(dpy, w, "WM_NAME", XA_STRING, *args.title);
  }
  if (args.wmClass) {
    std::string instance = *args.wmClass;
    std::transform(instance.begin(), instance.end(), instance.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string both = instance + '\0' + *args.wmClass + '\0';
    setText(dpy, w, "WM_CLASS", XA_STRING, both);
  }
  if (!args.type.empty()) {
    std::string name = "_NET_WM_WINDOW_TYPE_" + args.type;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    Atom type = XInternAtom(dpy, name.c_str(), False);
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
  }
  if (args.setPid) {
    long pid = getpid();
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    setText(dpy, w, "WM_CLIENT_MACHINE", XA_STRING, host);
  }
  XSizeHints hints{};
  hints.flags = PSize | (args.positioned ? USPosition : 0);
  hints.x = args.x;
  hints.y = args.y;
  hints.width = args.width;
  hints.height = args.height;
  XSetWMNormalHints(dpy, w, &hints);
  Atom deleteWindow = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(dpy, w, &deleteWindow, 1);

  // A window manager that is still starting up may drop the first map request: ask again until
  // the window is mapped.
  bool mapped = false;
  while (!mapped) {
    XMapWindow(dpy, w);
    XFlush(dpy);
    pollfd x{ConnectionNumber(dpy), POLLIN, 0};
    for (int waited = 0; !mapped && waited < 10; ++waited) {
      while (!mapped && XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        mapped = e.type == MapNotify && e.xmap.window == w;
      }
      if (!mapped) poll(&x, 1, 50);
    }
  }
  XSync(dpy, False);
  std::printf("%lu\n", static_cast<unsigned long>(w));
  std::fflush(stdout);

  // Hold the window until standard input ends or the window manager asks it to close.
  pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
  while (true) {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == deleteWindow) {
        XCloseDisplay(dpy);
        return 0;
      }
      if (args.whiteOnPress && (e.type == ButtonPress || e.type == ButtonRelease) &&
          e.xbutton.button == Button1) {
        XSetWindowBackground(dpy, w,
                             e.type == ButtonPress ? WhitePixel(dpy, screen) : colour.pixel);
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
