// norvane-flash-beep: a full-size X window that flashes white while a beep plays out of the
// PulseAudio default sink at the same instant, for audio/video synchronisation tests and
// benchmarks.
//
//   norvane-flash-beep [--size WxH | --fullscreen] [--period-ms 2000] [--first-ms 1000]
//                      [--count N] [--flash-ms 300] [--beep-ms 100] [--frequency 1000]
//                      [--amplitude 0.5] [--fps 60] [--sink NAME]
//
// Event k is due at T(k) = start + first-ms + k × period-ms on CLOCK_MONOTONIC. The window is
// dark grey with a small square that moves every 1/fps s, so that every screen grab sees a change;
// at T(k) it turns white for flash-ms. The beep is a sine starting at phase 0 (a sharp onset)
// that lasts beep-ms.
//
// How the beep meets the flash: a playback stream (100 ms target, ample on a busy machine) runs
// all the time, filled with silence. Every timing update of the stream says, as of a server clock
// reading, which stream position is being played (read index, plus the sink's latency), so
// stream position P plays at  t(P) = timestamp + sink latency + (P − read index) / rate;  the
// wall-clock timestamp is moved onto CLOCK_MONOTONIC by the current offset between the two
// clocks. About 400 ms before T(k) the beep's first frame is fixed at the position that t() puts
// at T(k), and the beep is written there. Every later timing update until the beep has played
// estimates t(P) again; the mean of those estimates is the reported beep time and their spread
// its uncertainty. (For PulseAudio "played" means what the server's clock says the sink plays:
// for a null sink, the moment its virtual clock passes the data, which is also how a capture of
// its monitor counts.)
//
// Standard output: "ready <window id>" once the window is mapped and the stream plays, then one
// line per event once its beep has played:
//   event <k> target <ns> flash_begin <ns> flash_end <ns> beep <ns> beep_spread <ns>
//         beep_late <0|1> underruns <n> position <frame>
// The screen turned white between flash_begin (before the drawing request) and flash_end (after
// the X server confirmed it); beep is the estimated play-out time of the beep's first frame.
// beep_late 1: the position for T(k) had already been written, so the beep is late. position:
// the beep's first frame in the playback stream (48 kHz); over the play-out times it gives the
// rate of the sink's clock against CLOCK_MONOTONIC.
// Exits 0 after --count events (0: until killed), 2 on a bad argument, 1 when the display or the
// sound server cannot be used.

#include <X11/Xlib.h>
#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/programs/x_window.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int64_t kNsPerSecond = 1'000'000'000;

struct Args {
  int width = 640;
  int height = 360;
  bool fullscreen = false;
  int64_t periodMs = 2000;
  int64_t firstMs = 1000;
  int64_t count = 0;
  int64_t flashMs = 300;
  int64_t beepMs = 100;
  double frequency = 1000;
  double amplitude = 0.5;
  int fps = 60;
  std::string sink;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "norvane-flash-beep: %s\n", why.c_str());
  std::exit(2);
}

[[noreturn]] void fatal(const std::string& why) {
  std::fprintf(stderr, "norvane-flash-beep: %s\n", why.c_str());
  std::exit(1);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + opt);
      return argv[++i];
    };
    auto number = [&](int64_t low, int64_t high) {
      char* end = nullptr;
      std::string v = value();
      long long n = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < low || n > high) usage("bad " + opt);
      return static_cast<int64_t>(n);
    };
    if (opt == "--size") {
      if (std::sscanf(value().c_str(), "%dx%d", &a.width, &a.height) != 2 || a.width < 16 ||
          a.height < 16) {
        usage("bad --size");
      }
    } else if (opt == "--fullscreen") {
      a.fullscreen = true;
    } else if (opt == "--period-ms") {
      a.periodMs = number(400, 3'600'000);
    } else if (opt == "--first-ms") {
      a.firstMs = number(300, 3'600'000);
    } else if (opt == "--count") {
      a.count = number(0, 1'000'000);
    } else if (opt == "--flash-ms") {
      a.flashMs = number(20, 10'000);
    } else if (opt == "--beep-ms") {
      a.beepMs = number(5, 10'000);
    } else if (opt == "--frequency") {
      a.frequency = std::atof(value().c_str());
      if (!(a.frequency >= 50 && a.frequency <= 10000)) usage("bad --frequency");
    } else if (opt == "--amplitude") {
      a.amplitude = std::atof(value().c_str());
      if (!(a.amplitude > 0 && a.amplitude <= 1)) usage("bad --amplitude");
    } else if (opt == "--fps") {
      a.fps = static_cast<int>(number(1, 240));
    } else if (opt == "--sink") {
      a.sink = value();
    } else {
      usage("unknown option " + opt);
    }
  }
  if (a.flashMs >= a.periodMs || a.beepMs >= a.periodMs)
    usage("flash and beep must be shorter than the period");
  return a;
}

int64_t clockNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}
int64_t monotonicNs() {
  return clockNs(CLOCK_MONOTONIC);
}

void sleepUntil(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

// One beep as the audio side sees it. Guarded by the main loop lock.
struct Beep {
  int64_t targetNs = 0;
  bool fixed = false;
  bool late = false;
  int64_t position = 0;  // stream frame of the beep's first sample
  // Play-out estimates of `position` from the timing updates after it was fixed.
  int64_t estimates = 0;
  double sumNs = 0;
  int64_t minNs = INT64_MAX;
  int64_t maxNs = INT64_MIN;
};

// The playback side. Everything here runs on the main loop's thread, or under its lock.
struct Player {
  Args args;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  int64_t startNs = 0;
  int64_t written = 0;   // frames written so far
  bool mapped = false;   // a timing update has arrived
  int64_t anchorNs = 0;  // host time at which frame anchorFrame plays
  int64_t anchorFrame = 0;
  int64_t underruns = 0;
  std::vector<Beep> beeps;  // grows as events come due
  bool updating = false;    // a timing update request is outstanding
  bool failed = false;

  int64_t beepFrames() const { return args.beepMs * kRate / 1000; }
  int64_t targetOf(int64_t k) const {
    return startNs + (args.firstMs + k * args.periodMs) * 1'000'000;
  }
  int64_t playOut(int64_t frame) const {
    return anchorNs + (frame - anchorFrame) * kNsPerSecond / kRate;
  }

  void onTiming() {
    const pa_timing_info* ti = pa_stream_get_timing_info(stream);
    if (!ti || ti->read_index < 0) return;
    const int64_t wallNs = clockNs(CLOCK_REALTIME);
    const int64_t hostNs = monotonicNs();
    const int64_t stampWallNs = static_cast<int64_t>(ti->timestamp.tv_sec) * kNsPerSecond +
                                static_cast<int64_t>(ti->timestamp.tv_usec) * 1000;
    anchorNs = stampWallNs - (wallNs - hostNs) + static_cast<int64_t>(ti->sink_usec) * 1000;
    anchorFrame = ti->read_index / static_cast<int64_t>(sizeof(float) * kChannels);
    mapped = true;
    for (Beep& b : beeps) {
      // Estimates count until shortly after the beep has played.
      if (!b.fixed || hostNs > b.targetNs + 100'000'000) continue;
      const int64_t t = playOut(b.position);
      ++b.estimates;
      b.sumNs += static_cast<double>(t);
      b.minNs = std::min(b.minNs, t);
      b.maxNs = std::max(b.maxNs, t);
    }
  }

  void write(size_t bytes) {
    const size_t frameBytes = sizeof(float) * kChannels;
    size_t frames = bytes / frameBytes;
    if (frames == 0) return;
    // Fix the beeps that come due soon, while the write head is still before them.
    if (mapped) {
      const int64_t headNs = playOut(written);
      for (int64_t k = static_cast<int64_t>(beeps.size());; ++k) {
        if (args.count > 0 && k >= args.count) break;
        if (targetOf(k) - headNs > 400'000'000) break;
        Beep b;
        b.targetNs = targetOf(k);
        b.fixed = true;
        const double ahead = static_cast<double>(b.targetNs - anchorNs) * kRate / kNsPerSecond;
        b.position = anchorFrame + static_cast<int64_t>(std::llround(ahead));
        if (b.position < written) {
          b.position = written;
          b.late = true;
        }
        beeps.push_back(b);
      }
    }
    void* data = nullptr;
    size_t got = frames * frameBytes;
    if (pa_stream_begin_write(stream, &data, &got) < 0 || !data) {
      failed = true;
      return;
    }
    frames = got / frameBytes;
    auto* out = static_cast<float*>(data);
    std::fill(out, out + frames * kChannels, 0.0f);
    const int64_t first = written;
    const int64_t last = written + static_cast<int64_t>(frames);
    for (const Beep& b : beeps) {
      const int64_t from = std::max(first, b.position);
      const int64_t to = std::min(last, b.position + beepFrames());
      for (int64_t f = from; f < to; ++f) {
        const double phase =
            2 * std::numbers::pi * args.frequency * static_cast<double>(f - b.position) / kRate;
        const auto v = static_cast<float>(args.amplitude * std::sin(phase));
        for (int c = 0; c < kChannels; ++c) out[(f - first) * kChannels + c] = v;
      }
    }
    if (pa_stream_write(stream, data, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      failed = true;
      return;
    }
    written = last;
  }

  void requestTiming() {
    if (updating || !stream || pa_stream_get_state(stream) != PA_STREAM_READY) return;
    pa_operation* op = pa_stream_update_timing_info(
        stream,
        [](pa_stream*, int, void* self) {
          auto* me = static_cast<Player*>(self);
          me->updating = false;
          me->onTiming();
        },
        this);
    if (op) {
      updating = true;
      pa_operation_unref(op);
    }
  }
};

// Loop thread: asks for fresh timing every 10 ms, so that each estimate is recent.
void onTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
  auto* me = static_cast<Player*>(self);
  me->requestTiming();
  timeval next{};
  pa_timeval_add(pa_gettimeofday(&next), 10'000);
  api->time_restart(e, &next);
}

void startAudio(Player& p) {
  p.loop = pa_threaded_mainloop_new();
  if (!p.loop) fatal("cannot create the PulseAudio main loop");
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(p.loop);
  p.context = pa_context_new(api, "norvane-flash-beep");
  if (!p.context) fatal("cannot create the PulseAudio context");
  pa_context_set_state_callback(
      p.context,
      [](pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
      },
      p.loop);
  if (pa_context_connect(p.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    fatal(std::string("cannot reach the sound server: ") +
          pa_strerror(pa_context_errno(p.context)));
  }
  pa_threaded_mainloop_lock(p.loop);
  if (pa_threaded_mainloop_start(p.loop) < 0) fatal("cannot start the PulseAudio main loop");
  while (true) {
    pa_context_state_t s = pa_context_get_state(p.context);
    if (s == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(s)) {
      fatal(std::string("cannot reach the sound server: ") +
            pa_strerror(pa_context_errno(p.context)));
    }
    pa_threaded_mainloop_wait(p.loop);
  }

  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
  p.stream = pa_stream_new(p.context, "flash beep", &spec, nullptr);
  if (!p.stream) fatal("cannot create the playback stream");
  pa_stream_set_state_callback(
      p.stream,
      [](pa_stream*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
      },
      p.loop);
  pa_stream_set_write_callback(
      p.stream,
      [](pa_stream*, size_t bytes, void* self) { static_cast<Player*>(self)->write(bytes); }, &p);
  pa_stream_set_underflow_callback(
      p.stream, [](pa_stream*, void* self) { ++static_cast<Player*>(self)->underruns; }, &p);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(100'000, &spec));
  attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(20'000, &spec));
  // No pre-buffering: the stream plays from the start and keeps its clock through an underrun,
  // so that stream positions map onto time by one straight line.
  attr.prebuf = 0;
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_playback(p.stream, p.args.sink.empty() ? nullptr : p.args.sink.c_str(),
                                 &attr, flags, nullptr, nullptr) < 0) {
    fatal(std::string("cannot start playback: ") + pa_strerror(pa_context_errno(p.context)));
  }
  while (pa_stream_get_state(p.stream) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(p.loop);
  if (pa_stream_get_state(p.stream) != PA_STREAM_READY) {
    fatal(std::string("cannot start playback: ") + pa_strerror(pa_context_errno(p.context)));
  }
  timeval now{};
  pa_gettimeofday(&now);
  api->time_new(api, &now, onTimer, &p);
  // Wait for the first timing update, so that the first beep can be placed.
  while (!p.mapped && !p.failed) {
    pa_threaded_mainloop_unlock(p.loop);
    sleepUntil(monotonicNs() + 5'000'000);
    pa_threaded_mainloop_lock(p.loop);
  }
  pa_threaded_mainloop_unlock(p.loop);
}

}  // namespace

int main(int argc, char** argv) {
  Player player;
  player.args = parse(argc, argv);
  const Args& args = player.args;

  using namespace norvane::test;
  Display* dpy = openDisplay("norvane-flash-beep", 1);
  const int screen = DefaultScreen(dpy);
  // Override-redirect: shown at once at the top-left corner, whatever window manager runs.
  WindowOptions options;
  options.width = args.width;
  options.height = args.height;
  options.fullscreen = args.fullscreen;
  options.overrideRedirect = true;
  options.background = BlackPixel(dpy, screen);
  options.eventMask = StructureNotifyMask;
  options.title = "Norvane Flash Beep";
  const TopLevelWindow created = createWindow(dpy, options);
  const Window window = created.id;
  const int width = created.width;
  const int height = created.height;
  mapWindow(dpy, window, true);
  GC gc = XCreateGC(dpy, window, 0, nullptr);
  const unsigned long dark = pixel(dpy, rgb(24, 26, 32));
  const unsigned long white = pixel(dpy, rgb(255, 255, 255));
  const unsigned long marker = pixel(dpy, rgb(90, 90, 90));
  const int side = std::max(8, height / 20);
  auto draw = [&](int64_t frame, bool flash) {
    fillRect(dpy, window, gc, flash ? white : dark, 0, 0, width, height);
    const int travel = std::max(1, width - side);
    fillRect(dpy, window, gc, marker, static_cast<int>(frame * 4 % travel), height - 2 * side, side,
             side);
  };
  draw(0, false);
  XSync(dpy, False);

  player.startNs = monotonicNs();
  startAudio(player);
  // Events are counted from here: the stream plays and its first timing update is in.
  pa_threaded_mainloop_lock(player.loop);
  player.startNs = monotonicNs();
  pa_threaded_mainloop_unlock(player.loop);
  printWindowId("ready ", window);

  const int64_t frameNs = kNsPerSecond / args.fps;
  int64_t frame = 0;
  int64_t nextFrame = player.startNs + frameNs;
  int64_t nextEvent = 0;  // index of the next flash to start
  int64_t reported = 0;   // events reported so far
  bool flashing = false;
  int64_t flashEndNs = 0;
  struct Flash {
    int64_t beginNs;
    int64_t endNs;
  };
  std::vector<Flash> flashes;
  while (args.count == 0 || reported < args.count) {
    const int64_t flashAt =
        (args.count == 0 || nextEvent < args.count) ? player.targetOf(nextEvent) : INT64_MAX;
    int64_t wake = std::min(nextFrame, flashAt);
    if (flashing) wake = std::min(wake, flashEndNs);
    sleepUntil(wake);
    const int64_t now = monotonicNs();
    if (now >= flashAt) {
      // The flash: drawn as soon as its time has come, and timed around the server's answer.
      const int64_t begin = monotonicNs();
      draw(frame, true);
      XSync(dpy, False);
      flashes.push_back({begin, monotonicNs()});
      flashing = true;
      flashEndNs = flashAt + args.flashMs * 1'000'000;
      ++nextEvent;
    } else if (flashing && now >= flashEndNs) {
      flashing = false;
      draw(frame, false);
      XSync(dpy, False);
    } else if (now >= nextFrame) {
      ++frame;
      draw(frame, flashing);
      XFlush(dpy);
      nextFrame += frameNs;
      if (now > nextFrame) nextFrame = now + frameNs;  // fell behind: skip, do not burst
    }
    // Report each event once its beep's estimates are complete.
    pa_threaded_mainloop_lock(player.loop);
    if (player.failed) fatal("playback failed");
    while (reported < static_cast<int64_t>(flashes.size()) &&
           reported < static_cast<int64_t>(player.beeps.size()) &&
           monotonicNs() > player.beeps[static_cast<size_t>(reported)].targetNs + 150'000'000) {
      const Beep& b = player.beeps[static_cast<size_t>(reported)];
      const Flash& f = flashes[static_cast<size_t>(reported)];
      const int64_t beepNs =
          b.estimates > 0 ? std::llround(b.sumNs / static_cast<double>(b.estimates)) : b.targetNs;
      std::printf(
          "event %lld target %lld flash_begin %lld flash_end %lld beep %lld beep_spread %lld "
          "beep_late %d underruns %lld position %lld\n",
          static_cast<long long>(reported), static_cast<long long>(b.targetNs),
          static_cast<long long>(f.beginNs), static_cast<long long>(f.endNs),
          static_cast<long long>(beepNs),
          static_cast<long long>(b.estimates > 0 ? b.maxNs - b.minNs : -1), b.late ? 1 : 0,
          static_cast<long long>(player.underruns), static_cast<long long>(b.position));
      std::fflush(stdout);
      ++reported;
    }
    pa_threaded_mainloop_unlock(player.loop);
  }
  pa_threaded_mainloop_stop(player.loop);
  XFreeGC(dpy, gc);  // XCloseDisplay frees the server's side, not Xlib's copy
  XCloseDisplay(dpy);
  return 0;
}
