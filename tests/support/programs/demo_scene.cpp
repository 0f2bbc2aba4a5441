// norvane-demo-scene: an X window with moving content for demos, tests and benchmarks: a
// gradient bar sweeping across a dark background, a square changing colour and a frame counter,
// redrawn about `--fps` times a second.
//
//   norvane-demo-scene [--size WxH] [--position X,Y] [--fullscreen] [--fps N] [--static]
//                      [--flash-period-ms N] [--duration-s S] [--title T] [--change-ms LO,HI]
//                      [--video] [--draw-log PATH]
//
// --static            draws the scene once and then only repaints what gets exposed.
// --video             video-like content instead: a camera panning over textured ground with a
//                     lit disc drifting across it, so that the whole picture changes every frame
//                     (cheap to draw: the X server copies from a texture it holds).
// --flash-period-ms N every N ms one frame is all white; the CLOCK_MONOTONIC time in
//                     nanoseconds at which the X server has taken that frame is printed.
// --change-ms LO,HI   redraws only every LO to HI ms (at random), like a window that changes
//                     every few seconds.
// --draw-log PATH     appends the CLOCK_MONOTONIC time in nanoseconds at which the X server has
//                     taken each redraw to PATH, one a line: what a capture could have seen
//                     (benchmarks count the pictures really drawn from it).
// Standard output: "window <id>" once the window is mapped, then "flash <ns>" per flash.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/programs/x_window.h"

namespace {

using norvane::test::fillRect;
using norvane::test::pixel;
using norvane::test::rgb;

struct Args {
  int width = 640;
  int height = 360;
  bool positioned = false;
  int x = 0;
  int y = 0;
  bool fullscreen = false;
  int fps = 30;
  bool still = false;
  long flashPeriodMs = 0;
  double durationS = 0;  // 0: until killed
  std::string title = "Norvane Demo Scene";
  long changeLoMs = 0;  // 0: every frame period
  long changeHiMs = 0;
  bool video = false;
  std::string drawLog;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "norvane-demo-scene: %s\n", why.c_str());
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + opt);
      return argv[++i];
    };
    if (opt == "--size") {
      if (std::sscanf(value().c_str(), "%dx%d", &a.width, &a.height) != 2 || a.width < 16 ||
          a.height < 16) {
        usage("bad --size");
      }
    } else if (opt == "--position") {
      if (std::sscanf(value().c_str(), "%d,%d", &a.x, &a.y) != 2) usage("bad --position");
      a.positioned = true;
    } else if (opt == "--fullscreen") {
      a.fullscreen = true;
    } else if (opt == "--fps") {
      a.fps = std::atoi(value().c_str());
      if (a.fps < 1 || a.fps > 240) usage("bad --fps");
    } else if (opt == "--static") {
      a.still = true;
    } else if (opt == "--flash-period-ms") {
      a.flashPeriodMs = std::atol(value().c_str());
      if (a.flashPeriodMs < 1) usage("bad --flash-period-ms");
    } else if (opt == "--duration-s") {
      a.durationS = std::atof(value().c_str());
    } else if (opt == "--change-ms") {
      if (std::sscanf(value().c_str(), "%ld,%ld", &a.changeLoMs, &a.changeHiMs) != 2 ||
          a.changeLoMs < 1 || a.changeHiMs < a.changeLoMs) {
        usage("bad --change-ms");
      }
    } else if (opt == "--video") {
      a.video = true;
    } else if (opt == "--draw-log") {
      a.drawLog = value();
    } else if (opt == "--title") {
      a.title = value();
    } else {
      usage("unknown option " + opt);
    }
  }
  return a;
}

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleepUntil(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

// Frames of the video-like scene's pan before it turns back.
constexpr int kPanFrames = 150;

// Value noise at three scales with a few waves, width × height pixels, as an X pixmap.
Pixmap makeTexture(Display* dpy, Window window, GC gc, int width, int height) {
  const int screen = DefaultScreen(dpy);
  const unsigned depth = static_cast<unsigned>(DefaultDepth(dpy, screen));
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
  uint32_t seed = 777;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  const int cells[3] = {97, 23, 5};
  const double weights[3] = {0.55, 0.3, 0.15};
  std::vector<uint8_t> grids[3];
  for (int k = 0; k < 3; ++k) {
    grids[k].resize(static_cast<size_t>((width / cells[k] + 2) * (height / cells[k] + 2)));
    for (auto& v : grids[k]) v = static_cast<uint8_t>(next() >> 24);
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double v = 0;
      for (int k = 0; k < 3; ++k) {
        const int cell = cells[k];
        const int gw = width / cell + 2;
        const int cx = x / cell, cy = y / cell;
        const double fx = static_cast<double>(x % cell) / cell;
        const double fy = static_cast<double>(y % cell) / cell;
        auto at = [&](int gx, int gy) {
          return static_cast<double>(grids[k][static_cast<size_t>(gy * gw + gx)]);
        };
        const double top = at(cx, cy) * (1 - fx) + at(cx + 1, cy) * fx;
        const double bottom = at(cx, cy + 1) * (1 - fx) + at(cx + 1, cy + 1) * fx;
        v += weights[k] * (top * (1 - fy) + bottom * fy);
      }
      auto channel = [](double c) { return static_cast<uint32_t>(std::clamp(c, 0.0, 255.0)); };
      const uint32_t r = channel(v * 0.8 + 30 * std::cos((x + y) * 0.007));
      const uint32_t g = channel(v * 0.9 + 20 * std::sin(x * 0.013));
      const uint32_t b = channel(v * 0.6 + 40 * std::sin(y * 0.01));
      pixels[static_cast<size_t>(y) * width + x] = (r << 16) | (g << 8) | b;
    }
  }
  Pixmap texture = XCreatePixmap(dpy, window, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), depth);
  XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), depth, ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, 0);
  // A band at a time: one request for the whole texture can exceed the request size limit.
  for (int y = 0; y < height; y += 64) {
    XPutImage(dpy, texture, gc, image, 0, y, 0, y, static_cast<unsigned>(width),
              static_cast<unsigned>(std::min(64, height - y)));
  }
  image->data = nullptr;  // the vector owns the pixels
  XDestroyImage(image);
  return texture;
}

struct Scene {
  Display* dpy;
  Window window;
  Pixmap buffer;
  GC gc;
  int width;
  int height;
  Pixmap texture = 0;  // the video-like scene's ground, larger than the window by the pan

  void draw(int64_t frame, bool flash) {
    if (texture && !flash) {
      const int64_t phase = frame % (2 * kPanFrames);
      const int step = static_cast<int>(phase < kPanFrames ? phase : 2 * kPanFrames - phase);
      XCopyArea(dpy, texture, buffer, gc, 3 * step, 2 * step, static_cast<unsigned>(width),
                static_cast<unsigned>(height), 0, 0);
      const double t = static_cast<double>(frame) / 30.0;
      const int r = height / 5;
      const int cx = static_cast<int>(width * (0.5 + 0.35 * std::sin(t * 0.9)));
      const int cy = static_cast<int>(height * (0.5 + 0.3 * std::cos(t * 1.3)));
      XSetForeground(dpy, gc, pixel(dpy, rgb(250, 230, 170)));
      XFillArc(dpy, buffer, gc, cx - r, cy - r, static_cast<unsigned>(2 * r),
               static_cast<unsigned>(2 * r), 0, 360 * 64);
      XCopyArea(dpy, buffer, window, gc, 0, 0, static_cast<unsigned>(width),
                static_cast<unsigned>(height), 0, 0);
      return;
    }
    if (flash) {
      fillRect(dpy, buffer, gc, pixel(dpy, rgb(255, 255, 255)), 0, 0, width, height);
    } else {
      fillRect(dpy, buffer, gc, pixel(dpy, rgb(24, 26, 32)), 0, 0, width, height);
      // A gradient bar, a quarter of the width, sweeping left to right once every 4 s at 30 fps.
      const int barWidth = width / 4;
      const int stripes = 32;
      const int travel = width + barWidth;
      const int left = static_cast<int>((frame * 8) % travel) - barWidth;
      for (int s = 0; s < stripes; ++s) {
        int r = 40 + 215 * s / stripes;
        int g = 90 + (s * 5) % 120;
        int b = 255 - 200 * s / stripes;
        int x0 = left + barWidth * s / stripes;
        int x1 = left + barWidth * (s + 1) / stripes;
        fillRect(dpy, buffer, gc, pixel(dpy, rgb(r, g, b)), x0, height / 3, x1 - x0, height / 3);
      }
      // A square that cycles through colours.
      const int hue = static_cast<int>(frame % 96);
      const uint32_t square =
          rgb(hue < 32 ? 255 : 60, hue >= 32 && hue < 64 ? 255 : 60, hue >= 64 ? 255 : 60);
      const int side = height / 6;
      fillRect(dpy, buffer, gc, pixel(dpy, square), width - side - 16, 16, side, side);
      char text[64];
      int n = std::snprintf(text, sizeof text, "frame %lld", static_cast<long long>(frame));
      XSetForeground(dpy, gc, pixel(dpy, rgb(240, 240, 240)));
      XDrawString(dpy, buffer, gc, 16, 28, text, n);
    }
    XCopyArea(dpy, buffer, window, gc, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height), 0, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace norvane::test;
  Args args = parse(argc, argv);
  Display* dpy = openDisplay("norvane-demo-scene", 2);
  const int screen = DefaultScreen(dpy);

  WindowOptions options;
  options.x = args.x;
  options.y = args.y;
  options.width = args.width;
  options.height = args.height;
  options.fullscreen = args.fullscreen;
  options.positioned = args.positioned;
  options.background = BlackPixel(dpy, screen);
  options.title = args.title;
  options.wmClass = WindowClass{"norvane-demo-scene", "NorvaneDemoScene"};
  const TopLevelWindow window = createWindow(dpy, options);
  mapWindow(dpy, window.id);

  Scene scene{dpy,
              window.id,
              XCreatePixmap(dpy, window.id, static_cast<unsigned>(window.width),
                            static_cast<unsigned>(window.height),
                            static_cast<unsigned>(DefaultDepth(dpy, screen))),
              XCreateGC(dpy, window.id, 0, nullptr),
              window.width,
              window.height};
  if (args.video) {
    scene.texture = makeTexture(dpy, window.id, scene.gc, window.width + 3 * kPanFrames,
                                window.height + 2 * kPanFrames);
  }
  scene.draw(0, false);
  XSync(dpy, False);
  printWindowId("window ", window.id);

  // One write per redraw, so that a scene killed at the end has logged every one before it.
  const int drawLog = args.drawLog.empty() ? -1
                                           : open(args.drawLog.c_str(),
                                                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (!args.drawLog.empty() && drawLog < 0) usage("cannot open " + args.drawLog);
  const int64_t start = monotonicNs();
  int64_t periodNs = 1'000'000'000 / args.fps;
  std::srand(static_cast<unsigned>(start));
  const int64_t endNs = args.durationS > 0 ? start + static_cast<int64_t>(args.durationS * 1e9) : 0;
  const int64_t flashNs = args.flashPeriodMs * 1'000'000;
  int64_t nextFlash = flashNs > 0 ? start + flashNs : 0;
  int64_t frame = 0;
  int64_t deadline = start;
  while (endNs == 0 || monotonicNs() < endNs) {
    if (args.changeLoMs > 0) {
      periodNs =
          (args.changeLoMs + std::rand() % (args.changeHiMs - args.changeLoMs + 1)) * 1'000'000;
    }
    deadline += periodNs;
    if (args.still) {
      // Only repaint exposed content; wake up now and then to check the duration.
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      poll(&p, 1, 100);
    } else {
      sleepUntil(deadline);
    }
    bool exposed = false;
    XEvent e;
    while (nextPendingEvent(dpy, e)) {
      if (e.type == Expose) exposed = true;
    }
    if (args.still) {
      if (exposed) {
        scene.draw(0, false);
        XFlush(dpy);
      }
      continue;
    }
    ++frame;
    const bool flash = nextFlash > 0 && monotonicNs() >= nextFlash;
    scene.draw(frame, flash);
    XSync(dpy, False);  // the server has the frame: that is the moment a capture can see it
    if (drawLog >= 0) {
      char line[32];
      const int n =
          std::snprintf(line, sizeof line, "%lld\n", static_cast<long long>(monotonicNs()));
      if (write(drawLog, line, static_cast<size_t>(n)) != n) usage("cannot write the draw log");
    }
    if (flash) {
      std::printf("flash %lld\n", static_cast<long long>(monotonicNs()));
      std::fflush(stdout);
      while (nextFlash <= monotonicNs()) nextFlash += flashNs;
    }
    const int64_t now = monotonicNs();
    if (now > deadline + periodNs) deadline = now;  // fell behind: skip, do not burst
  }
  if (scene.texture) XFreePixmap(dpy, scene.texture);
  XFreeGC(dpy, scene.gc);  // XCloseDisplay frees the server's side, not Xlib's copy
  XFreePixmap(dpy, scene.buffer);
  XCloseDisplay(dpy);
  return 0;
}
