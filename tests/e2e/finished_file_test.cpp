// The files of real recordings as players read them: a finished recording shows its exact length
// to every reader (GStreamer, a reader without range requests, ffmpeg) and decodes without an
// error; a killed recording of a window that changes only every few seconds plays to within 2 s of
// the kill; a disk that fills up ends the recording at once with one error, leaving files that
// play to their ends; and browsers load, seek and play finished and killed recordings.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/media_probe.h"
#include "tests/support/sound_server.h"
#include "tests/support/virtual_desktop.h"

namespace norvane {
namespace {

using test::kCapture;
using test::secondsSince;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ChildProcess;
using test::runProcess;
using test::SoundServer;
using test::VirtualDesktop;
using namespace std::chrono_literals;

const std::string kBrowserCheck = std::string(NORVANE_SOURCE_DIR) + "/tests/browser/check_media.js";

// The length GStreamer (and so a WebKitGTK view) shows: gst-discoverer's "Duration".
std::optional<double> gstDuration(const std::string& path) {
  auto r = runProcess({"gst-discoverer-1.0", path});
  std::smatch m;
  static const std::regex kDuration(R"(Duration: (\d+):(\d+):(\d+\.\d+))");
  if (!std::regex_search(r.out, m, kDuration)) {
    ADD_FAILURE() << "gst-discoverer gave no duration for " << path << ": " << r.out << r.err;
    return std::nullopt;
  }
  return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
}

// What a reader that cannot seek (a browser fed without range requests) takes as the length.
double pipedDuration(const std::string& path) {
  auto r = runProcess({"sh", "-c",
                       "cat \"$0\" | ffprobe -v error -show_entries format=duration -of csv=p=0 "
                       "-i pipe:0",
                       path});
  return r.out.empty() ? -1 : std::stod(r.out);
}

// Decoded samples of the first channel of an audio file.
std::vector<float> firstChannel(const std::string& path) {
  auto r = runProcess({"ffmpeg", "-v", "error", "-i", path, "-ac", "1", "-f", "f32le", "-"});
  std::vector<float> samples(r.out.size() / sizeof(float));
  std::memcpy(samples.data(), r.out.data(), samples.size() * sizeof(float));
  return samples;
}

class FinishedFileTest : public testing::Test {
 protected:
  void SetUp() override {
    auto sound = SoundServer::start();
    ASSERT_TRUE(sound.ok()) << sound.error().fullDescription();
    sound_ = std::move(*sound);
    auto desktop = VirtualDesktop::start();
    ASSERT_TRUE(desktop.ok()) << desktop.error().fullDescription();
    desktop_ = std::move(*desktop);
    dir_ =
        fs::temp_directory_path() / ("finished_file_test_" + std::to_string(getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    desktop_.reset();
    sound_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", desktop_->displayName()}, {"PULSE_SERVER", sound_->serverAddress()}};
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string firstDisplay() {
    auto r = runProcess({kCapture, "--list"}, "", env());
    const Json listing = Json::parse(r.out);
    for (const auto& s : listing["sources"]) {
      if (s["id"].get<std::string>().rfind("screen:", 0) == 0) return s["id"];
    }
    ADD_FAILURE() << "no display listed: " << r.out;
    return "";
  }
  // A demo scene at the top left; `args` add to its options.
  void startScene(int width, int height, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {VirtualDesktop::demoSceneProgram(), "--size",
                                     std::to_string(width) + "x" + std::to_string(height),
                                     "--position", "0,0"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto scene = desktop_->startProgram(argv, true);
    ASSERT_TRUE(scene.ok()) << scene.error().fullDescription();
    auto ready = (*scene)->readLine(10s);
    ASSERT_TRUE(ready.ok() && ready->rfind("window", 0) == 0) << "the demo scene did not start";
  }
  // The window's area on the screen (openbox places it where it likes).
  Json sceneRegion(int width, int height) {
    auto r = runProcess({"xdotool", "search", "--name", "Norvane Demo Scene"}, "",
                        {{"DISPLAY", desktop_->displayName()}});
    auto geometry = desktop_->windowGeometry(static_cast<uint32_t>(std::stoul(r.out)));
    EXPECT_TRUE(geometry.ok());
    return {{"x", geometry.ok() ? geometry->x : 0},
            {"y", geometry.ok() ? geometry->y : 0},
            {"width", width},
            {"height", height}};
  }
  // Starts a recording and returns when `started` has been read.
  std::chrono::steady_clock::time_point record(ChildProcess& cap, Json start) {
    start["command"] = "start";
    cap.write(start.dump() + "\n");
    auto said = [&cap] {
      std::string all;
      for (const std::string& line : cap.linesRead()) all += line + "\n";
      return all;
    };
    EXPECT_TRUE(cap.waitForLine("\"prepared\"", 30s)) << "no prepared event: " << said();
    EXPECT_TRUE(cap.waitForLine("\"started\"", 30s)) << "no started event: " << said();
    return std::chrono::steady_clock::now();
  }
  Json stop(ChildProcess& cap) {
    cap.write("{\"command\":\"stop\"}\n");
    auto finished = cap.waitForLine("\"finished\"", 60s);
    EXPECT_TRUE(finished) << "no finished event";
    return finished ? Json::parse(*finished) : Json();
  }

  std::unique_ptr<SoundServer> sound_;
  std::unique_ptr<VirtualDesktop> desktop_;
  fs::path dir_;
};

TEST_F(FinishedFileTest, FinishedFilesShowTheirExactLengthToEveryReader) {
  // System audio that was already playing when the recording started.
  ASSERT_TRUE(SoundServer::makeTone(path("tone.wav"), 440, 30, 2, 48000, 0.5).ok());
  auto tone = sound_->playAsync("sys_sink", path("tone.wav"));
  ASSERT_TRUE(tone.ok()) << tone.error().fullDescription();
  std::this_thread::sleep_for(700ms);
  startScene(320, 180);
  ChildProcess cap({kCapture}, env());
  record(cap, {{"source", firstDisplay()},
               {"video", path("take.mp4")},
               {"systemAudio", true},
               {"microphone", "sine_mic"},
               {"region", sceneRegion(320, 180)}});
  std::this_thread::sleep_for(5s);
  Json finished = stop(cap);
  ASSERT_TRUE(finished.is_object());
  const double duration = finished["duration"];

  for (const char* key : {"video", "systemAudio", "microphoneAudio"}) {
    const std::string file = finished[key];
    SCOPED_TRACE(file);
    ASSERT_FALSE(file.empty());
    auto header = test::readMp4Header(file);
    ASSERT_TRUE(header.ok());
    EXPECT_TRUE(header->wholeBoxes);
    EXPECT_EQ(header->top.back(), "mfra");
    EXPECT_NEAR(header->fragmentsEnd, duration, 1e-6);
    for (double d : {header->mvhd, header->tkhd, header->mdhd, header->mehd}) {
      EXPECT_NEAR(d, duration, 1e-6);
    }
    auto gst = gstDuration(file);
    ASSERT_TRUE(gst);
    EXPECT_NEAR(*gst, duration, 0.0005);  // to the millisecond
    EXPECT_NEAR(pipedDuration(file), duration, 0.000001);
    Status clean = test::decodesWithoutError(file);
    EXPECT_TRUE(clean.ok()) << clean.error().fullDescription();
  }

  // The tone is in the system audio from its first AAC frame on: within the first 30 ms (the
  // encoder's priming, 1024 samples, comes first).
  std::vector<float> system = firstChannel(finished["systemAudio"]);
  size_t loud = 0;
  while (loud < system.size() && std::fabs(system[loud]) < 0.1f) ++loud;
  EXPECT_LT(static_cast<double>(loud) / 48000, 0.030);

  // Every picture the sink wrote is in the file: a scene moving at 30 frames a second gets no
  // keep-alive repeats.
  auto facts = test::probeMedia(finished["video"]);
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(finished["frames"].get<int64_t>(), static_cast<int64_t>(facts->pts.size()));
}

TEST_F(FinishedFileTest, KilledRecordingsOfARarelyChangingWindowPlayToTwoSecondsBeforeTheKill) {
  // A window that changes every 1.5 to 3 s, killed at random instants (the first right after the
  // start, when only the first picture can be on the disk).
  startScene(320, 180, {"--change-ms", "1500,3000"});
  const std::string source = firstDisplay();
  const Json region = sceneRegion(320, 180);
  std::mt19937 random(static_cast<unsigned>(getpid()));
  for (int take = 0; take < 3; ++take) {
    const double killAfter =
        take == 0 ? 1.0 : std::uniform_real_distribution<double>(2.5, 7.0)(random);
    SCOPED_TRACE("killed " + std::to_string(killAfter) + " s after the start");
    const std::string video = path("sparse" + std::to_string(take) + ".mp4");
    ChildProcess cap({kCapture}, env());
    auto started = record(
        cap, {{"source", source}, {"video", video}, {"systemAudio", true}, {"region", region}});
    std::this_thread::sleep_for(std::chrono::duration<double>(killAfter - secondsSince(started)));
    const double killedAt = secondsSince(started);
    cap.kill(SIGKILL);
    cap.wait(10s);

    for (const std::string& file : {video, video + ".system.m4a"}) {
      SCOPED_TRACE(file);
      auto header = test::readMp4Header(file);
      ASSERT_TRUE(header.ok());
      EXPECT_TRUE(header->wholeBoxes);
      Status clean = test::decodesWithoutError(file);
      EXPECT_TRUE(clean.ok()) << clean.error().fullDescription();
      const double held = header->fragmentsEnd;
      EXPECT_GE(held, killedAt - 2.0) << "lost more than 2 s";
      // The header never says more than the file holds, and says about as much (what GStreamer
      // shows for a killed file).
      EXPECT_LE(header->mdhd, held + 1e-6);
      EXPECT_GE(header->mdhd, killedAt - 2.0);
      std::printf("killed after %.2f s: %s holds %.2f s\n", killedAt, file.c_str(), held);
    }
    auto pictures = test::decodeVideo(video);
    ASSERT_TRUE(pictures.ok());
    EXPECT_GE(pictures->size(), 1u) << "the first picture is not on the disk";
  }
}

// A still screen: a repeat pushes the picture out of x264, and then the picture on the disk is
// made to last as long as it is on the screen, with a repeat only every 7 to 8 s (so that
// Chromium can seek into a killed file but for its last seconds). A recording killed after 10 s
// holds all but the last seconds, and one stopped beside it is exactly as long as `finished` says;
// both show their length to GStreamer, ffprobe, a reader without seeking and Chromium, and decode
// without an error.
TEST_F(FinishedFileTest, AStillScreenKilledAfterTenSecondsHoldsAtLeastEightForEveryReader) {
  startScene(320, 180, {"--static"});
  const std::string source = firstDisplay();
  const Json region = sceneRegion(320, 180);
  ChildProcess killing({kCapture}, env());
  ChildProcess stopping({kCapture}, env());
  auto started = record(killing, {{"source", source},
                                  {"video", path("killed.mp4")},
                                  {"region", region},
                                  {"cursorMode", "smooth"}});
  record(stopping, {{"source", source}, {"video", path("stopped.mp4")}, {"region", region}});
  std::this_thread::sleep_for(10s - (std::chrono::steady_clock::now() - started));
  const double killedAt = secondsSince(started);
  killing.kill(SIGKILL);
  killing.wait(10s);
  Json finished = stop(stopping);
  ASSERT_TRUE(finished.is_object());

  for (const std::string name : {"killed.mp4", "stopped.mp4"}) {
    const std::string file = path(name);
    SCOPED_TRACE(file);
    auto header = test::readMp4Header(file);
    ASSERT_TRUE(header.ok());
    EXPECT_TRUE(header->wholeBoxes);
    const double length =
        name == "killed.mp4" ? header->fragmentsEnd : finished["duration"].get<double>();
    if (name == "killed.mp4") {
      EXPECT_GE(length, 8.0);
      EXPECT_LE(length, killedAt);
    } else {
      EXPECT_NEAR(header->fragmentsEnd, length, 1e-6);
    }
    EXPECT_NEAR(header->mdhd, length, 1e-6);
    auto gst = gstDuration(file);
    ASSERT_TRUE(gst);
    EXPECT_NEAR(*gst, length, 0.0005);
    EXPECT_NEAR(pipedDuration(file), length, 0.000001);
    auto facts = test::probeMedia(file);
    ASSERT_TRUE(facts.ok());
    EXPECT_NEAR(facts->formatDurationSeconds, length, 0.000001);
    // The scene drawn once, a repeat every 7 to 8 s (and the picture repeated at the stop): not
    // one every second.
    EXPECT_LE(facts->pts.size(), 5u);
    Status clean = test::decodesWithoutError(file);
    EXPECT_TRUE(clean.ok()) << clean.error().fullDescription();
    std::printf("%s: %.2f s, %zu pictures (killed after %.2f s)\n", name.c_str(), length,
                facts->pts.size(), killedAt);
  }

  // Headless Chromium too (tests/browser/check_media.js), where it is installed.
  if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/node") ||
      !fs::exists(std::string(NORVANE_SOURCE_DIR) + "/tests/browser/node_modules/puppeteer-core")) {
    std::printf("headless Chromium, Node.js or puppeteer-core is missing: not checked there\n");
    return;
  }
  auto r = runProcess({"node", kBrowserCheck, path("killed.mp4"), path("stopped.mp4")});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  for (const Json& check : Json::parse(r.out)) {
    SCOPED_TRACE(check.dump());
    EXPECT_TRUE(check["error"].is_null());
    const bool killed = fs::path(check["file"].get<std::string>()).filename() == "killed.mp4";
    if (killed) {
      EXPECT_GE(check["durationAtLoad"].get<double>(), 8.0);
    } else {
      EXPECT_NEAR(check["durationAtLoad"].get<double>(), finished["duration"].get<double>(),
                  0.0015);
    }
    EXPECT_GT(check["afterPlaying"].get<double>(), check["afterSeek"].get<double>() + 0.3);
  }
}

// A small file system that fills up while recording: tmpfs where it can be mounted (root), else
// a file-size limit for the recorder (SIGXFSZ ignored, so writes past it fail with EFBIG).
TEST_F(FinishedFileTest, AFullDiskEndsTheRecordingAtOnceWithOneErrorAndFilesThatPlayToTheirEnds) {
  const std::string disk = path("disk");
  fs::create_directories(disk);
  const bool mounted = ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m") == 0;
  std::vector<std::string> argv = {kCapture};
  if (!mounted) {
    std::printf("no tmpfs (%s): a 100 kB file-size limit instead\n", std::strerror(errno));
    argv = {"prlimit", "--fsize=100000", "--", kCapture};
  }
  auto previous = signal(SIGXFSZ, SIG_IGN);  // inherited by the recorder
  startScene(640, 360);
  ChildProcess cap(argv, env());
  signal(SIGXFSZ, previous);
  const std::string video = disk + "/take.mp4";
  auto started = record(cap, {{"source", firstDisplay()},
                              {"video", video},
                              {"systemAudio", true},
                              {"region", sceneRegion(640, 360)}});
  // Another program fills the disk 2 s into the recording; the recorder ends by itself.
  std::this_thread::sleep_for(2s);
  if (mounted) {
    std::ofstream filler(disk + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
           filler.flush()) {
    }
  }
  const auto full = std::chrono::steady_clock::now();
  auto status = cap.wait(60s);
  const double ranFor = secondsSince(started);
  const double endedAfterFull = secondsSince(full);
  ASSERT_TRUE(status.has_value()) << "the recording ran on after the disk was full";
  EXPECT_EQ(*status, 1);
  auto result = cap.finish();
  std::vector<Json> errors;
  std::string all = result.out;
  for (const std::string& line : cap.linesRead()) all += line + "\n";
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"error\"") != std::string::npos) errors.push_back(Json::parse(line));
  }
  ASSERT_EQ(errors.size(), 1u) << all;
  const std::string message = errors[0]["message"];
  EXPECT_NE(message.find(disk + "/take.mp4"), std::string::npos) << message;
  EXPECT_TRUE(message.find("No space left on device") != std::string::npos ||
              message.find("File too large") != std::string::npos)
      << message;
  std::printf("recorded %.1f s, ended %.2f s after the disk was full: %s\n", ranFor, endedAfterFull,
              message.c_str());
  // At once: with the next write, at most a fragment's time plus the keep-alive wait.
  if (mounted) {
    EXPECT_LT(endedAfterFull, 3.0);
  }

  for (const auto& entry : fs::directory_iterator(disk)) {
    const std::string file = entry.path().string();
    if (entry.path().filename() == "filler") continue;
    SCOPED_TRACE(file);
    auto header = test::readMp4Header(file);
    ASSERT_TRUE(header.ok());
    EXPECT_TRUE(header->wholeBoxes);
    EXPECT_NEAR(header->mdhd, header->fragmentsEnd, 1e-6);
    Status clean = test::decodesWithoutError(file);
    EXPECT_TRUE(clean.ok()) << clean.error().fullDescription();
  }
  if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
}

// Headless Chromium loads, seeks and plays a finished and a killed recording from the disk, over
// HTTP with range requests and without (tests/browser/check_media.js).
TEST_F(FinishedFileTest, ChromiumLoadsSeeksAndPlaysFinishedAndKilledRecordings) {
  if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/node") ||
      !fs::exists(std::string(NORVANE_SOURCE_DIR) + "/tests/browser/node_modules/puppeteer-core")) {
    GTEST_SKIP() << "headless Chromium, Node.js or puppeteer-core is missing (scripts/setup.sh "
                    "installs them): the browser check is skipped";
  }
  startScene(320, 180);
  const std::string source = firstDisplay();
  const Json region = sceneRegion(320, 180);
  ChildProcess finishing({kCapture}, env());
  record(finishing, {{"source", source},
                     {"video", path("finished.mp4")},
                     {"systemAudio", true},
                     {"region", region}});
  std::this_thread::sleep_for(4s);
  Json finished = stop(finishing);
  ChildProcess killing({kCapture}, env());
  auto started =
      record(killing, {{"source", source}, {"video", path("killed.mp4")}, {"region", region}});
  std::this_thread::sleep_for(4s);
  const double killedAt = secondsSince(started);
  killing.kill(SIGKILL);
  killing.wait(10s);

  auto r = runProcess({"node", kBrowserCheck, path("finished.mp4"), path("finished.mp4.system.m4a"),
                       path("killed.mp4")});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  Json results = Json::parse(r.out);
  for (const Json& check : results) {
    SCOPED_TRACE(check.dump());
    const std::string file = check["file"];
    EXPECT_TRUE(check["error"].is_null());
    const double expected = fs::path(file).filename().string().rfind("finished", 0) == 0
                                ? finished["duration"].get<double>()
                                : -1;
    if (expected > 0) {
      EXPECT_NEAR(check["durationAtLoad"].get<double>(), expected, 0.0015);
    } else {
      EXPECT_GE(check["durationAtLoad"].get<double>(), killedAt - 2.5);
    }
    if (check["mode"] != "http-without-ranges") {
      EXPECT_NEAR(check["afterSeek"].get<double>(), check["seekTo"].get<double>(), 0.05);
    }
    EXPECT_GT(check["afterPlaying"].get<double>(), check["afterSeek"].get<double>() + 0.3);
  }
}

}  // namespace
}  // namespace norvane
