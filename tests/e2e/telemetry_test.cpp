// Pointer telemetry of norvane-capture on a private X desktop, driven by xdotool: clicks and
// cursor shapes as the studio receives them, and the smooth cursor mode.

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/virtual_desktop.h"

namespace norvane {
namespace {

using test::kCapture;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::base64Decode;
using test::ChildProcess;
using test::runProcess;
using test::VirtualDesktop;
using namespace std::chrono_literals;

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = VirtualDesktop::start();
    ASSERT_TRUE(started.ok()) << started.error().fullDescription();
    desktop_ = std::move(*started);
  }

  std::unique_ptr<ChildProcess> capture() {
    return std::make_unique<ChildProcess>(std::vector<std::string>{kCapture},
                                          test::soundlessEnvironment(desktop_->displayName()));
  }
  std::string path(const std::string& name) const { return folder_.path(name); }
  std::string display() {
    return test::firstScreenSource(kCapture, test::soundlessEnvironment(desktop_->displayName()));
  }
  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = desktop_->runCommand(argv);
    ASSERT_TRUE(r.ok()) << r.error().fullDescription();
    ASSERT_EQ(r->exitStatus, 0);
  }
  // A press held long enough for the 8 ms sampler to see it, then released.
  void click(int x, int y, int button = 1, std::chrono::milliseconds hold = 80ms) {
    ASSERT_TRUE(desktop_->movePointer(x, y).ok());
    xdotool({"mousedown", std::to_string(button)});
    std::this_thread::sleep_for(hold);
    xdotool({"mouseup", std::to_string(button)});
    std::this_thread::sleep_for(60ms);
  }
  // Starts a recording and waits for `started`.
  void record(ChildProcess& cap, Json start) {
    start["command"] = "start";
    if (!start.contains("source")) start["source"] = display();
    if (!start.contains("video")) start["video"] = path("take.mp4");
    cap.write(start.dump() + "\n");
    ASSERT_TRUE(cap.waitForLine("\"started\"", 20s))
        << "no started event for " << start.dump() << "; read: " << Json(cap.linesRead()).dump();
  }
  // Stops and returns every event line read since the start, `finished` included.
  std::vector<Json> stop(ChildProcess& cap) {
    cap.write("{\"command\":\"stop\"}\n");
    EXPECT_TRUE(cap.waitForLine("\"finished\"", 30s)) << "no finished event";
    std::vector<Json> events;
    for (const auto& line : cap.linesRead()) events.push_back(Json::parse(line));
    return events;
  }
  static std::vector<Json> named(const std::vector<Json>& events, const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : events) {
      if (e["event"] == name) out.push_back(e);
    }
    return out;
  }
  // The RGB pixels of the picture shown at `seconds` into `video`.
  std::vector<uint8_t> frameAt(const std::string& video, double seconds, int width, int height) {
    auto r =
        runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-ss", std::to_string(seconds),
                    "-i", video, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(r.out.size(), static_cast<size_t>(width) * height * 3) << r.err;
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
  }

  std::unique_ptr<VirtualDesktop> desktop_;
  test::TestFolder folder_{"telemetry_test"};
};

TEST_F(TelemetryTest, ClicksInsideAreReportedOnceWithButtonAndPosition) {
  auto cap = capture();
  record(*cap, {});
  click(640, 180);             // left
  click(320, 540, 3);          // right
  click(960, 360, 1, 1000ms);  // held for a second: still one
  auto events = stop(*cap);
  auto clicks = named(events, "cursor-click");
  ASSERT_EQ(clicks.size(), 3u) << Json(events).dump();
  EXPECT_EQ(clicks[0]["button"], 0);
  EXPECT_DOUBLE_EQ(clicks[0]["x"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(clicks[0]["y"].get<double>(), 0.25);
  EXPECT_EQ(clicks[1]["button"], 1);
  EXPECT_DOUBLE_EQ(clicks[1]["x"].get<double>(), 0.25);
  EXPECT_DOUBLE_EQ(clicks[1]["y"].get<double>(), 0.75);
  EXPECT_EQ(clicks[2]["button"], 0);
  // Times on the recording's time line, in order, within the recording.
  const double duration = named(events, "finished").at(0)["duration"];
  EXPECT_GT(clicks[0]["t"].get<double>(), 0);
  EXPECT_LT(clicks[0]["t"].get<double>(), clicks[1]["t"].get<double>());
  EXPECT_LT(clicks[2]["t"].get<double>(), duration);
  EXPECT_EQ(cap->finish().exitStatus, 0);
}

TEST_F(TelemetryTest, OnlyClicksInsideTheRecordedRegionCount) {
  auto cap = capture();
  record(*cap, {{"region", {{"x", 100}, {"y", 100}, {"width", 200}, {"height", 200}}}});
  click(100, 100);  // left and top edges: inside
  click(300, 150);  // right edge: outside
  click(150, 300);  // bottom edge: outside
  click(50, 50);    // outside
  click(299, 299);  // the last pixel inside
  auto clicks = named(stop(*cap), "cursor-click");
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0]["x"], 0.0);
  EXPECT_EQ(clicks[0]["y"], 0.0);
  EXPECT_DOUBLE_EQ(clicks[1]["x"].get<double>(), 199.0 / 200.0);
}

TEST_F(TelemetryTest, NoTelemetryBeforeTheOriginNorAfterTheStop) {
  auto cap = capture();
  cap->write(
      Json{{"command", "start"}, {"source", display()}, {"video", path("c.mp4")}, {"countdown", 2}}
          .dump() +
      "\n");
  ASSERT_TRUE(cap->waitForLine("\"prepared\"", 20s));
  click(200, 200);  // during the countdown
  ASSERT_TRUE(cap->waitForLine("\"started\"", 20s));
  auto events = stop(*cap);
  click(300, 300);  // after the stop (elsewhere: moving to where the pointer is never syncs)
  std::this_thread::sleep_for(300ms);
  auto r = cap->finish();
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(named(events, "cursor-click").empty());
  // Nothing after `finished`.
  EXPECT_EQ(r.out.find("cursor-", r.out.find("\"finished\"")), std::string::npos) << r.out;
  // Nothing came before `started`.
  for (const auto& e : events) {
    if (e["event"] == "started") break;
    EXPECT_NE(e["event"], "cursor-shape");
    EXPECT_NE(e["event"], "cursor-click");
  }
}

TEST_F(TelemetryTest, TheCursorIsReportedRightAfterTheOriginAndOnEachChange) {
  auto plain =
      desktop_->openWindow({.title = "plain", .width = 300, .height = 200, .cursor = "crosshair"});
  auto text =
      desktop_->openWindow({.title = "text", .width = 300, .height = 200, .cursor = "xterm"});
  ASSERT_TRUE(plain.ok() && text.ok());
  auto plainRect = desktop_->windowGeometry(*plain);
  auto textRect = desktop_->windowGeometry(*text);
  ASSERT_TRUE(plainRect.ok() && textRect.ok());
  ASSERT_TRUE(
      desktop_
          ->movePointer(static_cast<int>(plainRect->x + 150), static_cast<int>(plainRect->y + 100))
          .ok());
  auto cap = capture();
  record(*cap, {});
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(
      desktop_
          ->movePointer(static_cast<int>(textRect->x + 150), static_cast<int>(textRect->y + 100))
          .ok());
  std::this_thread::sleep_for(300ms);
  auto events = stop(*cap);
  auto shapes = named(events, "cursor-shape");
  ASSERT_GE(shapes.size(), 2u) << Json(events).dump();
  // The first shape follows the origin at once, though the cursor did not change.
  EXPECT_LT(shapes[0]["t"].get<double>(), 0.1);
  for (const auto& s : shapes) {
    std::vector<uint8_t> png = base64Decode(s["image"]);
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    EXPECT_EQ(image.width, s["width"].get<double>());
    EXPECT_EQ(image.height, s["height"].get<double>());
    png_image_free(&image);
    EXPECT_GE(s["hotX"].get<double>(), 0);
    EXPECT_LT(s["hotX"].get<double>(), s["width"].get<double>());
    EXPECT_GE(s["hotY"].get<double>(), 0);
    EXPECT_LT(s["hotY"].get<double>(), s["height"].get<double>());
  }
  // Over the text window the picture is another one, reported with the pointer's position.
  const Json& last = shapes.back();
  EXPECT_NE(last["image"], shapes[0]["image"]);
  EXPECT_DOUBLE_EQ(last["x"].get<double>(), (textRect->x + 150) / 1280.0);
  EXPECT_DOUBLE_EQ(last["y"].get<double>(), (textRect->y + 100) / 720.0);
}

TEST_F(TelemetryTest, TheSmoothModeLeavesTheCursorOutOfThePicture) {
  auto window = desktop_->openWindow(
      {.title = "solid", .width = 400, .height = 300, .color = 0x00ff00, .cursor = "crosshair"});
  ASSERT_TRUE(window.ok());
  auto rect = desktop_->windowGeometry(*window);
  ASSERT_TRUE(rect.ok());
  const int px = static_cast<int>(rect->x + 200);
  const int py = static_cast<int>(rect->y + 150);
  ASSERT_TRUE(desktop_->movePointer(px, py).ok());
  // Pixels around the pointer that are not the window's green.
  auto cursorPixels = [&](const std::string& mode) {
    auto cap = capture();
    record(*cap, {{"cursorMode", mode}, {"video", path(mode + ".mp4")}});
    std::this_thread::sleep_for(600ms);
    auto events = stop(*cap);
    EXPECT_EQ(named(events, "prepared").at(0)["cursorMode"], mode);
    EXPECT_EQ(cap->finish().exitStatus, 0);
    auto rgb = frameAt(path(mode + ".mp4"), 0.3, 1280, 720);
    int off = 0;
    for (int y = py - 8; y <= py + 8; ++y) {
      for (int x = px - 8; x <= px + 8; ++x) {
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * 1280 + x) * 3];
        if (p[0] > 60 || p[1] < 190 || p[2] > 60) ++off;
      }
    }
    return off;
  };
  EXPECT_GT(cursorPixels("embedded"), 10);  // the crosshair is drawn
  EXPECT_EQ(cursorPixels("smooth"), 0);     // and here it is not
}

}  // namespace
}  // namespace norvane
