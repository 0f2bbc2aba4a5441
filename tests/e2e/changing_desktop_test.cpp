// norvane-capture on a desktop that changes while it records, as a real one does: windows moved,
// minimised, unmapped and resized, a studio that stops reading for a while, termination signals,
// a display or sound server that changes under the recording, touchpad taps, output names already
// taken and an output folder that goes away. Everything goes through the shipped program; the
// files are checked by decoding them.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/media_probe.h"
#include "tests/support/sound_server.h"
#include "tests/support/virtual_desktop.h"

namespace norvane {
namespace {

using test::kCapture;
using test::readFile;
using test::secondsSince;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ChildProcess;
using test::SoundServer;
using test::VirtualDesktop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void sleepUntil(Clock::time_point t0, double seconds) {
  std::this_thread::sleep_until(
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

std::vector<Json> eventsNamed(const std::string& out, const std::string& name) {
  std::vector<Json> events;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Json event = Json::parse(line, nullptr, false);
    EXPECT_FALSE(event.is_discarded()) << "not one JSON object: " << line.substr(0, 200);
    if (!event.is_discarded() && event.value("event", "") == name) events.push_back(event);
  }
  return events;
}

// A track's packets rise and its length is what `finished` said.
void expectWholeVideo(const std::string& path, double duration) {
  auto facts = test::probeMedia(path);
  ASSERT_TRUE(facts.ok()) << facts.error().fullDescription();
  EXPECT_NEAR(facts->streamDurationSeconds, duration, 0.002) << path;
  for (size_t i = 1; i < facts->pts.size(); ++i) {
    ASSERT_GT(facts->pts[i], facts->pts[i - 1]) << path << ": packet " << i;
  }
  Status decoded = test::decodesWithoutError(path);
  EXPECT_TRUE(decoded.ok()) << decoded.error().fullDescription();
}

// How far an audio file plays, in seconds.
double audioSeconds(const std::string& path) {
  auto facts = test::probeMedia(path);
  EXPECT_TRUE(facts.ok()) << path;
  return facts.ok() ? facts->streamDurationSeconds : 0;
}

class ChangingDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = VirtualDesktop::start();
    ASSERT_TRUE(started.ok()) << started.error().fullDescription();
    desktop_ = std::move(*started);
  }

  std::map<std::string, std::string> env() const {
    auto e = test::soundlessEnvironment(desktop_->displayName());
    if (sound_) {
      for (const auto& [key, value] : sound_->clientEnvironment()) e[key] = value;
    }
    return e;
  }
  std::unique_ptr<ChildProcess> capture() {
    return std::make_unique<ChildProcess>(std::vector<std::string>{kCapture}, env());
  }
  std::string path(const std::string& name) const { return folder_.path(name); }
  std::string firstDisplay() { return test::firstScreenSource(kCapture, env()); }

  // A private sound server with a tone playing into the system output for `seconds`.
  void startSoundWithTone(double seconds) {
    auto sound = SoundServer::start();
    ASSERT_TRUE(sound.ok()) << sound.error().fullDescription();
    sound_ = std::move(*sound);
    ASSERT_TRUE(SoundServer::makeTone(path("tone.wav"), 440, seconds, 2, 48000).ok());
    auto player = sound_->playAsync("sys_sink", path("tone.wav"));
    ASSERT_TRUE(player.ok()) << player.error().fullDescription();
    player_ = std::move(*player);
  }

  // The moving demo scene, in a window of `size`; returns its window id.
  uint32_t startScene(const std::string& size) {
    auto scene = desktop_->startProgram({VirtualDesktop::demoSceneProgram(), "--size", size}, true);
    EXPECT_TRUE(scene.ok()) << scene.error().fullDescription();
    if (!scene.ok()) return 0;
    auto ready = (*scene)->readLine(10s);
    EXPECT_TRUE(ready.ok() && ready->rfind("window ", 0) == 0) << "the demo scene did not start";
    return ready.ok() ? static_cast<uint32_t>(std::stoul(ready->substr(7))) : 0;
  }

  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = desktop_->runCommand(argv);
    ASSERT_TRUE(r.ok()) << r.error().fullDescription();
    EXPECT_EQ(r->exitStatus, 0) << argv[1];
  }

  // Opens a window and puts the pointer in its middle, where clicks open no window manager menu.
  void pointerOverAWindow() {
    auto window = desktop_->openWindow({.title = "Clicks", .width = 400, .height = 300});
    ASSERT_TRUE(window.ok());
    auto g = desktop_->windowGeometry(*window);
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE(desktop_
                    ->movePointer(static_cast<int>(g->x + g->width / 2),
                                  static_cast<int>(g->y + g->height / 2))
                    .ok());
  }

  // Sends `start` and waits for `started`; the clock of the test then stands near the origin.
  Clock::time_point record(ChildProcess& cap, Json start) {
    start["command"] = "start";
    cap.write(start.dump() + "\n");
    auto started = cap.waitForLine("\"started\"", 30s);
    EXPECT_TRUE(started) << "no started event";
    return Clock::now();
  }

  std::unique_ptr<VirtualDesktop> desktop_;
  std::unique_ptr<SoundServer> sound_;
  ChildProcess player_;
  test::TestFolder folder_{"changing_desktop_test"};
};

TEST_F(ChangingDesktopTest, AWindowKeepsRecordingThroughMovesMinimisingUnmappingAndResizing) {
  const uint32_t window = startScene("320x240");
  ASSERT_NE(window, 0u);
  const std::string id = std::to_string(window);
  auto cap = capture();
  const auto t0 =
      record(*cap, {{"source", "window:" + id}, {"video", path("window.mp4")}, {"fps", 15}});
  sleepUntil(t0, 1.0);
  xdotool({"windowmove", id, "400", "300"});
  sleepUntil(t0, 2.0);
  xdotool({"windowminimize", id});
  sleepUntil(t0, 3.0);
  xdotool({"windowactivate", "--sync", id});
  sleepUntil(t0, 4.0);
  xdotool({"windowunmap", id});
  sleepUntil(t0, 5.0);
  xdotool({"windowmap", id});
  sleepUntil(t0, 6.0);
  xdotool({"windowsize", id, "400", "300"});
  sleepUntil(t0, 7.0);
  cap->write("{\"command\":\"stop\"}\n");
  auto r = cap->finish(60s);
  ASSERT_EQ(r.exitStatus, 0) << r.out;
  auto finished = eventsNamed(r.out, "finished");
  ASSERT_EQ(finished.size(), 1u);
  expectWholeVideo(path("window.mp4"), finished[0]["duration"]);

  auto pictures = test::decodePictures(path("window.mp4"));
  ASSERT_TRUE(pictures.ok()) << pictures.error().fullDescription();
  auto distinct = [&](double from, double to) {
    std::set<uint64_t> seen;
    for (const auto& p : *pictures) {
      if (p.seconds >= from && p.seconds < to) seen.insert(p.lumaDigest);
    }
    return seen.size();
  };
  // The scene changes every frame: after each change of the window, new pictures keep coming.
  struct Stretch {
    const char* after;
    double from, to;
  };
  for (const Stretch& s : {Stretch{"the start", 0.3, 1.0}, Stretch{"a move", 1.5, 2.0},
                           Stretch{"a minimise and activate", 3.5, 4.0},
                           Stretch{"an unmap and map", 5.5, 6.0}, Stretch{"a resize", 6.5, 7.0}}) {
    EXPECT_GE(distinct(s.from, s.to), 3u) << "pictures froze after " << s.after;
  }
  // Minimised, it shows nothing new: the recording holds its last picture.
  EXPECT_LE(distinct(2.5, 2.95), 1u);
}

TEST_F(ChangingDesktopTest, AStudioThatStopsReadingHoldsUpNeitherTheRecordingNorTheStop) {
  startScene("640x360");
  pointerOverAWindow();
  const std::string video = path("unread.mp4");
  auto cap = capture();
  const auto t0 = record(*cap, {{"source", firstDisplay()}, {"video", video}});
  // Nothing is read from here on while 1500 clicks come, far more than a pipe holds.
  constexpr int kClicks = 1500;
  auto clicker = desktop_->startProgram(
      {"xdotool", "click", "--repeat", std::to_string(kClicks), "--delay", "8", "1"});
  ASSERT_TRUE(clicker.ok());
  EXPECT_TRUE((*clicker)->wait(30s).has_value());
  sleepUntil(t0, 20.0);
  cap->write("{\"command\":\"stop\"}\n");
  const auto stopped = Clock::now();
  // Still nothing read: the files and the summary are finished all the same, and promptly.
  while (!fs::exists(video + ".json") && secondsSince(stopped) < 20) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(secondsSince(stopped), test::kSanitizedBuild ? 10 : 3)
      << "the stop waited for the reader";

  auto r = cap->finish(60s);
  ASSERT_EQ(r.exitStatus, 0);
  auto finished = eventsNamed(r.out, "finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(Json::parse(readFile(video + ".json")), finished[0]);
  EXPECT_NEAR(finished[0]["duration"].get<double>(), 20.0, 0.5);
  expectWholeVideo(video, finished[0]["duration"]);
  EXPECT_EQ(eventsNamed(r.out, "cursor-click").size(), static_cast<size_t>(kClicks));
}

TEST_F(ChangingDesktopTest, TerminationSignalsFinishTheRecordingAsTheEndOfInputDoes) {
  startScene("640x360");
  startSoundWithTone(60);
  const std::string display = firstDisplay();
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    const std::string video = path(std::string("signal") + std::to_string(signo) + ".mp4");
    auto cap = capture();
    const auto t0 = record(*cap, {{"source", display}, {"video", video}, {"systemAudio", true}});
    sleepUntil(t0, 2.0);
    cap->kill(signo);
    auto r = cap->finish(60s);
    EXPECT_EQ(r.exitStatus, 0);
    auto finished = eventsNamed(r.out, "finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(Json::parse(readFile(video + ".json")), finished[0]);
    const double duration = finished[0]["duration"];
    EXPECT_NEAR(duration, 2.0, 0.5);
    expectWholeVideo(video, duration);
    ASSERT_EQ(finished[0]["systemAudio"], video + ".system.m4a");
    // The audio reaches the end: nothing buffered is lost.
    EXPECT_NEAR(audioSeconds(video + ".system.m4a"), duration, 0.05);
  }

  // A second signal while the first one's ending runs ends the process at once, as a kill does.
  // The ending waits here for a start still counting down, which holds it open for seconds.
  auto cap = capture();
  cap->write(
      Json{
          {"command", "start"}, {"source", display}, {"video", path("twice.mp4")}, {"countdown", 5}}
          .dump() +
      "\n");
  ASSERT_TRUE(cap->waitForLine("\"prepared\"", 30s));
  cap->kill(SIGTERM);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(cap->wait(0ms).has_value()) << "the first signal did not wait for the start";
  const auto second = Clock::now();
  cap->kill(SIGTERM);
  auto r = cap->finish(30s);
  EXPECT_EQ(r.exitStatus, 128 + SIGTERM);
  EXPECT_LT(secondsSince(second), 2.0);
  EXPECT_TRUE(eventsNamed(r.out, "finished").empty());
}

TEST_F(ChangingDesktopTest, AnErrorMidRecordingLeavesTheFilesUpToIt) {
  startScene("640x360");
  startSoundWithTone(60);
  const std::string display = firstDisplay();
  // The screen shrinks to a mode the recorded display no longer fits in.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--newmode", "small", "49", "1024", "1072", "1176", "1328", "600", "603", "613", "624"},
           {"--addmode", "screen", "small"}}) {
    std::vector<std::string> argv = {"xrandr"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto made = desktop_->runCommand(argv);
    ASSERT_TRUE(made.ok() && made->exitStatus == 0);
  }
  struct Case {
    const char* what;
    std::function<void()> breakIt;
  };
  const Case cases[] = {
      {"the display changes size",
       [&] {
         ASSERT_TRUE(
             desktop_->runCommand({"xrandr", "--output", "screen", "--mode", "small"}).ok());
       }},
      {"the sound server goes away", [&] { sound_->stopDaemon(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string video = path("broken" + std::to_string(&c - cases) + ".mp4");
    auto cap = capture();
    const auto t0 = record(*cap, {{"source", display}, {"video", video}, {"systemAudio", true}});
    sleepUntil(t0, 2.5);
    const double brokenAt = secondsSince(t0);
    c.breakIt();
    EXPECT_TRUE(cap->waitForLine("\"error\"", 10s)) << "the recording went on";
    auto r = cap->finish(60s);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(eventsNamed(r.out, "error").size(), 1u) << r.out;
    EXPECT_TRUE(eventsNamed(r.out, "finished").empty());
    // Everything up to the error is in the files: within a frame period and an audio buffer of
    // the moment it broke, and not much past it.
    auto facts = test::probeMedia(video);
    ASSERT_TRUE(facts.ok());
    EXPECT_GE(facts->streamDurationSeconds, brokenAt - 1.0 / 30 - 0.05);
    EXPECT_LE(facts->streamDurationSeconds, brokenAt + 1.0);
    EXPECT_TRUE(test::decodesWithoutError(video).ok());
    EXPECT_GE(audioSeconds(video + ".system.m4a"), brokenAt - 0.1 - 0.05);
  }
}

TEST_F(ChangingDesktopTest, EveryTapIsReportedOnce) {
  pointerOverAWindow();
  auto cap = capture();
  record(*cap, {{"source", firstDisplay()}, {"video", path("taps.mp4")}});
  // Three taps without any hold, as a touchpad sends them, and three 5 ms presses.
  for (int i = 0; i < 3; ++i) {
    xdotool({"click", "1"});
    std::this_thread::sleep_for(200ms);
  }
  for (int i = 0; i < 3; ++i) {
    auto r = desktop_->runCommand(
        {"sh", "-c", "xdotool mousedown 1 && sleep 0.005 && xdotool mouseup 1"});
    ASSERT_TRUE(r.ok() && r->exitStatus == 0);
    std::this_thread::sleep_for(200ms);
  }
  cap->write("{\"command\":\"stop\"}\n");
  auto r = cap->finish(60s);
  ASSERT_EQ(r.exitStatus, 0);
  auto clicks = eventsNamed(r.out, "cursor-click");
  EXPECT_EQ(clicks.size(), 6u);
  for (const auto& click : clicks) EXPECT_EQ(click["button"], 0);
}

TEST_F(ChangingDesktopTest, AnOutputNameAlreadyTakenFailsBeforeAnythingIsRecorded) {
  struct Case {
    Json options;
    std::string taken;  // the suffix after the video path
  };
  const Case cases[] = {
      {{{"systemAudio", true}}, ".system.m4a"},
      {{{"microphone", "default"}}, ".microphone.m4a"},
      {Json::object(), ""},
  };
  const std::string display = firstDisplay();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    const std::string video = path("taken" + std::to_string(&c - cases) + ".mp4");
    fs::create_symlink("/nonexistent/target", video + c.taken);
    Json start = c.options;
    start["command"] = "start";
    start["source"] = display;
    start["video"] = video;
    auto r = test::runProcess({kCapture}, start.dump() + "\n", env(), 30s);
    EXPECT_EQ(r.exitStatus, 1);
    auto errors = eventsNamed(r.out, "error");
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_NE(errors[0]["message"].get<std::string>().find(video + c.taken), std::string::npos);
    EXPECT_TRUE(eventsNamed(r.out, "prepared").empty());
    EXPECT_TRUE(eventsNamed(r.out, "started").empty());
    // Nothing was created, and the link is as it was.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.root())) {
      if (entry.path().string().rfind(video, 0) == 0) names.insert(entry.path().string());
    }
    EXPECT_EQ(names, std::set<std::string>{video + c.taken});
    EXPECT_TRUE(fs::is_symlink(video + c.taken));
  }
}

TEST_F(ChangingDesktopTest, AnOutputFolderThatGoesAwayFailsTheRecording) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const std::string folder = path("mounted");
  fs::create_directories(folder);
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64m"), 0) << strerror(errno);
  startScene("640x360");
  const std::string video = folder + "/gone.mp4";
  auto cap = capture();
  record(*cap, {{"source", firstDisplay()}, {"video", video}});
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0) << strerror(errno);
  auto error = cap->waitForLine("\"error\"", 10s);
  ASSERT_TRUE(error) << "the recording went on into a file nobody can reach";
  EXPECT_NE(Json::parse(*error)["message"].get<std::string>().find(video), std::string::npos);
  auto r = cap->finish(30s);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(eventsNamed(r.out, "finished").empty());
}

}  // namespace
}  // namespace norvane
