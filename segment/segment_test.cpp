// The kestrava-segment program as the studio runs it: real input files made with the ffmpeg
// command-line tool, the real model, output files read back with libavformat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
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

// Runs a program with the given arguments, standard output and error captured in files.
RunResult run(const fs::path& dir, const std::string& program,
              const std::vector<std::string>& args) {
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  RunResult r;
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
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
    dir_ = fs::temp_directory_path() / ("kestrava_segment_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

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
};

fs::path SegmentToolTest::dir_;

TEST_F(SegmentToolTest, WrongArgumentCountExitsWithTwoAndWritesNothing) {
  const fs::path in = landscape();
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {in.string()},
                                               {in.string(), output("x.mp4").string(), "extra"}}) {
    const RunResult r = run(dir_, kTool, args);
    EXPECT_EQ(r.status, 2) << args.size() << " arguments";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.mp4"));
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
  std::string expected;
  for (int n = 0; n <= 9; ++n) expected += "Processed " + std::to_string(n) + " seconds\n";
  EXPECT_EQ(r.out, expected);
  const Probe p = probe(out);
  ASSERT_EQ(p.times.size(), 300u);
  for (size_t i = 0; i < p.times.size(); ++i) ASSERT_NEAR(p.times[i], i / 30.0, 1e-6) << i;
  EXPECT_NEAR(p.duration, probe(in).duration, 0.002);
}

TEST_F(SegmentToolTest, HundredTwentyFramesPerSecondWriteEverySecondFrameAtItsSourceTime) {
  const fs::path in = at120(), out = output("at120_out.mp4");
  const RunResult r = run(dir_, kTool, {in.string(), out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Written frames 30, 60 and 90 are source frames 58, 118 and 178.
  EXPECT_EQ(r.out, "Processed 0 seconds\nProcessed 0 seconds\nProcessed 1 seconds\n");
  const Probe p = probe(out);
  ASSERT_EQ(p.times.size(), 90u);
  for (size_t k = 0; k < p.times.size(); ++k) ASSERT_NEAR(p.times[k], 2.0 * k / 120.0, 1e-6) << k;
  // The gate dropped source frame 179; the last matte frame is held to the source's end.
  const Probe source = probe(in);
  ASSERT_NEAR(source.duration, 1.5, 0.002);
  EXPECT_NEAR(p.duration, source.duration, 0.002);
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
       "Error Domain=POSIX Code=2 \"Could not create the matte video *"},
      {"existing output file", landscape(), existing,
       "Error Domain=POSIX Code=17 \"Could not create the matte video *"},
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
  EXPECT_FALSE(fs::exists(dir_ / "a.mp4"));  // the input was rejected before any file was made
}

// A file cut short is found out at its end, once the frames it still has are processed: a
// matte of part of a video must not pass for a matte of the whole.
TEST_F(SegmentToolTest, AVideoCutShortFailsAtItsEnd) {
  const RunResult r = run(dir_, kTool, {cutShort().string(), output("cut_matte.mp4").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error Domain=Mask Code=10 \"Camera video ends before its declared length: the file "
            "is cut short.\" UserInfo={NSLocalizedDescription=Camera video ends before its "
            "declared length: the file is cut short.}\n");
  // The whole video passes.
  const RunResult whole =
      run(dir_, kTool, {(dir_ / "front_index.mp4").string(), output("whole_matte.mp4").string()});
  EXPECT_EQ(whole.status, 0) << whole.err;
}

// A write failure part way through (the file size limit stands in for a full disk): one error
// line, status 1, and the partial file is left as it is, not finished and not removed.
TEST_F(SegmentToolTest, WriterFailureLeavesThePartialFile) {
  const fs::path in = tenSecondsAt30(), out = output("partial.mp4");
  const RunResult r = run(dir_, "bash",
                          {"-c", "trap '' XFSZ; ulimit -f 16; exec \"$0\" \"$1\" \"$2\"", kTool,
                           in.string(), out.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("Error Domain=FFmpeg Code=-27 \"Could not ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ(fs::file_size(out), 16u * 1024u);
  EXPECT_EQ(probe(out).times.size(), 0u);  // no index: the file was never finished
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
