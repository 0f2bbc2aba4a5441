// The kestrava-segment program as the studio runs it: real input files made with the ffmpeg
// command-line tool, the real model, output files read back with libavformat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kTool = std::string(NORVANE_BIN_DIR) + "/kestrava-segment";
const std::string kPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

struct RunResult {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Starts a program with the given arguments, standard output and error captured in files (or
// standard output on `stdoutFd` when given); -1 when it cannot be started.
pid_t start(const fs::path& out, const fs::path& err, const std::string& program,
            const std::vector<std::string>& args, int stdoutFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit code, or 128 + the signal that ended the program.
int statusOf(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// Runs a program with the given arguments, standard output and error captured in files.
RunResult run(const fs::path& dir, const std::string& program,
              const std::vector<std::string>& args) {
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  RunResult r;
  const pid_t pid = start(out, err, program, args);
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = statusOf(status);
  }
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// The tool at work while the test acts on it (signals, files put in its way). A run still going
// when the test ends is killed, so a failed test leaves no process behind.
class Running {
 public:
  Running(const fs::path& dir, const std::vector<std::string>& args, int stdoutFd = -1)
      : out_(dir / "running_stdout.txt"), err_(dir / "running_stderr.txt") {
    pid_ = start(out_, err_, kTool, args, stdoutFd);
  }
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int number) const { ::kill(pid_, number); }
  // Whether it has ended (reaped: finish() then returns at once).
  bool ended() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return pid_ <= 0;
    status_ = statusOf(status);
    pid_ = -1;
    return true;
  }
  // Waits, generously, until `condition` holds; false when the run ends or time is up first.
  template <class Condition>
  bool waitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      if (ended()) return condition();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  std::string out() const { return slurp(out_); }
  // Waits for the end (killing the run after a generous wait) and collects what it printed.
  RunResult finish() {
    waitUntil([] { return false; });
    if (!ended()) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return RunResult{status_, slurp(out_), slurp(err_)};
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The files in `dir` that a run writing `output` there keeps while it works: ".<name>.*.partial".
std::vector<fs::path> temporariesOf(const fs::path& output) {
  std::vector<fs::path> found;
  const std::string prefix = "." + output.filename().string() + ".";
  for (const auto& entry : fs::directory_iterator(output.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() + 8 &&
        name.compare(name.size() - 8, 8, ".partial") == 0) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Any temporary file of any run in `dir`.
std::vector<fs::path> anyTemporaries(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 8 && name.compare(name.size() - 8, 8, ".partial") == 0) {
      found.push_back(entry.path());
    }
  }
  return found;
}

std::string interruptionLine(const char* signalName) {
  const std::string text =
      std::string("Interrupted by ") + signalName + ": no matte video was written.";
  return "Error Domain=Mask Code=11 \"" + text + "\" UserInfo={NSLocalizedDescription=" + text +
         "}\n";
}

std::string existsLine(const fs::path& output) {
  const std::string text = "Could not create the matte video " + output.string() +
                           ": a file already exists at that path and is left as it is: File exists";
  return "Error Domain=NSPOSIXErrorDomain Code=17 \"" + text +
         "\" UserInfo={NSLocalizedDescription=" + text + "}\n";
}

// What the tests check in a video file.
struct Probe {
  int width = 0, height = 0;
  std::vector<double> times;  // packet presentation times, seconds, ascending
  double duration = 0;        // the file's duration, seconds
  std::string codec;
};

Probe probe(const fs::path& path) {
  Probe p;
  AVFormatContext* f = nullptr;
  if (avformat_open_input(&f, path.c_str(), nullptr, nullptr) < 0) return p;
  avformat_find_stream_info(f, nullptr);
  const int s = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (s >= 0) {
    const AVStream* st = f->streams[s];
    p.width = st->codecpar->width;
    p.height = st->codecpar->height;
    p.codec = avcodec_get_name(st->codecpar->codec_id);
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(f, pkt) >= 0) {
      if (pkt->stream_index == s)
        p.times.push_back(static_cast<double>(pkt->pts) * av_q2d(st->time_base));
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    std::sort(p.times.begin(), p.times.end());
  }
  p.duration = f->duration > 0 ? static_cast<double>(f->duration) / AV_TIME_BASE : 0;
  avformat_close_input(&f);
  return p;
}

// The luma plane of a video's first frame, full range (0 black, 255 white).
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> luma;
  double mean(int x0, int y0, int x1, int y1) const {
    double sum = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) sum += luma[static_cast<size_t>(y * width + x)];
    }
    return sum / ((x1 - x0) * (y1 - y0));
  }
};

Picture firstFrame(const fs::path& dir, const fs::path& video) {
  const fs::path raw = dir / "frame.gray";
  Picture p;
  const Probe info = probe(video);
  const RunResult r =
      run(dir, "ffmpeg",
          {"-v", "error", "-y", "-i", video.string(), "-frames:v", "1", "-vf",
           "scale=in_range=tv:out_range=pc", "-pix_fmt", "gray", "-f", "rawvideo", raw.string()});
  if (r.status != 0) return p;
  p.width = info.width;
  p.height = info.height;
  const std::string bytes = slurp(raw);
  p.luma.assign(bytes.begin(), bytes.end());
  return p;
}

class SegmentToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    av_log_set_level(AV_LOG_QUIET);  // probing the unfinished file is expected to complain
    // A umask that gives files a mode neither mkstemp's 0600 nor the usual 0644: the tool's files
    // must follow it as any file a program makes for its user does. The runs inherit it.
    savedUmask_ = ::umask(kUmask);
    dir_ = fs::temp_directory_path() / ("kestrava_segment_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(dir_);
    ::umask(savedUmask_);
  }
  static constexpr mode_t kUmask = 027;
  static constexpr mode_t kFileMode = 0640;  // 0666 less kUmask

  // Runs ffmpeg to make a fixture once per test run; returns its path.
  static fs::path fixture(const std::string& name, const std::vector<std::string>& args) {
    const fs::path path = dir_ / name;
    if (!fs::exists(path)) {
      std::vector<std::string> all{"-v", "error", "-y"};
      all.insert(all.end(), args.begin(), args.end());
      all.push_back(path.string());
      const RunResult r = run(dir_, "ffmpeg", all);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return path;
  }

  static fs::path landscape() {
    return fixture("landscape.mp4",
                   {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-t", "0.2", "-c:v",
                    "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  }
  // A track whose display matrix turns the picture by a quarter.
  static fs::path rotated() {
    const fs::path plain = landscape();
    return fixture("rotated.mp4",
                   {"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  }
  static fs::path tenSecondsAt30() {
    return fixture("ten_seconds.mp4",
                   {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-t", "10", "-c:v",
                    "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  }
  // Long enough to be caught part way (a line at each of its 4 seconds), short enough to run whole
  // several times in one test.
  static fs::path fourSecondsAt30() {
    return fixture("four_seconds.mp4",
                   {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-t", "4", "-c:v",
                    "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  }
  // 180 frames at 120 per second: the gate takes the even ones, and skips the last frame.
  static fs::path at120() {
    return fixture("at120.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=120", "-t", "1.5",
                                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  }
  static fs::path audioOnly() {
    return fixture("audio.m4a",
                   {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a", "aac"});
  }
  // 4000 x 1 pixels, which H.264 cannot hold: lossless FFV1 in Matroska.
  static fs::path wide() {
    const fs::path raw = dir_ / "wide.gray";
    std::ofstream(raw, std::ios::binary) << std::string(4000 * 6, '\x80');
    return fixture("wide.mkv", {"-f", "rawvideo", "-pix_fmt", "gray", "-s", "4000x1", "-r", "30",
                                "-i", raw.string(), "-c:v", "ffv1", "-pix_fmt", "yuv420p"});
  }

  // Ten seconds with the index at the front, cut after half its bytes, as a copy that stopped.
  static fs::path cutShort() {
    const fs::path whole =
        fixture("front_index.mp4",
                {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-t", "3", "-c:v", "libx264",
                 "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
    const fs::path cut = dir_ / "cut_short.mp4";
    const std::string bytes = slurp(whole);
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    return cut;
  }
  static fs::path pictureNamedMp4() {
    const fs::path png =
        fixture("picture.png", {"-f", "lavfi", "-i", "testsrc2=size=160x90", "-frames:v", "1"});
    const fs::path renamed = dir_ / "picture.mp4";
    fs::copy_file(png, renamed, fs::copy_options::overwrite_existing);
    return renamed;
  }
  // A FIFO that nobody writes to: opening it for reading would wait for ever.
  static fs::path fifo() {
    const fs::path path = dir_ / "fifo.mp4";
    if (!fs::exists(path)) {
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    return path;
  }

  fs::path output(const std::string& name) const {
    const fs::path p = dir_ / name;
    fs::remove(p);
    return p;
  }

  static fs::path dir_;
  static mode_t savedUmask_;
};

fs::path SegmentToolTest::dir_;
mode_t SegmentToolTest::savedUmask_ = 022;

TEST_F(SegmentToolTest, WrongArgumentCountPrintsTheUsageAndExitsWithTwo) {
  const fs::path in = landscape();
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {in.string()},
                                               {in.string(), output("x.mp4").string(), "extra"}}) {
    const RunResult r = run(dir_, kTool, args);
    EXPECT_EQ(r.status, 2) << args.size() << " arguments";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Usage: kestrava-segment CAMERA_VIDEO MATTE_VIDEO\n"
              "  or:  kestrava-segment --capabilities | --help | --version\n"
              "Run \"kestrava-segment --help\" for more.\n")
        << args.size();
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.mp4"));
  EXPECT_EQ(anyTemporaries(dir_), std::vector<fs::path>{});
}

TEST_F(SegmentToolTest, HelpGoesToStandardOutputWithStatusZero) {
  for (const char* option : {"--help", "-h"}) {
    const RunResult r = run(dir_, kTool, {option});
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.err, "") << option;
    EXPECT_EQ(r.out.rfind("Usage: kestrava-segment CAMERA_VIDEO MATTE_VIDEO\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nModel folder: "), std::string::npos) << r.out;
  }
  // Not alone, an option is one of the wrong number of arguments.
  const RunResult r = run(dir_, kTool, {"-h", "--help", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

TEST_F(SegmentToolTest, OutputGeometryFollowsTheUprightPicture) {
  struct Case {
    fs::path input;
    int width, height, frames;
  };
  for (const Case& c : {Case{landscape(), 1024, 576, 6}, Case{rotated(), 1024, 1820, 6},
                        Case{wide(), 1024, 2, 6}}) {
    const fs::path out = output("geometry.mp4");
    const RunResult r = run(dir_, kTool, {c.input.string(), out.string()});
    ASSERT_EQ(r.status, 0) << c.input << ": " << r.err;
    EXPECT_EQ(r.err, "");
    const Probe p = probe(out);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.width, c.width) << c.input;
    EXPECT_EQ(p.height, c.height) << c.input;
    EXPECT_EQ(p.times.size(), static_cast<size_t>(c.frames)) << c.input;
  }
}

TEST_F(SegmentToolTest, ThirtyFramesPerSecondPassWholeWithProgressEveryThirtyFrames) {
  const fs::path in = tenSecondsAt30(), out = output("ten.mp4");
  const RunResult r = run(dir_, kTool, {in.string(), out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Every 30 frames, one more second of the video is done.
  std::string expected;
  for (int n = 1; n <= 10; ++n) expected += "Processed " + std::to_string(n) + " seconds\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(fs::status(out).permissions(), static_cast<fs::perms>(kFileMode));
  const Probe p = probe(out);
  ASSERT_EQ(p.times.size(), 300u);
  for (size_t i = 0; i < p.times.size(); ++i) ASSERT_NEAR(p.times[i], i / 30.0, 1e-6) << i;
  EXPECT_NEAR(p.duration, probe(in).duration, 0.002);
}

TEST_F(SegmentToolTest, HundredTwentyFramesPerSecondWriteEverySecondFrameAtItsSourceTime) {
  const fs::path in = at120(), out = output("at120_out.mp4");
  const RunResult r = run(dir_, kTool, {in.string(), out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Written frames 30, 60 and 90 are source frames 58, 118 and 178, which end at 0.49 s, 0.99 s
  // and 1.49 s.
  EXPECT_EQ(r.out, "Processed 0 seconds\nProcessed 0 seconds\nProcessed 1 seconds\n");
  const Probe p = probe(out);
  ASSERT_EQ(p.times.size(), 90u);
  for (size_t k = 0; k < p.times.size(); ++k) ASSERT_NEAR(p.times[k], 2.0 * k / 120.0, 1e-6) << k;
  // The gate dropped source frame 179; the last matte frame is held to the source's end.
  const Probe source = probe(in);
  ASSERT_NEAR(source.duration, 1.5, 0.002);
  EXPECT_NEAR(p.duration, source.duration, 0.002);
}

// A progress line's seconds are the part of the video done: the 30th frame at 15 per second ends
// at 2 s (it starts at 1.93 s), the 30th at 29.97 per second at 1.001 s. Matroska's millisecond
// time base, which rounds the frame times, must not lose the second either.
TEST_F(SegmentToolTest, ProgressLinesSayHowMuchOfTheVideoIsDone) {
  struct Case {
    std::string rate, container;
    double seconds;
    std::vector<int> lines;
  };
  const Case cases[] = {
      {"30", "mp4", 2.1, {1, 2}},         {"15", "mp4", 4.1, {2, 4}}, {"10", "mp4", 6.1, {3, 6}},
      {"30000/1001", "mp4", 2.1, {1, 2}}, {"30", "mkv", 2.1, {1, 2}},
  };
  for (const Case& c : cases) {
    std::string name = "rate_" + c.rate + "." + c.container;
    std::replace(name.begin(), name.end(), '/', '_');
    const fs::path in = fixture(name, {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=" + c.rate,
                                       "-t", std::to_string(c.seconds), "-c:v", "libx264",
                                       "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    const RunResult r = run(dir_, kTool, {in.string(), output("rate_out.mp4").string()});
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    std::string expected;
    for (int n : c.lines) expected += "Processed " + std::to_string(n) + " seconds\n";
    EXPECT_EQ(r.out, expected) << name;
  }
}

TEST_F(SegmentToolTest, MatteIsBrightOnThePersonAndDarkOnTheBackground) {
  ASSERT_TRUE(fs::exists(kPortrait)) << "scripts/setup.sh installs python-matplotlib-data";
  // The portrait as recorded upright, and recorded sideways with a display matrix that turns it
  // back: both mattes must come out upright, 1024 x 1200 (the portrait is 512 x 600).
  const fs::path upright =
      fixture("portrait.mp4", {"-loop", "1", "-i", kPortrait, "-t", "0.2", "-r", "30", "-c:v",
                               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  const fs::path sideways =
      fixture("portrait_sideways_plain.mp4",
              {"-loop", "1", "-i", kPortrait, "-vf", "transpose=clock", "-t", "0.2", "-r", "30",
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  // ffmpeg 5.1 writes this tag as a display matrix that turns the picture counter-clockwise.
  const fs::path turned = fixture("portrait_sideways.mp4", {"-i", sideways.string(), "-c", "copy",
                                                            "-metadata:s:v:0", "rotate=90"});
  for (const fs::path& in : {upright, turned}) {
    const fs::path out = output("portrait_matte.mp4");
    const RunResult r = run(dir_, kTool, {in.string(), out.string()});
    ASSERT_EQ(r.status, 0) << in << ": " << r.err;
    const Picture m = firstFrame(dir_, out);
    ASSERT_EQ(m.width, 1024) << in;
    ASSERT_EQ(m.height, 1200) << in;
    ASSERT_EQ(m.luma.size(), 1024u * 1200u) << in;
    // In portrait pixels: the face (200..330, 150..330) and the tunic (150..450, 450..600) are
    // person; the sky at the top right (420..500, 20..120) is not.
    EXPECT_GT(m.mean(400, 300, 660, 660), 200) << in << " face";
    EXPECT_GT(m.mean(300, 900, 900, 1190), 200) << in << " tunic";
    EXPECT_LT(m.mean(840, 40, 1000, 240), 40) << in << " sky";
  }
}

TEST_F(SegmentToolTest, FailuresAreOneLineOnStandardErrorWithStatusOne) {
  const fs::path existing = dir_ / "existing.mp4";
  std::ofstream(existing) << "a user's file";
  struct Case {
    std::string name;
    fs::path input, output;
    std::string error;  // the expected line, or its beginning when it ends in '*'
  };
  const Case cases[] = {
      {"audio only", audioOnly(), output("a.mp4"),
       "Error Domain=Mask Code=1 \"Camera video has no video track.\" "
       "UserInfo={NSLocalizedDescription=Camera video has no video track.}\n"},
      {"missing output directory", landscape(), dir_ / "no_such_dir" / "out.mp4",
       "Error Domain=NSPOSIXErrorDomain Code=2 \"Could not create the matte video *"},
      {"empty output path", landscape(), "",
       "Error Domain=NSPOSIXErrorDomain Code=2 \"Could not create the matte video : No such file "
       "or "
       "directory\"*"},
      {"output path naming a folder", landscape(), dir_ / "out.mp4/",
       "Error Domain=NSPOSIXErrorDomain Code=21 \"Could not create the matte video *"},
      {"existing output file", landscape(), existing,
       "Error Domain=NSPOSIXErrorDomain Code=17 \"Could not create the matte video *"},
      {"missing input", dir_ / "absent.mov", output("b.mp4"),
       "Error Domain=FFmpeg Code=-2 \"Could not open the camera video *"},
      {"not a video", existing, output("c.mp4"), "Error Domain=FFmpeg Code=*"},
      {"a picture named .mp4", pictureNamedMp4(), output("e.mp4"),
       "Error Domain=Mask Code=9 \"Camera video is a still image, not a video.\"*"},
      {"a FIFO", fifo(), output("f.mp4"),
       "Error Domain=Mask Code=8 \"Camera video " + fifo().string() + " is not a regular file.\"*"},
  };
  for (const Case& c : cases) {
    const RunResult r = run(dir_, kTool, {c.input.string(), c.output.string()});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    if (c.output != existing) {
      EXPECT_FALSE(fs::exists(c.output)) << c.name;
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.back(), '\n') << c.name;
    if (c.error.back() == '*') {
      EXPECT_EQ(r.err.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u)
          << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.error) << c.name;
    }
  }
  EXPECT_EQ(slurp(existing), "a user's file");
  EXPECT_EQ(anyTemporaries(dir_), std::vector<fs::path>{});
}

// The finished matte takes the name it was given, wherever the temporary file had to be made:
// beside a name near the file system's 255-byte limit (the temporary name is shortened, not the
// output's), in the working folder for a bare name, for a name with a line break.
TEST_F(SegmentToolTest, TheMatteTakesTheNameItWasGiven) {
  struct Case {
    std::string name, output;
  };
  const Case cases[] = {
      {"a long name", std::string(250, 'n') + ".mp4"},
      {"a long name of two-byte characters",
       [] {
         std::string name;
         for (int i = 0; i < 125; ++i) name += "\xc3\xa9";  // é
         return name + ".mp4";
       }()},
      {"a bare name", "bare.mp4"},
      {"a line break", "line\nbreak.mp4"},
  };
  const fs::path in = landscape();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = output(c.output);
    // From the test folder, so that a bare name is relative to the working folder.
    const RunResult r = run(dir_, "bash",
                            {"-c", "cd \"$0\" && exec \"$1\" \"$2\" \"$3\"", dir_.string(), kTool,
                             in.string(), c.output});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(probe(out).times.size(), 6u);
    EXPECT_EQ(fs::status(out).permissions(), static_cast<fs::perms>(kFileMode));
    EXPECT_EQ(anyTemporaries(dir_), std::vector<fs::path>{});
    fs::remove(out);
  }
}

// A file cut short is found out at its end, once the frames it still has are processed: a
// matte of part of a video must not pass for a matte of the whole. Nothing is left at the output
// path, so a second run to the same path is not refused.
TEST_F(SegmentToolTest, AVideoCutShortFailsAtItsEndAndLeavesNoFile) {
  const fs::path in = cutShort(), out = output("cut_matte.mp4");
  const RunResult r = run(dir_, kTool, {in.string(), out.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error Domain=Mask Code=10 \"Camera video ends before its declared length: the file "
            "is cut short.\" UserInfo={NSLocalizedDescription=Camera video ends before its "
            "declared length: the file is cut short.}\n");
  EXPECT_NE(r.out, "");  // frames were written before the end was found
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(temporariesOf(out), std::vector<fs::path>{});
  // The whole video, to the same path.
  const RunResult whole = run(dir_, kTool, {(dir_ / "front_index.mp4").string(), out.string()});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(probe(out).times.size(), 90u);
}

// A write failure part way through (the file size limit stands in for a full disk): one error
// line, status 1, and no file left, neither at the output path nor the temporary one.
TEST_F(SegmentToolTest, WriterFailureLeavesNoFile) {
  const fs::path in = tenSecondsAt30(), out = output("partial.mp4");
  const RunResult r = run(dir_, "bash",
                          {"-c", "trap '' XFSZ; ulimit -f 16; exec \"$0\" \"$1\" \"$2\"", kTool,
                           in.string(), out.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("Error Domain=FFmpeg Code=-27 \"Could not ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(out.string()), std::string::npos) << r.err;  // the name the user gave
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(temporariesOf(out), std::vector<fs::path>{});
}

// SIGINT (Ctrl-C), SIGTERM (the studio stopping it) or SIGHUP (its terminal gone) part way
// through: one line saying so, status 1, nothing at the output path and no temporary file. A
// second signal right behind the first changes nothing. The same path then takes a whole matte.
TEST_F(SegmentToolTest, ASignalEndsTheRunWithoutLeavingAFile) {
  struct Case {
    const char* name;  // of the signal that the line names
    std::vector<int> signals;
  };
  // Two signals pending at once are taken lowest number first, so SIGINT is named before SIGTERM.
  const Case cases[] = {{"SIGINT", {SIGINT}},
                        {"SIGTERM", {SIGTERM}},
                        {"SIGHUP", {SIGHUP}},
                        {"SIGINT", {SIGINT, SIGINT}},
                        {"SIGINT", {SIGINT, SIGTERM}}};
  const fs::path in = fourSecondsAt30(), out = output("signalled.mp4");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.signals.size()) + " signals, first " + c.name);
    ASSERT_FALSE(fs::exists(out));
    Running running(dir_, {in.string(), out.string()});
    ASSERT_TRUE(running.started());
    // Part way: a progress line is out and the temporary file is being written.
    ASSERT_TRUE(
        running.waitUntil([&] { return running.out().find("Processed") != std::string::npos; }));
    EXPECT_EQ(temporariesOf(out).size(), 1u);
    for (int signal : c.signals) running.signal(signal);
    const RunResult r = running.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, interruptionLine(c.name));
    EXPECT_LT(std::count(r.out.begin(), r.out.end(), '\n'), 4) << "the run was not stopped";
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(temporariesOf(out), std::vector<fs::path>{});
  }
  const RunResult again = run(dir_, kTool, {in.string(), out.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(probe(out).times.size(), 120u);
}

// Wherever a signal finds a run (starting, loading the model, writing, finishing, done) no
// temporary file is left and the output is either whole or absent. A signal before the program
// has set up its watch ends it by the signal's default action, when it has made nothing yet.
TEST_F(SegmentToolTest, ASignalAtAnyMomentLeavesNoTemporaryFile) {
  const fs::path in = at120(), out = output("anytime.mp4");
  for (int delayMs : {0, 1, 2, 5, 10, 20, 40, 80, 160, 320, 640, 1280}) {
    SCOPED_TRACE(std::to_string(delayMs) + " ms");
    Running running(dir_, {in.string(), out.string()});
    ASSERT_TRUE(running.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    running.signal(SIGTERM);
    const RunResult r = running.finish();
    EXPECT_EQ(temporariesOf(out), std::vector<fs::path>{});
    if (r.status == 0) {
      EXPECT_EQ(probe(out).times.size(), 90u);  // done before the signal: whole
    } else if (r.status == 1) {
      EXPECT_EQ(r.err, interruptionLine("SIGTERM"));
      EXPECT_FALSE(fs::exists(out));
    } else {
      EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
      EXPECT_FALSE(fs::exists(out));
    }
    fs::remove(out);
  }
}

// Something put at the output path while the run works (another program's file, a link, a
// folder) is never replaced: the run fails with the usual "file exists" line and removes its
// temporary file, which meanwhile is a plain file with the mode of any new file.
TEST_F(SegmentToolTest, WhatAppearsAtTheOutputPathMeanwhileIsKept) {
  const fs::path nowhere = dir_ / "nowhere";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
    std::function<bool(const fs::path&)> intact;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& p) { std::ofstream(p) << "another program's file"; },
       [](const fs::path& p) { return slurp(p) == "another program's file"; }},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(nowhere, p); },
       [&](const fs::path& p) {
         return fs::is_symlink(p) && fs::read_symlink(p) == nowhere && !fs::exists(nowhere);
       }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       [](const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }},
  };
  const fs::path in = fourSecondsAt30(), out = output("appeared.mp4");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running running(dir_, {in.string(), out.string()});
    ASSERT_TRUE(running.started());
    ASSERT_TRUE(running.waitUntil([&] {
      return running.out().find("Processed") != std::string::npos && !temporariesOf(out).empty();
    }));
    const std::vector<fs::path> temporaries = temporariesOf(out);
    ASSERT_EQ(temporaries.size(), 1u);
    EXPECT_EQ(fs::symlink_status(temporaries[0]).type(), fs::file_type::regular);
    EXPECT_EQ(fs::status(temporaries[0]).permissions(), static_cast<fs::perms>(kFileMode));
    // Held still while the path is taken, so that the run cannot finish in between.
    running.signal(SIGSTOP);
    ASSERT_FALSE(running.ended()) << "the run ended before the path could be taken";
    ASSERT_FALSE(fs::exists(fs::symlink_status(out)));
    c.put(out);
    running.signal(SIGCONT);
    const RunResult r = running.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, existsLine(out));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << "refused only when whole";
    EXPECT_TRUE(c.intact(out));
    EXPECT_EQ(temporariesOf(out), std::vector<fs::path>{});
    fs::remove_all(out);
  }
}

// The reader of the progress lines gone (the studio closed its end of the pipe): the next line
// fails to go out, and the run ends as after any failure, leaving no file, instead of being
// killed by SIGPIPE with a broken file behind.
TEST_F(SegmentToolTest, AProgressReaderThatGoesAwayEndsTheRunWithoutAFile) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[0]);
  const fs::path in = tenSecondsAt30(), out = output("unread.mp4");
  Running running(dir_, {in.string(), out.string()}, pipeFds[1]);
  ::close(pipeFds[1]);
  ASSERT_TRUE(running.started());
  const RunResult r = running.finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error Domain=NSPOSIXErrorDomain Code=32 \"Could not write the progress: Broken pipe\" "
            "UserInfo={NSLocalizedDescription=Could not write the progress: Broken pipe}\n");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(temporariesOf(out), std::vector<fs::path>{});
}

// A display matrix that squashes the picture to no width leaves the matte height undefined.
TEST_F(SegmentToolTest, TrackWithoutUsableSizeFailsCleanly) {
  const std::string plain = slurp(landscape());
  const size_t tkhd = plain.find("tkhd");
  ASSERT_NE(tkhd, std::string::npos);
  // The track header's matrix: nine big-endian 32-bit values, 44 bytes after the box type.
  auto withMatrix = [&](std::vector<int32_t> m) {
    std::string bytes = plain;
    for (size_t i = 0; i < 9; ++i) {
      const uint32_t v = static_cast<uint32_t>(m[i]);
      for (int b = 0; b < 4; ++b)
        bytes[tkhd + 44 + 4 * i + static_cast<size_t>(b)] = static_cast<char>(v >> (24 - 8 * b));
    }
    return bytes;
  };
  const std::vector<std::vector<int32_t>> matrices = {
      {0, 0, 0, 0, 65536, 0, 0, 0, 1 << 30},  // zero width: an infinite ratio
      {0, 0, 0, 0, 0, 0, 0, 0, 1 << 30},      // zero by zero: no ratio at all
  };
  for (const auto& m : matrices) {
    const fs::path in = dir_ / "squashed.mp4", out = output("squashed_out.mp4");
    std::ofstream(in, std::ios::binary | std::ios::trunc) << withMatrix(m);
    const RunResult r = run(dir_, kTool, {in.string(), out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error Domain=Mask Code=7 \"Camera video has a picture size that gives no usable "
              "matte height.\" "
              "UserInfo={NSLocalizedDescription=Camera video has a picture size that gives no "
              "usable matte height.}\n");
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
