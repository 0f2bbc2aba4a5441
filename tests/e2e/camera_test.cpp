// The camera in norvane-capture, end to end: a test build of the program whose camera is a
// scripted fake V4L2 device records a private X desktop together with the camera; the files are
// checked with ffprobe and the previews decoded as JPEG.

#include <gtest/gtest.h>
#include <signal.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/recording_session.h"
#include "tests/support/virtual_desktop.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::base64Decode;
using test::ChildProcess;
using test::runProcess;
using test::VirtualDesktop;
using namespace std::chrono_literals;

const std::string kFakeCameraCapture =
    std::string(NORVANE_TEST_PROGRAMS_DIR) + "/norvane-capture-fake-camera";
const std::string kCameraID = "usb-Norvane_Fake_Camera-video-index0";

// Previews come at about 15 a second: some 30 in a 2 s countdown and 60 over the whole run. In a
// sanitizer build the recorder's JPEG encoding is several times slower and the previews thin
// out, as they are meant to on a busy machine; they must still flow from the countdown on.
constexpr size_t kPreviewsInCountdown = test::kSanitizedBuild ? 3 : 10;
constexpr size_t kPreviewsInRecording = test::kSanitizedBuild ? 6 : 20;

// The size of a JPEG, or {0, 0} when it does not decode.
std::pair<int, int> jpegSize(const std::vector<uint8_t>& jpeg) {
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  std::vector<uint8_t> rgb;
  bool ok = tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &sub, &space) == 0;
  if (ok) {
    rgb.resize(static_cast<size_t>(w) * h * 3);
    ok = tjDecompress2(d, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0;
  }
  tjDestroy(d);
  return ok ? std::make_pair(w, h) : std::make_pair(0, 0);
}

Json probeCameraFile(const std::string& path) {
  Json p =
      test::probeCounted(path, "stream=codec_name,width,height,nb_read_frames,start_time,duration");
  return p.empty() ? Json::object() : p["streams"].at(0);
}

class CameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = VirtualDesktop::start();
    ASSERT_TRUE(started.ok()) << started.error().fullDescription();
    desktop_ = std::move(*started);
  }

  std::map<std::string, std::string> env(const std::string& camera) const {
    auto env = test::soundlessEnvironment(desktop_->displayName());
    env["NORVANE_FAKE_CAMERA"] = "dir=" + folder_.path("devices") + ";" + camera;
    return env;
  }
  std::unique_ptr<ChildProcess> capture(const std::string& camera = "size=1280x720") {
    return std::make_unique<ChildProcess>(std::vector<std::string>{kFakeCameraCapture},
                                          env(camera));
  }
  std::string path(const std::string& name) const { return folder_.path(name); }
  std::string display() { return test::firstScreenSource(kFakeCameraCapture, env("")); }
  Json startCommand(const std::string& camera = kCameraID) {
    return Json{{"command", "start"},
                {"source", display()},
                {"video", path("s.mp4")},
                {"camera", camera},
                {"cameraPath", path("c.mp4")}};
  }
  static std::vector<Json> events(const std::vector<std::string>& lines, const std::string& name) {
    std::vector<Json> out;
    for (const auto& line : lines) {
      Json e = Json::parse(line);
      if (e["event"] == name) out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<VirtualDesktop> desktop_;
  test::TestFolder folder_{"camera_test"};
};

TEST_F(CameraTest, TheListingShowsTheCamera) {
  auto r = runProcess({kFakeCameraCapture, "--list"}, "", env(""));
  ASSERT_EQ(r.exitStatus, 0);
  Json listing = Json::parse(r.out);
  ASSERT_EQ(listing["cameras"].size(), 1u);
  EXPECT_EQ(listing["cameras"][0]["id"], kCameraID);
  EXPECT_EQ(listing["cameras"][0]["name"], "Norvane Fake Camera");
}

TEST_F(CameraTest, RecordsTheCameraBesideTheScreenOnOneTimeLineWithPreviews) {
  auto cap = capture();
  Json start = startCommand();
  start["countdown"] = 2;
  cap->write(start.dump() + "\n");
  ASSERT_TRUE(cap->waitForLine("\"started\"", 30s)) << Json(cap->linesRead()).dump();
  std::this_thread::sleep_for(2s);
  cap->write("{\"command\":\"stop\"}\n");
  ASSERT_TRUE(cap->waitForLine("\"finished\"", 30s));
  const auto lines = cap->linesRead();
  EXPECT_EQ(cap->finish().exitStatus, 0);

  // Previews flow from the moment the camera runs: during the countdown too.
  size_t beforeStarted = 0;
  for (const auto& line : lines) {
    if (line.find("\"started\"") != std::string::npos) break;
    beforeStarted += line.find("\"camera-preview\"") != std::string::npos;
  }
  EXPECT_GE(beforeStarted, kPreviewsInCountdown);
  auto previews = events(lines, "camera-preview");
  ASSERT_GE(previews.size(), kPreviewsInRecording);
  for (size_t i = 0; i < previews.size(); i += 7) {
    EXPECT_EQ(jpegSize(base64Decode(previews[i]["jpeg"])), std::make_pair(960, 540));
  }

  const Json finished = events(lines, "finished").at(0);
  EXPECT_EQ(finished["camera"], path("c.mp4"));
  EXPECT_EQ(finished["cameraOffset"], 0);
  const Json screen = probeCameraFile(path("s.mp4"));
  const Json camera = probeCameraFile(path("c.mp4"));
  EXPECT_EQ(camera["codec_name"], "h264");
  EXPECT_EQ(camera["width"], 1280);
  EXPECT_EQ(camera["height"], 720);
  EXPECT_EQ(std::stod(camera["start_time"].get<std::string>()), 0.0);
  EXPECT_NEAR(std::stod(camera["duration"].get<std::string>()),
              std::stod(screen["duration"].get<std::string>()), 0.001);
  EXPECT_NEAR(std::stod(camera["duration"].get<std::string>()), finished["duration"].get<double>(),
              0.001);
  EXPECT_EQ(std::stoi(camera["nb_read_frames"].get<std::string>()), finished["cameraFrames"]);
  // The camera's own cadence, not the screen's: a still screen sends a picture now and then, the
  // camera up to 30 a second (fewer on a busy machine or under a sanitizer).
  EXPECT_GT(finished["cameraFrames"].get<int>(), finished["frames"].get<int>());
  EXPECT_GT(finished["cameraFrames"].get<double>(), finished["duration"].get<double>() * 2);
}

TEST_F(CameraTest, TheLogSaysTheNegotiatedFormatAndProgressCountsTheCameraFile) {
  auto e = env("size=1280x720");
  e["NORVANE_LOG"] = "info";
  ChildProcess cap({kFakeCameraCapture}, e);
  Json start = startCommand();
  start["progress"] = 0.3;
  cap.write(start.dump() + "\n");
  ASSERT_TRUE(cap.waitForLine("\"started\"", 30s));
  std::this_thread::sleep_for(1500ms);
  cap.write("{\"command\":\"stop\"}\n");
  ASSERT_TRUE(cap.waitForLine("\"finished\"", 30s));
  const auto lines = cap.linesRead();
  const test::ProcessResult r = cap.finish();
  EXPECT_EQ(r.exitStatus, 0);
  // What the camera was asked for and what it set, and how its file is written.
  EXPECT_NE(r.err.find(" info camera: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" 1280x720 (asked "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" info writer: " + path("c.mp4") + ": x264 preset "), std::string::npos)
      << r.err;
  const auto progress = events(lines, "progress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_GT(progress.back()["cameraFrames"].get<int64_t>(), 0) << progress.back();
  EXPECT_GT(progress.back()["bytes"]["camera"].get<int64_t>(), 0) << progress.back();
  EXPECT_LE(progress.back()["cameraFrames"].get<int64_t>(),
            events(lines, "finished").at(0)["cameraFrames"].get<int64_t>());
}

TEST_F(CameraTest, AnUnpluggedCameraLeavesARecordingThatFinishesNormally) {
  auto cap = capture();
  cap->write(startCommand().dump() + "\n");
  ASSERT_TRUE(cap->waitForLine("\"started\"", 30s));
  std::this_thread::sleep_for(1s);
  cap->kill(SIGUSR1);  // the test build unplugs its camera on this signal
  std::this_thread::sleep_for(1500ms);
  cap->write("{\"command\":\"stop\"}\n");
  ASSERT_TRUE(cap->waitForLine("\"finished\"", 30s));
  const auto lines = cap->linesRead();
  EXPECT_EQ(cap->finish().exitStatus, 0);
  const Json finished = events(lines, "finished").at(0);
  // Frames stopped at the unplug, a second into a recording of two and a half seconds.
  EXPECT_GE(finished["duration"].get<double>(), 2.5);
  EXPECT_LT(finished["cameraFrames"].get<int>(), 45);
  // The camera file keeps its last picture to the end of the recording.
  const Json camera = probeCameraFile(path("c.mp4"));
  EXPECT_NEAR(std::stod(camera["duration"].get<std::string>()), finished["duration"].get<double>(),
              0.001);
}

TEST_F(CameraTest, SetUpFailuresAreErrorsWithTheirCodesAndLeaveNoFile) {
  struct Case {
    std::string camera;  // the fake's settings
    std::string id;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"fail=open", kCameraID, 3,
       "The camera cannot be opened: this user may not use the video devices. Add the user to the "
       "video group (or give read and write access to /dev/video*), then log in again."},
      {"", "usb-Someone_Else-video-index0", 4, "The selected camera is disconnected."},
      {"", "", 4, "The selected camera is disconnected."},
      {"fail=format", kCameraID, 5, "The operation couldn\u2019t be completed. (Capture error 5.)"},
      {"fail=buffers", kCameraID, 6,
       "The operation couldn\u2019t be completed. (Capture error 6.)"},
      {"fail=stream", kCameraID, 6, "The operation couldn\u2019t be completed. (Capture error 6.)"},
  };
  for (const Case& c : cases) {
    auto r = runProcess({kFakeCameraCapture}, startCommand(c.id).dump() + "\n", env(c.camera));
    EXPECT_EQ(r.exitStatus, 1) << c.camera;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.camera << ": " << r.out;
    Json error = Json::parse(r.out);
    EXPECT_EQ(error["event"], "error");
    EXPECT_EQ(error["message"], c.message) << c.camera;
    EXPECT_NE(error["diagnostic"].get<std::string>().find("Domain=Capture Code=" +
                                                          std::to_string(c.code)),
              std::string::npos)
        << error;
    EXPECT_FALSE(fs::exists(path("s.mp4")));
    EXPECT_FALSE(fs::exists(path("c.mp4")));
  }
}

}  // namespace
}  // namespace norvane
