// Capture-only cost of the X11 screen stream against `ffmpeg -f x11grab -f null`, both grabbing
// the same 1920x1080 Xvfb display at 30 fps with the cursor drawn, for a changing screen (the demo
// scene, full screen) and a static one. Printed per run: CPU seconds per second of our process
// (or ffmpeg's) and of the X server, and the frames delivered; then min/median/max and our figure
// over ffmpeg's. Runs alternate between the two grabbers; each scene starts on a quiet machine.
//
//   build/bench/x11_capture_bench [--seconds 10] [--runs 3]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/x11_screen_capture.h"
#include "tests/support/virtual_desktop.h"

namespace {

using norvane::test::ChildProcess;
using norvane::test::VirtualDesktop;
using Clock = std::chrono::steady_clock;

// Turns CPU counters into load: each run reads the counters and a monotonic clock before and after
// a capture and divides the difference by the wall time, so 1.0 means one core fully used. Our own
// process and the finished ffmpeg child are read through getrusage, while the X server, which
// keeps running, is read from /proc. main starts one desktop, and for each scene waits for quiet,
// starts the scene, then calls runOurs and runFfmpeg in turn and hands the collected figures to
// stats. The server figure covers all the server does during a run, drawing the scene included,
// not just the grabbing.
double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF sums all threads of the process, so capture work done off the calling thread is
// counted too.
double selfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpuSeconds(u);
}

// CPU seconds used so far by process `pid` (from /proc).
double processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name sits in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last ')' on the line.
  auto close = line.rfind(')');
  // A process that is gone leaves the line empty, and its CPU time reads as 0.
  if (close == std::string::npos) return 0;
  // Skipping the ')' and the space after it makes the next word field 3, which is where the loop
  // starts counting.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks: 250 and 50 ticks at 100 ticks per
    // second give 3.0 seconds.
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Busy cores of the whole machine over `ms`.
double busyCores(int ms) {
  auto snap = [] {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    double total = 0, idle = 0, v;
    for (int i = 0; i < 10 && in >> v; ++i) {
      total += v;
      // Columns 3 and 4, counted from 0, are idle and I/O wait, so a core that waits for the disk
      // does not count as busy.
      if (i == 3 || i == 4) idle += v;
    }
    return std::pair{total, idle};
  };
  auto [t0, i0] = snap();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  auto [t1, i1] = snap();
  const double total = t1 - t0;
  // With 8 hardware threads and 95% of the ticks idle this gives 8 * 0.05 = 0.4 cores. If the
  // counters did not move, the result is 0 rather than a division by zero.
  return total > 0
             ? static_cast<double>(std::thread::hardware_concurrency()) * (1 - (i1 - i0) / total)
             : 0;
}

// Takes one-second samples and returns at the first one below 0.2 cores. After about two minutes
// it gives up with a note in the output, so a busy machine delays the benchmark but does not block
// it.
void waitQuiet() {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  double busy = 0;
  while (Clock::now() < deadline) {
    busy = busyCores(1000);
    if (busy < 0.2) return;  // our own idle desktop costs a little
  }
  std::printf("# machine never got quiet (%.2f cores busy); measuring anyway\n", busy);
}

// All fields are rates over the measured wall time of one run. A default Run, all zeros, is what
// runFfmpeg returns when ffmpeg cannot be spawned.
struct Run {
  double cpuPerSecond = 0;
  double serverCpuPerSecond = 0;
  double framesPerSecond = 0;  // complete frames (ours) or frames written (ffmpeg)
  double idlePerSecond = 0;
};

class Counter : public norvane::StreamDelegate {
 public:
  // Status 0 counts as complete and any other status as idle. The counters are atomic because
  // runOurs reads them from its own thread.
  void streamDidOutputSampleBuffer(norvane::ScreenStream&, const norvane::SampleBuffer& b,
                                   norvane::StreamOutputType) override {
    (b.frameStatus == 0 ? complete : idle).fetch_add(1);
  }
  void streamDidStopWithError(norvane::ScreenStream&, const norvane::Error& e) override {
    std::fprintf(stderr, "stream stopped: %s\n", e.fullDescription().c_str());
  }
  std::atomic<int64_t> complete{0};
  std::atomic<int64_t> idle{0};
};

Run runOurs(VirtualDesktop& desktop, double seconds) {
  norvane::x11::X11ScreenCaptureService service(desktop.displayName());
  norvane::ContentFilter filter;
  filter.display.frame = norvane::Rect{0, 0, 1920, 1080};
  filter.display.width = 1920;
  filter.display.height = 1080;
  norvane::StreamConfiguration config;
  config.width = 1920;
  config.height = 1080;
  config.minimumFrameInterval = norvane::MediaTime::make(1, 30);
  config.queueDepth = 6;
  config.showsCursor = true;
  // The counter and the queue are declared before the stream, so they are destroyed after it and
  // stay valid for as long as this function holds the stream.
  Counter counter;
  norvane::SerialQueue queue("bench-capture");
  auto stream = service.createStream(filter, config, &counter).value();
  (void)stream->addStreamOutput(norvane::StreamOutputType::kScreen, queue);

  // The baselines are taken once the stream exists, so creating it is not charged to the run, but
  // starting and stopping it are.
  const double server0 = processCpu(desktop.serverPid());
  const double self0 = selfCpu();
  const auto t0 = Clock::now();
  std::promise<void> started;
  // The callback refers to a promise on this stack frame, so the wait below must finish before the
  // function can go on. A failed start is printed and the run still goes its full length.
  stream->startCapture([&](std::optional<norvane::Error> e) {
    if (e) std::fprintf(stderr, "start failed: %s\n", e->fullDescription().c_str());
    started.set_value();
  });
  started.get_future().wait();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::promise<void> stopped;
  stream->stopCapture([&](std::optional<norvane::Error>) { stopped.set_value(); });
  stopped.get_future().wait();
  // Elapsed time includes start and stop, so it exceeds the requested seconds a little: 300 frames
  // over 10.2 s read as 29.4 per second.
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  Run r;
  r.cpuPerSecond = (selfCpu() - self0) / elapsed;
  r.serverCpuPerSecond = (processCpu(desktop.serverPid()) - server0) / elapsed;
  r.framesPerSecond = static_cast<double>(counter.complete.load()) / elapsed;
  r.idlePerSecond = static_cast<double>(counter.idle.load()) / elapsed;
  return r;
}

Run runFfmpeg(VirtualDesktop& desktop, double seconds) {
  ChildProcess::Options o;
  o.argv = {"ffmpeg",
            "-hide_banner",
            "-nostats",
            "-loglevel",
            "error",
            "-f",
            "x11grab",
            "-framerate",
            "30",
            "-video_size",
            "1920x1080",
            "-draw_mouse",
            "1",
            "-i",
            desktop.displayName(),
            "-t",
            std::to_string(seconds),
            "-f",
            "null",
            "-"};
  o.env = desktop.childEnvironment();
  // RUSAGE_CHILDREN accumulates over the whole benchmark, so each run needs its own starting value
  // to subtract.
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  const double server0 = processCpu(desktop.serverPid());
  const auto t0 = Clock::now();
  auto child = ChildProcess::spawn(o);
  if (!child.ok()) {
    std::fprintf(stderr, "%s\n", child.error().fullDescription().c_str());
    return {};
  }
  // A child's CPU time shows up in RUSAGE_CHILDREN only after it has been waited for, so this must
  // come before the second reading. The limit is the recording time plus 30 s, 40000 ms for a 10 s
  // run.
  child->wait(std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 30000));
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  rusage after{};
  getrusage(RUSAGE_CHILDREN, &after);  // ffmpeg is the only child reaped meanwhile
  Run r;
  r.cpuPerSecond = (cpuSeconds(after) - cpuSeconds(before)) / elapsed;
  r.serverCpuPerSecond = (processCpu(desktop.serverPid()) - server0) / elapsed;
  r.framesPerSecond = 30;  // x11grab pads to a constant rate
  return r;
}

// Formats min / median / max, sorting its own copy so the caller's run order is kept. The list
// must not be empty. With 3 values the median is index 1; with 4 it is index 2, the upper of the
// middle two.
std::string stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.3f / %.3f / %.3f", v.front(), v[v.size() / 2], v.back());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int runs = 3;
  // Arguments are read as flag and value pairs, so a last flag without a value is ignored, as is a
  // pair with an unknown flag.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  auto desktop = VirtualDesktop::start({.width = 1920, .height = 1080, .windowManager = true});
  if (!desktop.ok()) {
    std::fprintf(stderr, "%s\n", desktop.error().fullDescription().c_str());
    return 1;
  }
  VirtualDesktop& d = **desktop;
  std::printf("# 1920x1080 at 30 fps, cursor drawn, %g s per run, %d runs; CPU s per s\n", seconds,
              runs);
  for (bool still : {false, true}) {
    waitQuiet();  // before the scene, which keeps the X server busy itself
    std::vector<std::string> argvScene = {VirtualDesktop::demoSceneProgram(), "--fullscreen"};
    if (still) argvScene.push_back("--static");
    auto scene = d.startProgram(argvScene, true);
    // The scene's first output line, awaited for up to 10 s, signals that it is up, so no run
    // begins before it.
    if (!scene.ok() || !(*scene)->readLine(std::chrono::seconds(10)).ok()) {
      std::fprintf(stderr, "demo scene did not start\n");
      return 1;
    }
    const char* name = still ? "static" : "changing";
    std::vector<double> ours, oursServer, theirs, theirsServer, frames, idle;
    for (int run = 0; run < runs; ++run) {
      Run o = runOurs(d, seconds);
      std::printf(
          "%s run %d ours:   %.3f cpu/s (X server %.3f), %.1f complete + %.1f idle frames/s\n",
          name, run + 1, o.cpuPerSecond, o.serverCpuPerSecond, o.framesPerSecond, o.idlePerSecond);
      Run f = runFfmpeg(d, seconds);
      std::printf("%s run %d ffmpeg: %.3f cpu/s (X server %.3f)\n", name, run + 1, f.cpuPerSecond,
                  f.serverCpuPerSecond);
      std::fflush(stdout);
      ours.push_back(o.cpuPerSecond);
      oursServer.push_back(o.serverCpuPerSecond);
      frames.push_back(o.framesPerSecond);
      idle.push_back(o.idlePerSecond);
      theirs.push_back(f.cpuPerSecond);
      theirsServer.push_back(f.serverCpuPerSecond);
    }
    // Sorted copies give medians by the same index rule as stats, so the ratio matches the printed
    // figures.
    std::vector<double> sorted = ours, sortedTheirs = theirs;
    std::sort(sorted.begin(), sorted.end());
    std::sort(sortedTheirs.begin(), sortedTheirs.end());
    std::printf("%s: ours %s cpu/s (X server %s), complete frames/s %s, idle frames/s %s\n", name,
                stats(ours).c_str(), stats(oursServer).c_str(), stats(frames).c_str(),
                stats(idle).c_str());
    std::printf("%s: ffmpeg %s cpu/s (X server %s)\n", name, stats(theirs).c_str(),
                stats(theirsServer).c_str());
    // Below 1 means our process used less CPU: 0.045 against 0.060 prints 0.75. The 1e-6 floor
    // keeps the division defined when the ffmpeg median is zero.
    std::printf("%s: ours / ffmpeg (medians) = %.2f\n", name,
                sorted[sorted.size() / 2] / std::max(1e-6, sortedTheirs[sortedTheirs.size() / 2]));
    (*scene)->stop();
  }
  return 0;
}
