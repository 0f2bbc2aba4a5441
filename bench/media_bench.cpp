// The video writer against ffmpeg, encoding the same synthetic screen in real time.
//
// For 1920x1080 and 3840x2160 at 30 frames/s, a generator draws changing BGRA frames (a
// scrolling page of text-like blocks with a moving picture on it) on a real-time schedule and
// hands each to
//   ours: VideoSink on the FFmpeg writer (BGRA -> I420 with libyuv and x264 on its worker), or
//   the peer: `ffmpeg -f rawvideo -pix_fmt bgra ... -c:v libx264` through a pipe, with the same
//   preset, tuning, profile, key-frame interval, B-frames, bit rate and fragmented MP4 output.
// Both get frames through a 4-frame queue and drop what does not fit, so both encode as many
// frames as the machine allows. Printed per run and as min/median/max: frames written and
// dropped, CPU seconds per second of video (the generator's own CPU is taken out of ours; the
// peer's is its process's, from wait4) and peak RSS, and our CPU over the peer's.
//
// Each run is a forked child, runs alternate between ours and the peer, and each starts only
// once the machine is quiet (other processes using under 0.15 cores for a second). A run during
// which other processes used more than 0.15 cores is shown but left out of the summary.
//
//   media_bench [--seconds 10] [--runs 3] [--sizes 1080,2160] [--scenes text,video]
//               [--max-wait 1800]
// The summary takes only undisturbed runs, or all runs when none was.
//
//   media_bench --table [--seconds 10] [--runs 3] [--scenes text,video] [--configs 1,4]
//               [--params "me=dia;subme=1:psy=0"]
// compares encoder configurations (threading, look-ahead, analysis) at 1080p on each scene, ours
// and ffmpeg with the same configuration: CPU and drops in real time as above, and, from one more
// run each in which every frame is encoded, CPU per frame and SSIM against the frames the scene
// drew, so that a configuration is chosen at equal quality. Scenes: "text", a page scrolling under
// a moving picture, and "video", a camera pan over textured ground with a moving light. --configs
// runs only the table's rows with those numbers (from 1, in the order printed without it); --params
// adds rows after the table's: two frame threads, the recording's rate control and those x264
// options. The chosen row is followed by one row for each lower effort level a recording may
// use (see x264EffortTable). In the default mode ours follows the load as a recording does.
//
//   media_bench --load N [--seconds 10] [--runs 3] [--sizes 1080] [--scenes text,video]
// runs the real-time mode with N busy processes, one pinned to each of the benchmark's cores in
// turn, beside every run (a slower machine), and a third side: ours held at full effort (effort
// level 0, dropping at the queue). Each run also gives the SSIM of its file against the scene's
// own frames as a viewer sees them: a dropped frame is compared as the picture shown in its place
// (the last one written before it), and ours' time at each effort level.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/media/video_sink.h"
#include "platform/core/host_clock.h"
#include "platform/core/log.h"
#include "platform/ffmpeg/ffmpeg_media_writer.h"
#include "platform/ffmpeg/video_encoder.h"

extern char** environ;

namespace norvane {
namespace {

// Writes a BGRA picture's rows, without their padding, to a pipe; false when the reader is gone.
bool writeRows(int fd, const ImageBuffer& image, int width, int height) {
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = image.row(y);
    size_t left = rowBytes;
    while (left > 0) {
      const ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  return true;
}

constexpr int kFps = 30;
constexpr size_t kPoolImages = 8;  // like the capture pool: the queue, one in conversion, the last
constexpr size_t kPeerQueue = 4;   // the same queue as our writer's

struct RunResult {
  int64_t written = 0;
  int64_t dropped = 0;
  double cpuPerSecond = 0;
  double peakRssMb = 0;
  double addedRssMb = 0;  // ours: above the baseline of frame pool and page texture
  double otherCores = 0;  // what other processes used during the run
  double ssim = -1;       // as seen, against the scene's frames (see ssimAsSeen)
  // Ours: seconds at each effort level (see x264EffortTable).
  static constexpr int kMaxLevels = 8;
  double levelSeconds[kMaxLevels] = {};
  int levels = 0;
  bool ok = false;
};

// N busy processes at normal priority, one pinned to each of this process's cores in turn: the
// machine with that many cores taken. Killed when this goes away.
class Load {
 public:
  explicit Load(int n) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mine)) cores.push_back(c);
    for (int i = 0; i < n && !cores.empty(); ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cores[static_cast<size_t>(i) % cores.size()], &one);
        sched_setaffinity(0, sizeof one, &one);
        volatile uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Load() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::vector<pid_t> pids_;
};

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double currentRssMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Jiffies of the cores this process may run on: (all, idle). A benchmark pinned with taskset
// waits for its own cores only and ignores a build on the others.
std::pair<long long, long long> cpuJiffies() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  const bool pinned = sched_getaffinity(0, sizeof mine, &mine) == 0;
  std::ifstream in("/proc/stat");
  std::string line;
  long long total = 0, idle = 0;
  while (std::getline(in, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;
    std::istringstream fields(line.substr(3));
    int core = -1;
    fields >> core;
    if (core < 0 || (pinned && !CPU_ISSET(core, &mine))) continue;
    std::vector<long long> v;
    long long x;
    while (v.size() < 8 && fields >> x) v.push_back(x);
    for (long long t : v) total += t;
    if (v.size() > 4) idle += v[3] + v[4];
  }
  return {total, idle};
}

int ownCores() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0)
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return CPU_COUNT(&mine);
}

// Cores in use (of ours) by everything on the machine between two snapshots.
double busyCoresBetween(std::pair<long long, long long> a, std::pair<long long, long long> b) {
  double total = static_cast<double>(b.first - a.first);
  if (total <= 0) return 0;
  return static_cast<double>(ownCores()) * (1.0 - static_cast<double>(b.second - a.second) / total);
}

double busyCores(double seconds) {
  auto a = cpuJiffies();
  usleep(static_cast<useconds_t>(seconds * 1e6));
  return busyCoresBetween(a, cpuJiffies());
}

// Waits up to `maxWaitSeconds` for the machine to be quiet; false when it never was.
bool waitForQuietMachine(int maxWaitSeconds) {
  double busy = 0;
  for (int attempt = 0; attempt < maxWaitSeconds; ++attempt) {
    busy = busyCores(1.0);
    if (busy < 0.15) return true;
    if (attempt % 60 == 59) std::printf("# waiting for a quiet machine (%.2f cores busy)\n", busy);
  }
  if (maxWaitSeconds > 0) {
    std::printf("# the machine never got quiet (%.2f cores busy); measuring anyway\n", busy);
  }
  return false;
}

// A synthetic screen: draw(image, i) paints frame i, the same every time it is asked for.
class Scene {
 public:
  virtual ~Scene() = default;
  virtual void draw(ImageBuffer& image, int64_t index) const = 0;
};

// A page of text-like blocks twice the frame's height, scrolled 4 rows a frame, with a 256x256
// moving gradient on it: changing content much like a scrolling document.
class TextScene : public Scene {
 public:
  TextScene(int width, int height) : width_(width), height_(height) {
    page_.resize(static_cast<size_t>(width) * static_cast<size_t>(2 * height) * 4);
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    std::fill(page_.begin(), page_.end(), uint8_t{250});
    for (int line = 0; line < 2 * height / 24; ++line) {
      int x = 40;
      while (x < width - 60) {
        int glyphs = 2 + static_cast<int>(next() % 9);
        for (int g = 0; g < glyphs && x < width - 60; ++g, x += 10) {
          uint32_t shape = next();
          for (int y = 0; y < 14; ++y) {
            for (int dx = 0; dx < 8; ++dx) {
              if ((shape >> ((y * 3 + dx) % 32)) & 1) {
                uint8_t* p = pixel(x + dx, line * 24 + 5 + y);
                p[0] = p[1] = p[2] = 30;
              }
            }
          }
        }
        x += 10;
      }
    }
  }

  void draw(ImageBuffer& image, int64_t index) const override {
    int offset = static_cast<int>((index * 4) % height_);
    size_t rowBytes = static_cast<size_t>(width_) * 4;
    for (int y = 0; y < height_; ++y) {
      std::memcpy(image.row(y), page_.data() + static_cast<size_t>(y + offset) * rowBytes,
                  rowBytes);
    }
    int bx = static_cast<int>((index * 7) % (width_ - 256));
    int by = static_cast<int>((index * 5) % (height_ - 256));
    for (int y = 0; y < 256; ++y) {
      uint8_t* row = image.row(by + y) + static_cast<size_t>(bx) * 4;
      for (int x = 0; x < 256; ++x) {
        row[4 * x + 0] = static_cast<uint8_t>(x + index);
        row[4 * x + 1] = static_cast<uint8_t>(y);
        row[4 * x + 2] = static_cast<uint8_t>(255 - x);
        row[4 * x + 3] = 255;
      }
    }
  }

 private:
  uint8_t* pixel(int x, int y) { return page_.data() + (static_cast<size_t>(y) * width_ + x) * 4; }
  int width_;
  int height_;
  std::vector<uint8_t> page_;
};

// Video-like content: a camera panning over a textured landscape (smooth shading, fine detail and
// edges at every scale) while a lit disc drifts across it, so that every macroblock changes every
// frame and none is a plain copy of the frame before: the other hard case beside scrolling text.
class VideoScene : public Scene {
 public:
  VideoScene(int width, int height) : width_(width), height_(height) {
    texWidth_ = width + 3 * kPanFrames;
    texHeight_ = height + 2 * kPanFrames;
    texture_.resize(static_cast<size_t>(texWidth_) * static_cast<size_t>(texHeight_) * 4);
    uint32_t seed = 777;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    // Value noise at three scales over smooth waves.
    auto lattice = [&](int cell) {
      std::vector<uint8_t> grid(
          static_cast<size_t>((texWidth_ / cell + 2) * (texHeight_ / cell + 2)));
      for (auto& v : grid) v = static_cast<uint8_t>(next() >> 24);
      return grid;
    };
    const int cells[3] = {97, 23, 5};
    std::vector<uint8_t> grids[3] = {lattice(cells[0]), lattice(cells[1]), lattice(cells[2])};
    for (int y = 0; y < texHeight_; ++y) {
      for (int x = 0; x < texWidth_; ++x) {
        double v = 0;
        const double weights[3] = {0.55, 0.3, 0.15};
        for (int k = 0; k < 3; ++k) {
          const int cell = cells[k];
          const int gw = texWidth_ / cell + 2;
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
        uint8_t* p = texture_.data() + (static_cast<size_t>(y) * texWidth_ + x) * 4;
        p[0] = static_cast<uint8_t>(std::clamp(v * 0.6 + 40 * std::sin(y * 0.01), 0.0, 255.0));
        p[1] = static_cast<uint8_t>(std::clamp(v * 0.9 + 20 * std::sin(x * 0.013), 0.0, 255.0));
        p[2] =
            static_cast<uint8_t>(std::clamp(v * 0.8 + 30 * std::cos((x + y) * 0.007), 0.0, 255.0));
        p[3] = 255;
      }
    }
  }

  void draw(ImageBuffer& image, int64_t index) const override {
    // Back and forth, so that a run of any length stays inside the texture.
    const int64_t phase = index % (2 * kPanFrames);
    const int step = static_cast<int>(phase < kPanFrames ? phase : 2 * kPanFrames - phase);
    const int ox = 3 * step, oy = 2 * step;
    const size_t rowBytes = static_cast<size_t>(width_) * 4;
    for (int y = 0; y < height_; ++y) {
      std::memcpy(image.row(y),
                  texture_.data() + (static_cast<size_t>(y + oy) * texWidth_ + ox) * 4, rowBytes);
    }
    const double t = static_cast<double>(index) / kFps;
    const int cx = static_cast<int>(width_ * (0.5 + 0.35 * std::sin(t * 0.9)));
    const int cy = static_cast<int>(height_ * (0.5 + 0.3 * std::cos(t * 1.3)));
    const int r = height_ / 5;
    for (int y = std::max(0, cy - r); y < std::min(height_, cy + r); ++y) {
      uint8_t* row = image.row(y);
      for (int x = std::max(0, cx - r); x < std::min(width_, cx + r); ++x) {
        const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        if (d2 >= r * r) continue;
        const int lift = 90 * (r * r - d2) / (r * r);
        for (int c = 0; c < 3; ++c)
          row[4 * x + c] = static_cast<uint8_t>(std::min(255, row[4 * x + c] + lift));
      }
    }
  }

 private:
  static constexpr int kPanFrames = 150;
  int width_;
  int height_;
  int texWidth_ = 0;
  int texHeight_ = 0;
  std::vector<uint8_t> texture_;
};

// Calls `deliver(image)` 30 times a second for `seconds`, with a freshly drawn frame from the
// pool, or counts a drop when the pool has none free. Returns the CPU spent drawing. Not in
// `realTime`: as fast as the pool's images come back, none dropped, on the same time stamps.
template <class Deliver>
double generate(const Scene& scene, ImageBufferPool& pool, double seconds, int64_t& poolDrops,
                Deliver deliver, bool realTime = true, int64_t start = hostClockNowNs()) {
  double drawCpu = 0;
  int64_t frames = static_cast<int64_t>(seconds * kFps);
  for (int64_t i = 0; i < frames; ++i) {
    int64_t due = start + i * 1'000'000'000 / kFps;
    int64_t wait = due - hostClockNowNs();
    if (realTime && wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    ImageRef image = pool.acquire();
    while (!image && !realTime) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      image = pool.acquire();
    }
    if (!image) {
      ++poolDrops;
      continue;
    }
    double before = threadCpuSeconds();
    scene.draw(*image, i);
    drawCpu += threadCpuSeconds() - before;
    deliver(image, MediaTime::fromNanoseconds(due));
  }
  return drawCpu;
}

void fillPool(ImageBufferPool& pool) {
  std::vector<ImageRef> all;
  while (ImageRef image = pool.acquire()) {
    std::memset(image->data, 0, static_cast<size_t>(image->strideBytes) * image->height);
    all.push_back(image);
  }
}

// One encoder configuration, for ours and for the peer alike.
struct Config {
  std::string name;
  X264Choice choice;
  // Ours: the writer's effort follows the load as in a recording (the choice is the writer's
  // own); otherwise it stays at `effortLevel` (see x264EffortTable), which the peer gets as
  // options.
  bool followLoad = false;
  int effortLevel = 0;
};

// The x264 options that make a veryfast encoder's analysis what an effort level makes it.
std::string effortOptions(int level) {
  const auto& table = x264EffortTable();
  if (level <= 0 || level >= static_cast<int>(table.size())) return "";
  const X264Effort& e = table[static_cast<size_t>(level)];
  std::string options = "subme=";
  options += std::to_string(e.subme);
  if (e.meMethod == 0 /* X264_ME_DIA */) options += ":me=dia";
  if (!e.interIntra) options += ":partitions=none";
  if (!e.transform8x8) options += ":8x8dct=0";
  if (!e.deblock) options += ":no-deblock=1";
  return options;
}

// A run encodes `seconds` of the scene; in real time (frames the encoder cannot take are dropped,
// as in a recording) or not (every frame is encoded, for comparing quality).
struct RunSpec {
  const Scene* scene = nullptr;
  int width = 0;
  int height = 0;
  double seconds = 0;
  std::string dir;
  Config config;
  bool realTime = true;
  std::string file = "ours.mp4";  // ours: in `dir`
};

RunResult runOurs(const RunSpec& spec) {
  RunResult r;
  const int width = spec.width, height = spec.height;
  ImageBufferPool pool(width, height, kPoolImages);
  fillPool(pool);
  double baseline = currentRssMb();
  double cpu0 = selfCpuSeconds();
  FFmpegWriterOptions options;
  if (!spec.config.followLoad) {
    options.x264 = spec.config.choice;
    options.effortLevel = spec.config.effortLevel;
  }
  if (!spec.realTime) {
    // Every frame waits its turn (converted, 3 MB at 1080p) rather than being dropped.
    options.idleFlushAfter = std::chrono::milliseconds(0);
    options.videoQueueFrames = static_cast<int>(spec.seconds * kFps) + 1;
  }
  // The writer says its time at each effort level in the support log, on standard error.
  const std::string logPath = spec.dir + "/" + spec.file + ".log";
  const int savedStderr = dup(STDERR_FILENO);
  const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd >= 0) {
    dup2(logFd, STDERR_FILENO);
    close(logFd);
    log::setLevelForTesting(log::Level::kInfo);
  }
  FFmpegMediaWriterFactory factory(options);
  MediaTime origin = hostClockNow();
  auto sink = VideoSink::create(factory, spec.dir + "/" + spec.file, width, height, kFps, origin);
  if (!sink.ok()) {
    std::fprintf(stderr, "%s\n", sink.error().fullDescription().c_str());
    return r;
  }
  int64_t poolDrops = 0;
  double drawCpu = generate(
      *spec.scene, pool, spec.seconds, poolDrops,
      [&](const ImageRef& image, MediaTime at) { sink.value()->append(image, at); }, spec.realTime,
      origin.nanoseconds());
  int64_t n = static_cast<int64_t>(spec.seconds * kFps);
  Status status = runBlocking(sink.value()->finish(origin + MediaTime::make(n, kFps), kFps));
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.error().fullDescription().c_str());
    return r;
  }
  r.cpuPerSecond = (selfCpuSeconds() - cpu0 - drawCpu) / spec.seconds;
  log::setLevelForTesting(log::Level::kOff);
  if (savedStderr >= 0) {
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
  }
  {
    // "Encoder effort of FILE: level 0 X s, level 1 Y s, ..."; no line: the effort never changed.
    std::ifstream in(logPath);
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.find("Encoder effort of ");
      if (at == std::string::npos) continue;
      std::istringstream parts(line.substr(line.find(": level", at) + 1));
      std::string word;
      int level = 0;
      double s = 0;
      while (r.levels < RunResult::kMaxLevels && parts >> word >> level >> s >> word)
        r.levelSeconds[r.levels++] = s;
    }
    if (r.levels == 0) {
      r.levels = 1;
      r.levelSeconds[0] = spec.seconds;
    }
  }
  r.written = sink.value()->frames();
  r.dropped = sink.value()->dropped() + poolDrops;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  r.peakRssMb = static_cast<double>(u.ru_maxrss) / 1024.0;
  r.addedRssMb = r.peakRssMb - baseline;
  r.ok = true;
  return r;
}

RunResult runPeer(const RunSpec& spec) {
  RunResult r;
  const int width = spec.width, height = spec.height;
  const double seconds = spec.seconds;
  const X264Choice& choice = spec.config.choice;
  std::string params = choice.params.empty() ? "8x8dct=1" : "8x8dct=1:" + choice.params;
  if (!spec.config.followLoad && spec.config.effortLevel > 0)
    params.append(":").append(effortOptions(spec.config.effortLevel));
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::string bitRate = std::to_string(VideoSink::averageBitsPerSecond(width, height, kFps));
  std::string out = spec.dir + "/peer.mp4";
  std::vector<std::string> args = {"ffmpeg",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "rawvideo",
                                   "-pix_fmt",
                                   "bgra",
                                   "-s",
                                   size,
                                   "-r",
                                   std::to_string(kFps),
                                   "-i",
                                   "-",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   choice.preset,
                                   "-x264-params",
                                   params,
                                   "-profile:v",
                                   "high",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-bf",
                                   "0",
                                   "-g",
                                   std::to_string(2 * kFps),
                                   "-b:v",
                                   bitRate,
                                   "-movflags",
                                   "frag_keyframe+empty_moov+default_base_moof",
                                   "-frag_duration",
                                   "1000000",
                                   "-y",
                                   out};
  // Before the output: the encoder's tuning and threads, when the configuration sets them.
  auto at = args.end() - 2;
  if (!choice.tune.empty()) at = args.insert(at, {"-tune", choice.tune}) + 2;
  if (choice.threads > 0) args.insert(at, {"-threads", std::to_string(choice.threads)});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    std::fprintf(stderr, "cannot start ffmpeg\n");
    return r;
  }

  // The feeder: a 4-frame queue in front of the pipe, like our writer's queue.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<ImageRef, int64_t>> queue;  // with the frame's index in the scene
  bool done = false;
  std::atomic<int64_t> written{0};
  // The scene's frames in the file, in order: the peer's file times them one period apart, as if
  // nothing had been dropped, so the SSIM pairs them with the scene by these.
  std::vector<int64_t> writtenIndices;
  std::thread feeder([&] {
    for (;;) {
      std::pair<ImageRef, int64_t> item;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        item = queue.front();
      }
      const bool failed = !writeRows(fds[1], *item.first, width, height);
      {
        std::lock_guard lock(mutex);
        queue.pop_front();
      }
      if (failed) return;
      writtenIndices.push_back(item.second);
      ++written;
    }
  });
  // Not in real time, fewer images than the queue holds keep every frame.
  ImageBufferPool pool(width, height, spec.realTime ? kPoolImages : 3);
  fillPool(pool);
  int64_t poolDrops = 0;
  int64_t queueDrops = 0;
  const int64_t start = hostClockNowNs();
  generate(
      *spec.scene, pool, seconds, poolDrops,
      [&](const ImageRef& image, MediaTime due) {
        const int64_t index = ((due.nanoseconds() - start) * kFps + 500'000'000) / 1'000'000'000;
        {
          std::lock_guard lock(mutex);
          if (queue.size() >= kPeerQueue) {
            ++queueDrops;
            return;
          }
          queue.emplace_back(image, index);
        }
        wake.notify_one();
      },
      spec.realTime, start);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  wake.notify_one();
  feeder.join();
  close(fds[1]);
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return r;
  }
  r.cpuPerSecond = (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                    static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6) /
                   seconds;
  r.peakRssMb = static_cast<double>(u.ru_maxrss) / 1024.0;
  r.written = written.load();
  r.dropped = poolDrops + queueDrops;
  {
    std::ofstream indices(spec.dir + "/peer.indices");
    for (int64_t index : writtenIndices) indices << index << "\n";
  }
  r.ok = true;
  return r;
}

// Runs `work` in a forked child so that each run has its own CPU and memory figures, and
// measures what the rest of the machine used meanwhile (a run that others disturbed is marked).
template <class Work>
RunResult inChild(Work work, int load = 0) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(stdout);
  auto before = cpuJiffies();
  int64_t start = hostClockNowNs();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The load's processes are this child's, so that its CPU is not counted as other processes'.
    std::optional<Load> busy;
    if (load > 0) busy.emplace(load);
    RunResult r = work();
    busy.reset();
    ssize_t n = write(fds[1], &r, sizeof r);
    _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(fds[1]);
  RunResult r;
  ssize_t n = read(fds[0], &r, sizeof r);
  close(fds[0]);
  rusage u{};
  wait4(pid, nullptr, 0, &u);  // the child and the ffmpeg it waited for
  double wall = static_cast<double>(hostClockNowNs() - start) / 1e9;
  double childCpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                    static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  if (n != static_cast<ssize_t>(sizeof r)) return {};
  r.otherCores = std::max(0.0, busyCoresBetween(before, cpuJiffies()) - childCpu / wall);
  return r;
}

double msPerFrame(const RunResult& r, double seconds) {
  return r.cpuPerSecond * seconds * 1000 / static_cast<double>(std::max<int64_t>(r.written, 1));
}

struct Stat {
  double min, median, max;
};
Stat stat(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  return {v.front(), v[v.size() / 2], v.back()};
}

void printStat(const char* what, const std::vector<double>& v, const char* format) {
  Stat s = stat(v);
  std::printf("  %-34s", what);
  std::printf(format, s.min);
  std::printf(" / ");
  std::printf(format, s.median);
  std::printf(" / ");
  std::printf(format, s.max);
  std::printf("\n");
}

// SSIM (ffmpeg's ssim filter, all planes) of the video in `file` against the frames the scene
// drew, compared in planar RGB: the source frames go in exactly, and both encoders' pictures come
// back through the same decoder and conversion, so neither side's own RGB to 4:2:0 conversion is
// favoured (comparing in 4:2:0 measured ours against ffmpeg's conversion of the source). Frames
// are matched by their times. -1 when it fails.
double ssimAgainstScene(const Scene& scene, int width, int height, double seconds,
                        const std::string& file, const std::string& dir) {
  const std::string log = dir + "/ssim.log";
  std::vector<std::string> args = {
      "ffmpeg",
      "-hide_banner",
      "-nostats",
      "-loglevel",
      "info",
      "-i",
      file,
      "-f",
      "rawvideo",
      "-pix_fmt",
      "bgra",
      "-s",
      std::to_string(width) + "x" + std::to_string(height),
      "-r",
      std::to_string(kFps),
      "-i",
      "-",
      "-lavfi",
      "[0:v]format=gbrp[out];[1:v]format=gbrp[ref];[out][ref]ssim=shortest=1",
      "-f",
      "null",
      "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return -1;
  }
  ImageBufferPool pool(width, height, 1);
  const int64_t frames = static_cast<int64_t>(seconds * kFps);
  for (int64_t i = 0; i < frames; ++i) {
    ImageRef image = pool.acquire();
    if (!image) break;
    scene.draw(*image, i);
    if (!writeRows(fds[1], *image, width, height)) break;
  }
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(log);
  std::string line;
  double all = -1;
  while (std::getline(in, line)) {
    const auto at = line.find(" All:");
    if (line.find("] SSIM ") != std::string::npos && at != std::string::npos) {
      all = std::atof(line.c_str() + at + 5);
    }
  }
  return all;
}

// Starts `args` with the pipes' read ends as the given descriptors and `log` as standard error
// (none: /dev/null); -1 when it cannot start.
pid_t spawnWith(std::vector<std::string> args, const std::vector<std::pair<int, int>>& fds,
                const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (auto [from, to] : fds) posix_spawn_file_actions_adddup2(&actions, from, to);
  posix_spawn_file_actions_addopen(&actions, 2, log.empty() ? "/dev/null" : log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool readAll(int fd, uint8_t* p, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const uint8_t* p, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The scene's frame shown by each of the file's pictures, from their times (ours times them
// where the scene drew them).
std::vector<int64_t> indicesFromTimes(const std::string& file) {
  std::vector<int64_t> indices;
  const std::string command =
      "ffprobe -v error -select_streams v:0 -show_entries frame=pts_time "
      "-of csv=p=0 '" +
      file + "'";
  FILE* in = popen(command.c_str(), "r");
  if (!in) return indices;
  char line[128];
  while (std::fgets(line, sizeof line, in)) {
    if (line[0] < '0' || line[0] > '9') continue;
    indices.push_back(std::llround(std::atof(line) * kFps));
  }
  pclose(in);
  return indices;
}

// SSIM as ssimAgainstScene measures it, but of what a viewer sees at each of the scene's frames:
// the file's last picture whose frame (`indices`, in file order) is at or before it, so that a
// dropped frame counts as the picture that stood in its place. Frames before the first picture
// are left out. -1 when it fails.
double ssimAsSeen(const Scene& scene, int width, int height, double seconds,
                  const std::string& file, const std::vector<int64_t>& indices,
                  const std::string& dir) {
  if (indices.empty()) return -1;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  int decoded[2], pictures[2], frames[2];
  if (pipe2(decoded, O_CLOEXEC) != 0) return -1;
  if (pipe2(pictures, O_CLOEXEC) != 0 || pipe2(frames, O_CLOEXEC) != 0) return -1;
  // The file's pictures, decoded and converted as the filter's format=gbrp does, each once (a
  // raw output would otherwise get copies filling the gaps in their times).
  const pid_t decoder =
      spawnWith({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-i", file,
                 "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gbrp", "-"},
                {{decoded[1], 1}}, "");
  close(decoded[1]);
  const std::string log = dir + "/ssim.log";
  const pid_t compare =
      spawnWith({"ffmpeg",
                 "-hide_banner",
                 "-nostats",
                 "-loglevel",
                 "info",
                 "-f",
                 "rawvideo",
                 "-pix_fmt",
                 "gbrp",
                 "-s",
                 size,
                 "-r",
                 std::to_string(kFps),
                 "-i",
                 "/dev/fd/3",
                 "-f",
                 "rawvideo",
                 "-pix_fmt",
                 "bgra",
                 "-s",
                 size,
                 "-r",
                 std::to_string(kFps),
                 "-i",
                 "/dev/fd/4",
                 "-lavfi",
                 "[0:v]format=gbrp[out];[1:v]format=gbrp[ref];[out][ref]ssim=shortest=1",
                 "-f",
                 "null",
                 "-"},
                {{pictures[0], 3}, {frames[0], 4}}, log);
  close(pictures[0]);
  close(frames[0]);
  const size_t pictureBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
  std::vector<uint8_t> shown(pictureBytes);
  ImageBufferPool pool(width, height, 1);
  ImageRef image = pool.acquire();
  bool any = false;
  size_t next = 0;
  const int64_t total = static_cast<int64_t>(seconds * kFps);
  for (int64_t i = 0; decoder > 0 && compare > 0 && image && i < total; ++i) {
    bool ok = true;
    while (ok && next < indices.size() && indices[next] <= i) {
      ok = readAll(decoded[0], shown.data(), pictureBytes);
      any = any || ok;
      ++next;
    }
    if (!ok) break;
    if (!any) continue;
    scene.draw(*image, i);
    if (!writeAll(pictures[1], shown.data(), pictureBytes) ||
        !writeRows(frames[1], *image, width, height))
      break;
  }
  close(pictures[1]);
  close(frames[1]);
  close(decoded[0]);
  if (decoder > 0) waitpid(decoder, nullptr, 0);
  if (compare <= 0) return -1;
  waitpid(compare, nullptr, 0);
  std::ifstream in(log);
  std::string line;
  double all = -1;
  while (std::getline(in, line)) {
    const auto at = line.find(" All:");
    if (line.find("] SSIM ") != std::string::npos && at != std::string::npos) {
      all = std::atof(line.c_str() + at + 5);
    }
  }
  return all;
}

std::vector<int64_t> readIndices(const std::string& path) {
  std::vector<int64_t> indices;
  std::ifstream in(path);
  int64_t index;
  while (in >> index) indices.push_back(index);
  return indices;
}

struct Pair {
  RunResult ours, peer;
  RunResult held;  // with --load: ours at full effort
};

std::string levelTimes(const RunResult& r) {
  std::string text;
  for (int i = 0; i < r.levels; ++i) {
    char part[32];
    std::snprintf(part, sizeof part, "%s%.1f", i ? "/" : "", r.levelSeconds[i]);
    text += part;
  }
  return text;
}

// Real-time runs of one configuration, ours and the peer alternating, each started on a quiet
// machine. Returns the undisturbed pairs, or all when every run was disturbed (`allDisturbed`).
// With a `load` (0 or more busy processes beside each run), ours held at full effort runs too,
// and each file's SSIM as seen is measured after the run's sides, without the load.
std::vector<Pair> measure(RunSpec spec, int runs, int maxWait, bool& allDisturbed, bool printRuns,
                          int load = -1) {
  std::vector<Pair> kept, all;
  const bool withHeld = load >= 0;
  const int sides = withHeld ? 3 : 2;
  RunSpec heldSpec = spec;
  heldSpec.config.followLoad = false;
  heldSpec.config.effortLevel = 0;
  heldSpec.file = "held.mp4";
  for (int run = 0; run < runs; ++run) {
    RunResult ours, peer, held;
    bool quiet = true;
    // Rotate which side goes first.
    for (int step = 0; step < sides; ++step) {
      const int side = (step + run) % sides;
      for (const char* name : {"/ours.mp4", "/peer.mp4", "/held.mp4"})
        std::filesystem::remove(spec.dir + name);
      quiet = waitForQuietMachine(maxWait) && quiet;
      if (side == 0) {
        ours = inChild([&] { return runOurs(spec); }, load);
      } else if (side == 1) {
        peer = inChild([&] { return runPeer(spec); }, load);
      } else {
        held = inChild([&] { return runOurs(heldSpec); }, load);
      }
      if (!withHeld) continue;
      // Before the next side removes the file.
      const Scene& scene = *spec.scene;
      if (side == 0 && ours.ok) {
        ours.ssim = ssimAsSeen(scene, spec.width, spec.height, spec.seconds, spec.dir + "/ours.mp4",
                               indicesFromTimes(spec.dir + "/ours.mp4"), spec.dir);
      } else if (side == 1 && peer.ok) {
        peer.ssim = ssimAsSeen(scene, spec.width, spec.height, spec.seconds, spec.dir + "/peer.mp4",
                               readIndices(spec.dir + "/peer.indices"), spec.dir);
      } else if (side == 2 && held.ok) {
        held.ssim = ssimAsSeen(scene, spec.width, spec.height, spec.seconds, spec.dir + "/held.mp4",
                               indicesFromTimes(spec.dir + "/held.mp4"), spec.dir);
      }
    }
    if (!ours.ok || !peer.ok || (withHeld && !held.ok)) {
      std::printf("  run %d failed (ours %s, peer %s%s)\n", run + 1, ours.ok ? "ok" : "failed",
                  peer.ok ? "ok" : "failed",
                  withHeld ? (held.ok ? ", held ok" : ", held failed") : "");
      continue;
    }
    bool disturbed = !quiet || ours.otherCores > 0.15 || peer.otherCores > 0.15 ||
                     (withHeld && held.otherCores > 0.15);
    if (printRuns) {
      std::printf(
          "  run %d  ours: %3lld written %3lld dropped %.3f cpu-s/s %5.1f ms/frame %4.0f MB "
          "(+%3.0f)   ffmpeg: %3lld written %3lld dropped %.3f cpu-s/s %5.1f ms/frame %4.0f MB   "
          "ratio %.2f   others %.2f/%.2f cores%s\n",
          run + 1, static_cast<long long>(ours.written), static_cast<long long>(ours.dropped),
          ours.cpuPerSecond, msPerFrame(ours, spec.seconds), ours.peakRssMb, ours.addedRssMb,
          static_cast<long long>(peer.written), static_cast<long long>(peer.dropped),
          peer.cpuPerSecond, msPerFrame(peer, spec.seconds), peer.peakRssMb,
          ours.cpuPerSecond / peer.cpuPerSecond, ours.otherCores, peer.otherCores,
          disturbed ? "  (disturbed)" : "");
      if (withHeld) {
        std::printf(
            "         held at full effort: %3lld written %3lld dropped %.3f cpu-s/s   SSIM as "
            "seen: ours %.5f held %.5f ffmpeg %.5f   ours s at levels %s   others %.2f cores\n",
            static_cast<long long>(held.written), static_cast<long long>(held.dropped),
            held.cpuPerSecond, ours.ssim, held.ssim, peer.ssim, levelTimes(ours).c_str(),
            held.otherCores);
      }
    }
    all.push_back({ours, peer, held});
    if (!disturbed) kept.push_back({ours, peer, held});
  }
  allDisturbed = kept.empty();
  return kept.empty() ? all : kept;
}

std::unique_ptr<Scene> makeScene(const std::string& kind, int width, int height) {
  if (kind == "video") return std::make_unique<VideoScene>(width, height);
  return std::make_unique<TextScene>(width, height);
}

// The encoder configurations compared at 1080p30 (all veryfast, no B-frames, the same bit rate):
// what a recorder may choose between for threading, look-ahead and analysis.
std::vector<Config> candidateConfigs(const std::vector<std::string>& extraParams) {
  X264Choice base = chooseX264(1920, 1080, kFps);
  auto make = [&](std::string name, std::string tune, int threads, std::string params) {
    X264Choice c = base;
    c.tune = std::move(tune);
    c.threads = threads;
    c.params = std::move(params);
    return Config{std::move(name), c};
  };
  // Without the zero-latency tuning, x264 would also take frame times as variable and look ahead;
  // these keep the constant-rate rate control and the no-look-ahead of the tuning, so the rows
  // differ in threading and analysis only, except the preset look-ahead row.
  const std::string noLookahead = kRecordingX264Params;
  std::vector<Config> rows = {
      make("sliced threads (zerolatency), auto", "zerolatency", 0, ""),
      make("sliced threads (zerolatency), 2", "zerolatency", 2, ""),
      make("frame threads, auto (3), no look-ahead", "", 0, noLookahead),
      make("frame threads, 2, no look-ahead", "", 2, noLookahead),
      make("frame threads, 4, no look-ahead", "", 4, noLookahead),
      make("frame threads, auto, preset look-ahead", "", 0, "force-cfr=1"),
      // Cheaper searches at two frame threads, to see what quality they give up.
      make("frame threads, 2, no weighted P", "", 2, noLookahead + ":weightp=0"),
      make("frame threads, 2, diamond search, subme 1", "", 2, noLookahead + ":me=dia:subme=1"),
      make("frame threads, 2, dia, subme 1, AQ 2", "", 2,
           noLookahead + ":me=dia:subme=1:aq-mode=2"),
      make("frame threads, 2, no deblocking", "", 2, noLookahead + ":no-deblock=1"),
      make("frame threads, 2, subme 1", "", 2, noLookahead + ":subme=1"),
      // What the chosen analysis options do, one at a time and together.
      make("frame threads, 2, no AQ", "", 2, noLookahead + ":aq-mode=0"),
      make("frame threads, 2, no 4x4 intra", "", 2, noLookahead + ":partitions=i8x8"),
      make("frame threads, 2, no 4x4 intra, no AQ (chosen)", "", 2, base.params),
      make("frame threads, 2, AQ 2, no psy", "", 2, noLookahead + ":aq-mode=2:psy=0"),
  };
  // The chosen configuration at each lower effort level a recording may use (the peer with the
  // same analysis as x264 options).
  const auto& levels = x264EffortTable();
  for (size_t level = 1; level < levels.size(); ++level) {
    Config c = make("chosen, effort " + std::to_string(level) + ": " + levels[level].name, "", 2,
                    base.params);
    c.effortLevel = static_cast<int>(level);
    rows.push_back(c);
  }
  for (const std::string& params : extraParams)
    rows.push_back(make("frame threads, 2, " + params, "", 2, noLookahead + ":" + params));
  return rows;
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  using namespace norvane;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // An ffmpeg that ends early makes its pipe's writes fail, which each caller handles.
  signal(SIGPIPE, SIG_IGN);
  double seconds = 10;
  int runs = 3;
  int maxWait = 1800;
  int load = -1;  // --load: busy processes beside each real-time run
  bool table = false;
  std::vector<int> heights = {1080, 2160};
  std::vector<std::string> scenes;
  std::vector<size_t> rows;  // --configs: the table's rows to run, from 1; all when empty
  std::vector<std::string> extraParams;
  auto split = [](const char* text, char separator = ',') {
    std::vector<std::string> items;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, separator))
      if (!item.empty()) items.push_back(item);
    return items;
  };
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    const bool hasValue = i + 1 < argc;
    if (flag == "--table") {
      table = true;
    } else if (flag == "--seconds" && hasValue) {
      seconds = std::atof(argv[++i]);
    } else if (flag == "--runs" && hasValue) {
      runs = std::atoi(argv[++i]);
    } else if (flag == "--load" && hasValue) {
      load = std::max(0, std::atoi(argv[++i]));
    } else if (flag == "--max-wait" && hasValue) {
      maxWait = std::atoi(argv[++i]);
    } else if (flag == "--sizes" && hasValue) {
      heights.clear();
      for (const std::string& item : split(argv[++i])) heights.push_back(std::atoi(item.c_str()));
    } else if (flag == "--configs" && hasValue) {
      for (const std::string& item : split(argv[++i]))
        rows.push_back(static_cast<size_t>(std::atoi(item.c_str())));
    } else if (flag == "--params" && hasValue) {
      extraParams = split(argv[++i], ';');  // x264 options hold ',' themselves
    } else if (flag == "--scenes" && hasValue) {
      scenes = split(argv[++i]);
    } else {
      std::fprintf(stderr, "media_bench: unknown argument %s\n", flag.c_str());
      return 2;
    }
  }
  if (scenes.empty())
    scenes = table ? std::vector<std::string>{"text", "video"} : std::vector<std::string>{"text"};
  if (table) heights = {1080};
  std::string dir =
      (std::filesystem::temp_directory_path() / ("norvane-media-bench-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(dir);
  std::printf("media_bench: %.0f s of video per run, %d runs per side, %ld cores\n", seconds, runs,
              static_cast<long>(ownCores()));
  for (const std::string& sceneKind : scenes) {
    for (int height : heights) {
      const int width = height * 16 / 9;
      std::unique_ptr<Scene> scene = makeScene(sceneKind, width, height);
      RunSpec spec;
      spec.scene = scene.get();
      spec.width = width;
      spec.height = height;
      spec.seconds = seconds;
      spec.dir = dir;
      if (table) {
        std::printf(
            "\n%s scene, %dx%d at %d fps, %lld bit/s, key frame every %d frames: medians of %d "
            "real-time runs; SSIM and ms/frame from one run with every frame encoded\n",
            sceneKind.c_str(), width, height, kFps,
            static_cast<long long>(VideoSink::averageBitsPerSecond(width, height, kFps)), 2 * kFps,
            runs);
        std::printf("  %-40s %9s %9s %6s %9s %9s %8s %8s %8s %8s\n", "configuration", "ours cpu",
                    "ffm cpu", "ratio", "ours drop", "ffm drop", "ours ms", "ffm ms", "ours SSIM",
                    "ffm SSIM");
        const std::vector<Config> configs = candidateConfigs(extraParams);
        for (size_t row = 0; row < configs.size(); ++row) {
          if (!rows.empty() && std::find(rows.begin(), rows.end(), row + 1) == rows.end()) continue;
          const Config& config = configs[row];
          spec.config = config;
          spec.realTime = false;
          std::filesystem::remove(dir + "/ours.mp4");
          std::filesystem::remove(dir + "/peer.mp4");
          waitForQuietMachine(maxWait);
          RunResult oursAll = inChild([&] { return runOurs(spec); });
          waitForQuietMachine(maxWait);
          RunResult peerAll = inChild([&] { return runPeer(spec); });
          const double oursSsim =
              ssimAgainstScene(*scene, width, height, seconds, dir + "/ours.mp4", dir);
          const double peerSsim =
              ssimAgainstScene(*scene, width, height, seconds, dir + "/peer.mp4", dir);
          spec.realTime = true;
          bool allDisturbed = false;
          std::vector<Pair> used = measure(spec, runs, maxWait, allDisturbed, false);
          auto median = [&](auto pick) {
            std::vector<double> v;
            for (const Pair& p : used) v.push_back(pick(p));
            return norvane::stat(v).median;
          };
          std::printf(
              "  %-40s %9.3f %9.3f %6.2f %9.0f %9.0f %8.1f %8.1f %8.5f %8.5f%s\n",
              config.name.c_str(), median([](const Pair& p) { return p.ours.cpuPerSecond; }),
              median([](const Pair& p) { return p.peer.cpuPerSecond; }),
              median([](const Pair& p) { return p.ours.cpuPerSecond / p.peer.cpuPerSecond; }),
              median([](const Pair& p) { return double(p.ours.dropped); }),
              median([](const Pair& p) { return double(p.peer.dropped); }),
              oursAll.ok ? msPerFrame(oursAll, seconds) : -1.0,
              peerAll.ok ? msPerFrame(peerAll, seconds) : -1.0, oursSsim, peerSsim,
              allDisturbed ? "  (disturbed)" : "");
          if (oursAll.dropped + peerAll.dropped > 0) {
            std::printf("    (frames dropped where none should be: ours %lld, ffmpeg %lld)\n",
                        static_cast<long long>(oursAll.dropped),
                        static_cast<long long>(peerAll.dropped));
          }
        }
        continue;
      }
      spec.config = Config{"chosen", chooseX264(width, height, kFps)};
      spec.config.followLoad = true;
      const X264Choice& choice = spec.config.choice;
      std::printf(
          "\n%s scene, %dx%d at %d fps: x264 %s, tune %s, threads %d, params \"%s\", %lld "
          "bit/s, key frame every %d frames\n",
          sceneKind.c_str(), width, height, kFps, choice.preset.c_str(), choice.tune.c_str(),
          choice.threads, choice.params.c_str(),
          static_cast<long long>(VideoSink::averageBitsPerSecond(width, height, kFps)), 2 * kFps);
      bool allDisturbed = false;
      if (load >= 0) std::printf("  %d busy processes beside each run\n", load);
      std::vector<Pair> used = measure(spec, runs, maxWait, allDisturbed, true, load);
      auto column = [&](auto pick) {
        std::vector<double> v;
        for (const Pair& p : used) v.push_back(pick(p));
        return v;
      };
      std::printf("  min / median / max over %zu %s runs:\n", used.size(),
                  allDisturbed ? "(all disturbed)" : "undisturbed");
      printStat("ours CPU s per s of video",
                column([](const Pair& p) { return p.ours.cpuPerSecond; }), "%.3f");
      printStat("ffmpeg CPU s per s of video",
                column([](const Pair& p) { return p.peer.cpuPerSecond; }), "%.3f");
      printStat("ours / ffmpeg CPU",
                column([](const Pair& p) { return p.ours.cpuPerSecond / p.peer.cpuPerSecond; }),
                "%.2f");
      printStat("ours CPU ms per written frame",
                column([&](const Pair& p) { return msPerFrame(p.ours, seconds); }), "%.1f");
      printStat("ffmpeg CPU ms per written frame",
                column([&](const Pair& p) { return msPerFrame(p.peer, seconds); }), "%.1f");
      printStat("ours / ffmpeg per frame", column([&](const Pair& p) {
                  return msPerFrame(p.ours, seconds) / msPerFrame(p.peer, seconds);
                }),
                "%.2f");
      printStat("ours frames written", column([](const Pair& p) { return double(p.ours.written); }),
                "%.0f");
      printStat("ffmpeg frames written",
                column([](const Pair& p) { return double(p.peer.written); }), "%.0f");
      printStat("ours frames dropped", column([](const Pair& p) { return double(p.ours.dropped); }),
                "%.0f");
      printStat("ffmpeg frames dropped",
                column([](const Pair& p) { return double(p.peer.dropped); }), "%.0f");
      printStat("ours peak RSS MB", column([](const Pair& p) { return p.ours.peakRssMb; }), "%.0f");
      printStat("ours RSS above frames MB", column([](const Pair& p) { return p.ours.addedRssMb; }),
                "%.0f");
      printStat("ffmpeg peak RSS MB", column([](const Pair& p) { return p.peer.peakRssMb; }),
                "%.0f");
      if (load < 0) continue;
      printStat("held frames written", column([](const Pair& p) { return double(p.held.written); }),
                "%.0f");
      printStat("held frames dropped", column([](const Pair& p) { return double(p.held.dropped); }),
                "%.0f");
      printStat("held CPU s per s of video",
                column([](const Pair& p) { return p.held.cpuPerSecond; }), "%.3f");
      printStat("ours / held CPU",
                column([](const Pair& p) { return p.ours.cpuPerSecond / p.held.cpuPerSecond; }),
                "%.2f");
      for (int level = 0; level < RunResult::kMaxLevels; ++level) {
        if (std::none_of(used.begin(), used.end(),
                         [&](const Pair& p) { return p.ours.levels > level; }))
          break;
        const std::string what = "ours s at effort level " + std::to_string(level);
        printStat(what.c_str(), column([&](const Pair& p) {
                    return p.ours.levels > level ? p.ours.levelSeconds[level] : 0.0;
                  }),
                  "%.1f");
      }
      printStat("ours SSIM as seen", column([](const Pair& p) { return p.ours.ssim; }), "%.5f");
      printStat("held SSIM as seen", column([](const Pair& p) { return p.held.ssim; }), "%.5f");
      printStat("ffmpeg SSIM as seen", column([](const Pair& p) { return p.peer.ssim; }), "%.5f");
      printStat("held - ours SSIM", column([](const Pair& p) { return p.held.ssim - p.ours.ssim; }),
                "%.5f");
      printStat("ffmpeg - ours SSIM",
                column([](const Pair& p) { return p.peer.ssim - p.ours.ssim; }), "%.5f");
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
