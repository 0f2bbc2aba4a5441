// norvane-capture on a Wayland session: recording through the screen-cast portal and PipeWire on
// a private headless desktop (sway, PipeWire, xdg-desktop-portal-wlr), driven through its standard
// streams; the files are checked with ffprobe and ffmpeg.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/recording_session.h"
#include "tests/support/wayland_desktop.h"

namespace norvane {
namespace {

using test::kCapture;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ChildProcess;
using test::runProcess;
using test::WaylandDesktop;
using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

Json probe(const std::string& path) {
  return test::probeCounted(path, test::kVideoProbeEntries);
}

class WaylandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WaylandDesktop::Options options;
    options.script = std::string(NORVANE_SOURCE_DIR) + "/scripts/wayland_desk.sh";
    options.width = kWidth;
    options.height = kHeight;
    if (auto reason = WaylandDesktop::unavailableReason(options)) {
      GTEST_SKIP() << "No Wayland desktop on this machine: " << *reason;
    }
    auto started = WaylandDesktop::start(options);
    ASSERT_TRUE(started.ok()) << started.error().fullDescription();
    desk_ = std::move(*started);
  }
  void TearDown() override {
    if (HasFailure() && desk_) {
      std::cerr << "--- xdpw log\n"
                << desk_->logTail("xdpw") << "\n--- sway log\n"
                << desk_->logTail("sway") << "\n";
    }
    desk_.reset();
  }

  std::map<std::string, std::string> env() const {
    auto e = desk_->environment();
    e["PULSE_SERVER"] = "unix:/nonexistent/pulse.sock";
    return e;
  }
  std::string path(const std::string& name) const { return folder_.path(name); }

  Json list() {
    auto r = runProcess({kCapture, "--list"}, "", env());
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    return r.exitStatus == 0 ? Json::parse(r.out) : Json::object();
  }

  std::pair<Json, Json> record(ChildProcess& cap, Json start) {
    return test::startRecording(cap, std::move(start), 30s);
  }
  Json stop(ChildProcess& cap) { return test::stopRecording(cap); }

  // The file matches the `finished` event (test::expectVideoMatches).
  void checkVideo(const Json& finished, int width, int height, int fps) {
    test::expectVideoMatches(probe(finished["video"]), finished, width, height, fps);
    // The scene changes every frame: pictures come all along, not one now and then.
    EXPECT_GE(finished["frames"].get<double>(), finished["duration"].get<double>() * 5)
        << finished.dump();
  }

  std::unique_ptr<WaylandDesktop> desk_;
  test::TestFolder folder_{"wayland_test"};
};

TEST_F(WaylandTest, ListsTheMonitorsAndRecordsOneThroughThePortal) {
  Json listing = list();
  ASSERT_EQ(listing["sources"].size(), 1u) << listing.dump();  // monitors only, no windows
  const Json& display = listing["sources"][0];
  EXPECT_EQ(display["name"], "Display 1 · 1280 × 720");
  EXPECT_EQ(display["bounds"],
            (Json{{"x", 0.0}, {"y", 0.0}, {"width", 1280.0}, {"height", 720.0}}));
  EXPECT_EQ(display["id"], "screen:" + display["displayId"].get<std::string>());

  ChildProcess cap({kCapture}, env());
  auto [prepared, started] =
      record(cap, {{"source", display["id"]}, {"video", path("screen.mp4")}, {"fps", 30}});
  EXPECT_EQ(prepared["bounds"], display["bounds"]);
  EXPECT_EQ(prepared["cursorTelemetry"], true);
  std::this_thread::sleep_for(3s);
  Json finished = stop(cap);
  checkVideo(finished, kWidth, kHeight, 30);
  // The portal cannot be told which monitor: its chooser was asked, once.
  EXPECT_EQ(desk_->chooserRuns(), 1);
  EXPECT_EQ(cap.finish(30s).exitStatus, 0);
}

TEST_F(WaylandTest, CapabilitiesSayTheSessionThePortalAndNoPointerTelemetry) {
  const auto r = runProcess({kCapture, "--capabilities"}, "", env());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Json caps = Json::parse(r.out);
  EXPECT_EQ(caps["session"]["type"], "wayland");
  EXPECT_EQ(caps["session"]["reason"].get<std::string>().rfind("WAYLAND_DISPLAY is set", 0), 0u)
      << caps;
  EXPECT_EQ(caps["backends"]["screen"]["name"], "wayland");
  EXPECT_EQ(caps["backends"]["screen"]["available"], true) << caps;
  EXPECT_NE(caps["backends"]["screen"]["detail"].get<std::string>().find("1 output"),
            std::string::npos)
      << caps;
  EXPECT_EQ(caps["features"]["screen"]["available"], true);
  EXPECT_EQ(caps["features"]["picker"]["available"], true);
  EXPECT_EQ(caps["features"]["telemetry"]["available"], false);
  EXPECT_EQ(caps["features"]["smoothCursor"]["available"], false);
  // Asking opened no cast: the chooser never showed.
  EXPECT_EQ(desk_->chooserRuns(), 0);
  EXPECT_EQ(caps["backends"]["audio"]["available"], false);

  // PipeWire's own PulseAudio service on the desk's PipeWire is told apart from PulseAudio.
  const std::string socket = path("pulse-native");
  std::ofstream(path("pulse.conf")) << "context.spa-libs = { support.* = support/libspa-support }\n"
                                       "context.modules = [\n"
                                       "  { name = libpipewire-module-protocol-native }\n"
                                       "  { name = libpipewire-module-client-node }\n"
                                       "  { name = libpipewire-module-adapter }\n"
                                       "  { name = libpipewire-module-metadata }\n"
                                       "  { name = libpipewire-module-protocol-pulse\n"
                                       "    args = { server.address = [ \"unix:"
                                    << socket << "\" ] } }\n]\n";
  ChildProcess pulse({"pipewire", "-c", path("pulse.conf")}, desk_->environment());
  for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(socket)) << "PipeWire's pulse server did not start";
  auto withPulse = env();
  withPulse["PULSE_SERVER"] = "unix:" + socket;
  const auto served = runProcess({kCapture, "--capabilities"}, "", withPulse);
  ASSERT_EQ(served.exitStatus, 0) << served.err;
  const Json audio = Json::parse(served.out)["backends"]["audio"];
  EXPECT_EQ(audio["name"], "pipewire-pulse") << audio;
  EXPECT_EQ(audio["available"], true);
  EXPECT_NE(audio["detail"].get<std::string>().find("PipeWire"), std::string::npos) << audio;
}

TEST_F(WaylandTest, ThePickIsKeptForTheProcessAndARegionAppliesToIt) {
  ChildProcess cap({kCapture}, env());
  auto [prepared, started] = record(cap, {{"source", "picker"}, {"video", path("first.mp4")}});
  // A monitor picked in the portal is recorded as a display.
  EXPECT_EQ(prepared["bounds"],
            (Json{{"x", 0.0}, {"y", 0.0}, {"width", 1280.0}, {"height", 720.0}}));
  EXPECT_EQ(prepared["cursorTelemetry"], true);
  std::this_thread::sleep_for(2s);
  checkVideo(stop(cap), kWidth, kHeight, 30);

  // The second start records the same monitor without asking again; the region is cut from it.
  auto second = record(cap, {{"source", "picker"},
                             {"video", path("second.mp4")},
                             {"fps", 15},
                             {"region", {{"x", 100}, {"y", 60}, {"width", 640}, {"height", 360}}}});
  EXPECT_EQ(second.first["bounds"],
            (Json{{"x", 100.0}, {"y", 60.0}, {"width", 640.0}, {"height", 360.0}}));
  std::this_thread::sleep_for(2s);
  Json finished = stop(cap);
  checkVideo(finished, 640, 360, 15);
  EXPECT_LE(finished["frames"].get<double>(), finished["duration"].get<double>() * 15 + 1);

  // Leaving the cursor out takes a new portal session; the desk's portal hands out restore
  // tokens, so it comes without the chooser.
  auto third =
      record(cap, {{"source", "picker"}, {"video", path("third.mp4")}, {"cursorMode", "smooth"}});
  EXPECT_EQ(third.first["cursorMode"], "smooth");
  std::this_thread::sleep_for(1500ms);
  checkVideo(stop(cap), kWidth, kHeight, 30);
  EXPECT_EQ(desk_->chooserRuns(), 1);
  EXPECT_EQ(cap.finish(30s).exitStatus, 0);
}

TEST_F(WaylandTest, ACancelledChooserIsCode9) {
  ASSERT_TRUE(desk_->setChooserAnswer("").ok());
  ChildProcess cap({kCapture}, env());
  cap.write(Json{{"command", "start"}, {"source", "picker"}, {"video", path("never.mp4")}}.dump() +
            "\n");
  auto line = cap.waitForLine("\"error\"", 30s);
  ASSERT_TRUE(line) << "no error event";
  Json error = Json::parse(*line);
  EXPECT_EQ(error["message"], "Screen selection was cancelled.");
  EXPECT_NE(error["diagnostic"].get<std::string>().find("Domain=Capture Code=9"), std::string::npos)
      << error.dump();
  EXPECT_EQ(cap.finish(30s).exitStatus, 1);
  EXPECT_EQ(desk_->chooserRuns(), 1);
  EXPECT_FALSE(fs::exists(path("never.mp4")));
}

TEST_F(WaylandTest, TheCompositorGoingAwayEndsTheRecordingWithOneErrorAndPlayableFiles) {
  Json listing = list();
  ASSERT_EQ(listing["sources"].size(), 1u);
  ChildProcess cap({kCapture}, env());
  record(cap, {{"source", listing["sources"][0]["id"]}, {"video", path("gone.mp4")}});
  std::this_thread::sleep_for(2500ms);
  desk_->killCompositor();
  auto error = cap.waitForLine("\"error\"", 20s);
  ASSERT_TRUE(error) << "the compositor's end was not reported";
  auto r = cap.finish(30s);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;  // prepared, started, error
  EXPECT_NE(Json::parse(*error)["diagnostic"].get<std::string>().find("compositor"),
            std::string::npos)
      << *error;
  // What was written before the compositor went away decodes without errors. The portal's
  // frames come when the compositor draws, and two may be less than a frame period apart: the
  // decoded frames keep the file's own time base rather than one of 1/fps, in which such a pair
  // would share a time.
  auto decoded = runProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", path("gone.mp4"),
                             "-enc_time_base", "-1", "-f", "null", "-"});
  EXPECT_EQ(decoded.exitStatus, 0) << decoded.err;
  EXPECT_EQ(decoded.err, "");
  Json p = probe(path("gone.mp4"));
  ASSERT_EQ(p["streams"].size(), 1u);
  EXPECT_GE(std::stoi(p["streams"][0]["nb_read_frames"].get<std::string>()), 10);
}

}  // namespace
}  // namespace norvane
