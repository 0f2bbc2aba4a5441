// The interactive source picker of norvane-capture on a private X desktop, answered with xdotool
// as a user would: pick a window, pick a display, cancel, and keep the pick for later starts.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_cursor.h"
#include "tests/support/child_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/virtual_desktop.h"

namespace norvane {
namespace {

using test::kCapture;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ChildProcess;
using test::VirtualDesktop;
using namespace std::chrono_literals;

// Each test gets its own desktop, a folder for its files and a second X connection that only
// watches the cursor. capture() spawns the recorder, startPicker() brings it to the point where it
// waits for the user, clickAt() or xdotool() answers in the user's place, and waitFor() reads the
// event that follows.
class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = VirtualDesktop::start();
    ASSERT_TRUE(started.ok()) << started.error().fullDescription();
    desktop_ = std::move(*started);
    auto probe = x11::Connection::open(desktop_->displayName());
    ASSERT_TRUE(probe.ok());
    probe_ = std::move(*probe);
    // XFixes answers only after its version handshake.
    ASSERT_TRUE(x11::reply(*probe_, xcb_xfixes_query_version(probe_->get(), 4, 0),
                           xcb_xfixes_query_version_reply, "XFixesQueryVersion")
                    .ok());
  }

  std::unique_ptr<ChildProcess> capture() {
    return std::make_unique<ChildProcess>(std::vector<std::string>{kCapture},
                                          test::soundlessEnvironment(desktop_->displayName()));
  }
  std::string path(const std::string& name) const { return folder_.path(name); }
  // XFixes gives every cursor image its own serial, so a changed serial means that a different
  // cursor is now shown. A failed fetch counts as 0.
  uint32_t cursorSerial() {
    auto image = x11::fetchCursorImage(*probe_);
    return image.ok() ? image->serial : 0;
  }
  // Sends a picker start and waits until the picker holds the pointer (its crosshair shows).
  void startPicker(ChildProcess& cap, Json extra = Json::object()) {
    // Read before the start is sent: read afterwards, it could already be the crosshair's serial,
    // and the loop below would wait for a change that has been and gone.
    const uint32_t before = cursorSerial();
    extra["command"] = "start";
    extra["source"] = "picker";
    if (!extra.contains("video")) extra["video"] = path("p.mp4");
    cap.write(extra.dump() + "\n");
    // Polls every 10 ms, up to 500 times, so the picker has at least five seconds to appear.
    for (int i = 0; i < 500 && cursorSerial() == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(cursorSerial(), before) << "the picker never showed";
  }
  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = desktop_->runCommand(argv);
    ASSERT_TRUE(r.ok()) << r.error().fullDescription();
    ASSERT_EQ(r->exitStatus, 0);
  }
  void clickAt(int x, int y) {
    // The click lands wherever the pointer is, so the move has to come first.
    ASSERT_TRUE(desktop_->movePointer(x, y).ok());
    xdotool({"click", "1"});
  }
  // Gives the whole event as JSON, or a null value after 20 s without it; the failure then lists
  // the lines that were read.
  Json waitFor(ChildProcess& cap, const std::string& event) {
    auto line = cap.waitForLine("\"" + event + "\"", 20s);
    EXPECT_TRUE(line) << "no " << event << "; read: " << Json(cap.linesRead()).dump();
    return line ? Json::parse(*line) : Json();
  }
  Json recordBriefly(ChildProcess& cap) {
    // The stop must not overtake the first media, so the half second of recording counts from the
    // started event.
    waitFor(cap, "started");
    std::this_thread::sleep_for(500ms);
    cap.write("{\"command\":\"stop\"}\n");
    return waitFor(cap, "finished");
  }

  // Members are destroyed in reverse order, so the probe connection closes before the desktop it
  // is connected to goes away.
  std::unique_ptr<VirtualDesktop> desktop_;
  std::unique_ptr<x11::Connection> probe_;
  test::TestFolder folder_{"picker_test"};
};

TEST_F(PickerTest, APickedWindowIsRecordedAndKeptForTheNextStart) {
  auto window = desktop_->openWindow({.title = "Target", .width = 400, .height = 300});
  ASSERT_TRUE(window.ok());
  auto frame = desktop_->windowGeometry(*window);
  ASSERT_TRUE(frame.ok());
  auto cap = capture();
  startPicker(*cap);
  // The middle of the 400 by 300 window, well clear of its edges.
  clickAt(static_cast<int>(frame->x + 200), static_cast<int>(frame->y + 150));
  Json prepared = waitFor(*cap, "prepared");
  EXPECT_EQ(prepared["bounds"]["x"], frame->x);
  EXPECT_EQ(prepared["bounds"]["y"], frame->y);
  EXPECT_EQ(prepared["bounds"]["width"], 400.0);
  EXPECT_EQ(prepared["bounds"]["height"], 300.0);
  // A window pick has click telemetry but no cursor telemetry; the display pick in the next test
  // does have the latter.
  EXPECT_EQ(prepared["cursorTelemetry"], false);
  EXPECT_EQ(prepared["clickTelemetry"], true);
  recordBriefly(*cap);

  // The second picker start asks nothing: the same window, with a region inside it.
  cap->write(Json{{"command", "start"},
                  {"source", "picker"},
                  {"video", path("second.mp4")},
                  {"region", {{"x", 10}, {"y", 20}, {"width", 100}, {"height", 80}}}}
                 .dump() +
             "\n");
  Json again = waitFor(*cap, "prepared");
  // The region is given relative to the window but reported in screen coordinates: x 10 in a
  // window at x 100 becomes 110.
  EXPECT_EQ(again["bounds"]["x"], frame->x + 10);
  EXPECT_EQ(again["bounds"]["y"], frame->y + 20);
  EXPECT_EQ(again["bounds"]["width"], 100.0);
  Json finished = recordBriefly(*cap);
  EXPECT_EQ(finished["video"], path("second.mp4"));
  EXPECT_EQ(cap->finish().exitStatus, 0);
}

TEST_F(PickerTest, AClickOnTheDesktopPicksTheMonitorUnderThePointer) {
  ASSERT_TRUE(desktop_->setMonitors({{"LEFT", 0, 0, 640, 720}, {"RIGHT", 640, 0, 640, 720}}).ok());
  auto cap = capture();
  startPicker(*cap, {{"cursorMode", "smooth"}});
  // The monitors meet at x = 640, so 900 lies on RIGHT, and no window has been opened there to be
  // picked instead.
  clickAt(900, 400);
  Json prepared = waitFor(*cap, "prepared");
  EXPECT_EQ(prepared["bounds"], Json::parse(R"({"x":640.0,"y":0.0,"width":640.0,"height":720.0})"));
  EXPECT_EQ(prepared["cursorTelemetry"], true);
  EXPECT_EQ(prepared["cursorMode"], "smooth");
  recordBriefly(*cap);
  EXPECT_EQ(cap->finish().exitStatus, 0);
}

TEST_F(PickerTest, EscapeCancelsTheStart) {
  auto cap = capture();
  startPicker(*cap);
  xdotool({"key", "Escape"});
  Json error = waitFor(*cap, "error");
  EXPECT_EQ(error["message"], "Screen selection was cancelled.");
  EXPECT_NE(error["diagnostic"].get<std::string>().find("Domain=Capture Code=9"),
            std::string::npos);
  EXPECT_EQ(cap->finish().exitStatus, 1);
  // p.mp4 is the path startPicker() fills in; a cancelled start must not leave a file there.
  EXPECT_FALSE(fs::exists(path("p.mp4")));
}

TEST_F(PickerTest, TheEndOfInputDoesNotWaitForTheUser) {
  auto cap = capture();
  startPicker(*cap);
  // Ends the input while the picker is still waiting. Unlike Escape, which gives an error and
  // status 1, this must exit with 0 and print nothing.
  auto r = cap->finish(10s);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace norvane
