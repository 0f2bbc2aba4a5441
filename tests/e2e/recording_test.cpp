// norvane-capture recording for real on a private X desktop, driven through its standard streams;
// the files are checked with ffprobe.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/recording_session.h"
#include "tests/support/virtual_desktop.h"

namespace norvane {
namespace {

using test::kCapture;
using test::readFile;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ChildProcess;
using test::runProcess;
using test::VirtualDesktop;
using namespace std::chrono_literals;

// Tests read the counted `nb_read_frames` from this result, which ffprobe gives as a string, so
// they convert it before comparing.
Json probe(const std::string& path) {
  return test::probeCounted(path, test::kVideoProbeEntries);
}

// googletest builds a new fixture for each test, so no desktop, window or output folder carries
// over from one test to the next. The helpers run norvane-capture in the environment of this
// desktop's display.
class RecordingTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the tests and helpers can
  // dereference `desktop_` without checking it.
  void SetUp() override {
    auto started = VirtualDesktop::start();
    ASSERT_TRUE(started.ok()) << started.error().fullDescription();
    desktop_ = std::move(*started);
  }

  std::map<std::string, std::string> env() const {
    return test::soundlessEnvironment(desktop_->displayName());
  }
  // Without arguments the program takes its commands as JSON lines on standard input, so one
  // process can serve several recordings.
  std::unique_ptr<ChildProcess> capture() {
    return std::make_unique<ChildProcess>(std::vector<std::string>{kCapture}, env());
  }
  std::string path(const std::string& name) const { return folder_.path(name); }

  // The status check is an EXPECT because ASSERT macros need a function returning void. Output
  // that is not JSON makes the parse throw, which also fails the test.
  Json list() {
    auto r = runProcess({kCapture, "--list"}, "", env());
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    return Json::parse(r.out);
  }
  std::string firstDisplay() { return test::firstScreenSource(kCapture, env()); }
  // Waits for the scene's first line, which must begin with "window", so that a recording started
  // afterwards has changing content. A failed ASSERT leaves only this helper, not the calling
  // test.
  void startMovingContent() {
    auto scene =
        desktop_->startProgram({VirtualDesktop::demoSceneProgram(), "--size", "640x360"}, true);
    ASSERT_TRUE(scene.ok()) << scene.error().fullDescription();
    auto ready = (*scene)->readLine(10s);
    ASSERT_TRUE(ready.ok() && ready->rfind("window", 0) == 0) << "the demo scene did not start";
  }

  // Starts a recording and returns the `prepared` and `started` events.
  std::pair<Json, Json> record(ChildProcess& cap, Json start) {
    return test::startRecording(cap, std::move(start), 20s);
  }
  Json stop(ChildProcess& cap) { return test::stopRecording(cap); }

  // The screen file matches the `finished` event (test::expectVideoMatches), in High profile, and
  // the sidecar holds the same object.
  void checkVideo(const Json& finished, int width, int height, int fps) {
    std::string video = finished["video"];
    Json p = probe(video);
    test::expectVideoMatches(p, finished, width, height, fps);
    // The profile is read only when there is exactly one stream, so a file with none is not
    // indexed past its end.
    if (p["streams"].size() == 1) {
      EXPECT_EQ(p["streams"][0]["profile"], "High");
    }
    // The sidecar's name is the full video name plus ".json", as in lean.mp4.json. Both sides are
    // compared as parsed objects, so key order and spacing do not matter.
    EXPECT_EQ(Json::parse(readFile(video + ".json")), finished);
  }

  // Null until SetUp() has succeeded.
  std::unique_ptr<VirtualDesktop> desktop_;
  test::TestFolder folder_{"recording_test"};
};

TEST_F(RecordingTest, ListsMonitorsAndOrdinaryWindows) {
  // Two monitors split the desktop side by side, so the second one's bounds must start at x = 640.
  ASSERT_TRUE(desktop_->setMonitors({{"LEFT", 0, 0, 640, 720}, {"RIGHT", 640, 0, 640, 720}}).ok());
  ASSERT_TRUE(
      desktop_->openWindow({.title = "Notes", .wmClass = "Editor", .width = 300, .height = 200})
          .ok());
  // With neither title nor class, this window shows the fallback for both halves of the name:
  // "Window — Untitled".
  ASSERT_TRUE(desktop_
                  ->openWindow(
                      {.title = std::nullopt, .wmClass = std::nullopt, .width = 300, .height = 200})
                  .ok());
  // This window and the next each miss one limit only: 80 is too narrow although 200 is high
  // enough, and 60 is too low although 200 is wide enough. The 81 by 61 window passes both, which
  // pins the limits to the pixel.
  ASSERT_TRUE(desktop_->openWindow({.title = "narrow", .width = 80, .height = 200}).ok());
  ASSERT_TRUE(desktop_->openWindow({.title = "low", .width = 200, .height = 60}).ok());
  ASSERT_TRUE(desktop_->openWindow({.title = "just big enough", .width = 81, .height = 61}).ok());
  // At 300 by 100 the dock is well over the size limits, so its absence from the list can only
  // come from its type.
  ASSERT_TRUE(
      desktop_->openWindow({.title = "a dock", .width = 300, .height = 100, .type = "dock"}).ok());

  Json event = list();
  EXPECT_FALSE(event.contains("sourceError"));
  const Json& sources = event["sources"];
  // Fatal, because entries 0 and 1 are indexed below.
  ASSERT_GE(sources.size(), 2u);
  // A monitor's id is the number of the X atom of its name, not its position in the list.
  auto left = desktop_->atom("LEFT");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(sources[0]["id"], "screen:" + std::to_string(*left));
  EXPECT_EQ(sources[0]["displayId"], std::to_string(*left));
  EXPECT_EQ(sources[0]["name"], "Display 1 · 640 × 720");
  EXPECT_EQ(sources[1]["name"], "Display 2 · 640 × 720");
  EXPECT_EQ(sources[1]["bounds"],
            Json::parse(R"({"x":640.0,"y":0.0,"width":640.0,"height":720.0})"));
  std::vector<std::string> names;
  // Monitors come first, so from index 2 on there must be windows only.
  for (size_t i = 2; i < sources.size(); ++i) {
    EXPECT_EQ(sources[i]["id"].get<std::string>().rfind("window:", 0), 0u);
    names.push_back(sources[i]["name"]);
  }
  // Looks names up by membership, so the test does not depend on the order of the windows.
  auto has = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  EXPECT_TRUE(has("Editor — Notes"));
  EXPECT_TRUE(has("Window — Untitled"));
  EXPECT_TRUE(has("NorvaneTest — just big enough"));
  EXPECT_FALSE(has("NorvaneTest — narrow"));
  EXPECT_FALSE(has("NorvaneTest — low"));
  EXPECT_FALSE(has("NorvaneTest — a dock"));
}

// A recording of the screen alone loads the video writers and nothing of the sound, Wayland or
// the audio encoder: a file name that starts with one of these is not mapped.
TEST_F(RecordingTest, ADisplayRecordingLoadsOnlyWhatItUses) {
  auto cap = capture();
  record(*cap, {{"source", firstDisplay()}, {"video", path("lean.mp4")}});
  // Gives the recording time to get under way before the process's mapped libraries are read.
  std::this_thread::sleep_for(300ms);
  const std::set<std::string> mapped = test::mappedLibraries(cap->pid());
  // Also guards the loop below, which would pass without checking anything if the set were empty.
  EXPECT_TRUE(mapped.count("video-writers.so"));
  for (const char* unused :
       {"audio-writers.so", "pulse-audio.so", "wayland-screen.so", "libavcodec.so",
        "libavformat.so", "libpulse.so", "libwayland-client.so", "libpipewire-0.3.so"}) {
    for (const std::string& name : mapped) {
      EXPECT_NE(name.rfind(unused, 0), 0u) << name << " is loaded";
    }
  }
  // The request named no rate, so 30 is the default being checked here.
  checkVideo(stop(*cap), 1280, 720, 30);
}

TEST_F(RecordingTest, RecordsADisplayTwiceInOneProcess) {
  startMovingContent();
  std::string source = firstDisplay();
  ASSERT_FALSE(source.empty());
  auto cap = capture();
  for (int take = 0; take < 2; ++take) {
    // Each take needs its own file name, since a start onto an existing file is refused.
    auto [prepared, started] =
        record(*cap, {{"source", source}, {"video", path("take" + std::to_string(take) + ".mp4")}});
    EXPECT_EQ(prepared["bounds"],
              Json::parse(R"({"x":0.0,"y":0.0,"width":1280.0,"height":720.0})"));
    EXPECT_EQ(prepared["cursorMode"], "embedded");
    EXPECT_EQ(prepared["cursorTelemetry"], true);
    EXPECT_EQ(started["timing"], "host-clock");
    std::this_thread::sleep_for(1200ms);
    Json finished = stop(*cap);
    checkVideo(finished, 1280, 720, 30);
    EXPECT_EQ(finished["systemAudio"], "");
  }
  // The collected output covers both takes, including the lines already waited for, which is what
  // makes the count below possible.
  auto r = cap->finish();
  EXPECT_EQ(r.exitStatus, 0);
  // 2 × prepared, started, finished; besides them only the pointer telemetry of a display.
  int recordingEvents = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string event = Json::parse(line)["event"];
    if (event == "prepared" || event == "started" || event == "finished") {
      ++recordingEvents;
    } else {
      EXPECT_TRUE(event == "cursor-shape" || event == "cursor-click") << line;
    }
  }
  EXPECT_EQ(recordingEvents, 6);
}

TEST_F(RecordingTest, RecordsAWindowFromItsOwnContents) {
  // The odd size is deliberate: `prepared` reports the true width of 401, while the video must be
  // 400 by 300, each side rounded down to an even number.
  auto window =
      desktop_->openWindow({.title = "Target", .width = 401, .height = 301, .color = 0x00ff00});
  ASSERT_TRUE(window.ok());
  auto geometry = desktop_->windowGeometry(*window);
  ASSERT_TRUE(geometry.ok());
  auto cap = capture();
  auto [prepared, started] = record(
      *cap,
      {{"source", "window:" + std::to_string(*window)}, {"video", path("w.mp4")}, {"fps", 15}});
  // Unlike a display, a window recording offers clicks but not cursor telemetry.
  EXPECT_EQ(prepared["cursorTelemetry"], false);
  EXPECT_EQ(prepared["clickTelemetry"], true);
  EXPECT_EQ(prepared["bounds"]["width"], 401.0);
  std::this_thread::sleep_for(700ms);
  Json finished = stop(*cap);
  checkVideo(finished, 400, 300, 15);
  EXPECT_EQ(cap->finish().exitStatus, 0);
}

TEST_F(RecordingTest, RecordsARegionAtTheRequestedRate) {
  startMovingContent();
  std::string source = firstDisplay();
  auto cap = capture();
  auto [prepared, started] =
      record(*cap, {{"source", source},
                    {"video", path("r.mp4")},
                    {"fps", 10},
                    {"region", {{"x", 10}, {"y", 20}, {"width", 321}, {"height", 200}}}});
  EXPECT_EQ(prepared["bounds"], Json::parse(R"({"x":10.0,"y":20.0,"width":321.0,"height":200.0})"));
  // Over 2 s at 10 frames per second the limit below comes to 2 × 10 + 1 = 21 frames.
  std::this_thread::sleep_for(2s);
  Json finished = stop(*cap);
  checkVideo(finished, 320, 200, 10);
  // At most one frame per tenth of a second, plus the repeated last one.
  EXPECT_LE(finished["frames"].get<double>(), finished["duration"].get<double>() * 10 + 1);
  EXPECT_EQ(cap->finish().exitStatus, 0);
}

TEST_F(RecordingTest, EndOfInputDuringARecordingFinishesTheFiles) {
  startMovingContent();
  auto cap = capture();
  record(*cap, {{"source", firstDisplay()}, {"video", path("eoi.mp4")}});
  std::this_thread::sleep_for(500ms);
  // No stop command is sent: finish() ends the input, and that alone must close the recording
  // properly.
  auto r = cap->finish();
  EXPECT_EQ(r.exitStatus, 0);
  ASSERT_NE(r.out.find("\"finished\""), std::string::npos);
  // Cuts the event out of the whole output by going back from "finished" to the nearest opening
  // brace. This needs the object to hold no nested brace before that word, and to be the last
  // thing printed, since the parser rejects trailing text.
  Json finished = Json::parse(r.out.substr(r.out.rfind('{', r.out.find("\"finished\""))));
  checkVideo(finished, 1280, 720, 30);
}

TEST_F(RecordingTest, CountdownDelaysTheFirstMedia) {
  auto cap = capture();
  // Written directly rather than through record(), because the time between `prepared` and
  // `started` has to be measured.
  cap->write(Json{{"command", "start"},
                  {"source", firstDisplay()},
                  {"video", path("c.mp4")},
                  {"countdown", 2}}
                 .dump() +
             "\n");
  ASSERT_TRUE(cap->waitForLine("\"prepared\"", 20s));
  auto preparedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(cap->waitForLine("\"started\"", 20s));
  // The clock starts when the test reads `prepared`, which may be a little after it was sent, so
  // 100 ms of the 2 s countdown are allowed for.
  EXPECT_GE(std::chrono::steady_clock::now() - preparedAt, 1900ms);
  stop(*cap);
  EXPECT_EQ(cap->finish().exitStatus, 0);
}

TEST_F(RecordingTest, UnknownSourcesAndBadRegionsFail) {
  // Each region case breaks one rule only. 64 by 64 is large enough, but 1250 + 64 = 1314 passes
  // the right edge at 1280; 63 by 63 at x = 10 fits, but is one pixel too small.
  struct Case {
    Json start;
    std::string message;
  } cases[] = {
      {{{"source", "window:123456789"}},
       "The selected screen or window is no longer available. Refresh sources and choose again."},
      {{{"source", "screen:"}},
       "The selected screen or window is no longer available. Refresh sources and choose again."},
      {{{"source", firstDisplay()}, {"region", {{"x", 1250}, {"width", 64}, {"height", 64}}}},
       "The recording region must fit inside the selected display."},
      {{{"source", firstDisplay()}, {"region", {{"x", 10}, {"width", 63}, {"height", 63}}}},
       "The recording region must be at least 64 by 64 pixels."},
  };
  // Taken by non-const reference because the fields common to all cases are added in place.
  for (auto& c : cases) {
    c.start["command"] = "start";
    c.start["video"] = path("never.mp4");
    // Input stays open until the answer has come, as the studio keeps it.
    ChildProcess cap({kCapture}, env());
    cap.write(c.start.dump() + "\n");
    cap.waitForLine("\"error\"", 20s);
    auto r = cap.finish(20s);
    EXPECT_EQ(r.exitStatus, 1);
    // The whole output is parsed as one document, so this also proves that the error was the only
    // event.
    Json event = Json::parse(r.out);
    EXPECT_EQ(event["event"], "error");
    EXPECT_EQ(event["message"], c.message);
    EXPECT_FALSE(fs::exists(path("never.mp4")));
  }
}

TEST_F(RecordingTest, AnExistingVideoFileIsNeverOverwritten) {
  startMovingContent();
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // recorder starts.
  std::ofstream(path("keep.mp4")) << "precious";
  auto cap = capture();
  cap->write(
      Json{{"command", "start"}, {"source", firstDisplay()}, {"video", path("keep.mp4")}}.dump() +
      "\n");
  cap->waitForLine("\"error\"", 20s);
  auto r = cap->finish(30s);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("\"error\""), std::string::npos);
  // The exit status alone would not show that the file had been left untouched.
  EXPECT_EQ(readFile(path("keep.mp4")), "precious");
}

TEST_F(RecordingTest, TheRecordedWindowClosingIsReportedAndTheFileStaysPlayable) {
  auto window = desktop_->openWindow({.title = "Closing", .width = 320, .height = 240});
  ASSERT_TRUE(window.ok());
  auto cap = capture();
  record(*cap, {{"source", "window:" + std::to_string(*window)}, {"video", path("closed.mp4")}});
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(desktop_->closeWindow(*window).ok());
  // No stop is sent; the closed window ends the recording by itself, with `error` in the place of
  // `finished` and exit status 1.
  auto error = cap->waitForLine("\"error\"", 20s);
  ASSERT_TRUE(error);
  auto r = cap->finish(30s);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);  // prepared, started, error
  // What was written before the window went away can still be decoded.
  auto decoded =
      runProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", path("closed.mp4"), "-f", "null", "-"});
  EXPECT_EQ(decoded.exitStatus, 0) << decoded.err;
  Json p = probe(path("closed.mp4"));
  ASSERT_EQ(p["streams"].size(), 1u);
  EXPECT_GE(std::stoi(p["streams"][0]["nb_read_frames"].get<std::string>()), 1);
}

}  // namespace
}  // namespace norvane
