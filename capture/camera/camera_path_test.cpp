// The camera in a recording, on fake services: set-up and its errors, the camera file on the
// recording's time line, and its previews.

#include <turbojpeg.h>

#include "tests/support/capture_test_fixture.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

class CameraPathTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    devices_.cameras = {CaptureDevice{"usb-Test_Cam-video-index0", "Test Cam"}};
    cameras_.cameras = {"usb-Test_Cam-video-index0"};
  }
  std::string cameraPath() const { return (dir_ / "camera.mp4").string(); }
  Status startWithCamera(const std::string& id = "usb-Test_Cam-video-index0") {
    return start(",\"camera\":\"" + id + "\",\"cameraPath\":\"" + cameraPath() + "\"");
  }
  void camera(int64_t ptsNs, int width = 1920, int height = 1080) {
    cameras_.lastSession()->deliver(makeImage(width, height), MediaTime::fromNanoseconds(ptsNs));
    capture_->queue().sync([] {});
  }
  std::vector<MediaTime> cameraTimes() {
    std::vector<MediaTime> times;
    if (auto record = writers_.record(cameraPath())) {
      std::lock_guard lock(record->mutex);
      for (auto& [image, pts] : record->images) times.push_back(pts);
    }
    return times;
  }
};

TEST_F(CameraPathTest, TheCameraFileStartsWithThePictureCurrentAtTheOriginThenKeepsItsOwnTimes) {
  ASSERT_TRUE(startWithCamera().ok());
  ASSERT_TRUE(cameras_.lastSession()->running());

  camera(950'000'000);  // before the origin: only kept as the latest picture
  EXPECT_TRUE(cameraTimes().empty());
  deliver(StreamOutputType::kScreen, frame(1 * kSecond));
  ASSERT_TRUE(origin());
  EXPECT_EQ(eventsNamed("started").size(), 1u);
  // The picture of 0.95 s is written once, at the origin.
  EXPECT_EQ(cameraTimes(), (std::vector<MediaTime>{MediaTime::fromNanoseconds(kSecond)}));

  camera(1 * kSecond);               // not later than the origin: not written again
  camera(1 * kSecond + 33'000'000);  // its own time, not the screen's
  camera(1 * kSecond + 20'000'000);  // earlier than the last written: skipped, not counted
  camera(1 * kSecond + 70'000'000);
  EXPECT_EQ(cameraTimes(), (std::vector<MediaTime>{MediaTime::fromNanoseconds(kSecond),
                                                   MediaTime::fromNanoseconds(1'033'000'000),
                                                   MediaTime::fromNanoseconds(1'070'000'000)}));

  now_ = 2 * kSecond;
  runBlocking(capture_->stop());
  ASSERT_TRUE(fatals().empty());
  EXPECT_EQ(cameras_.lastSession()->stopCalls(), 1);
  auto finished = eventsNamed("finished").at(0);
  EXPECT_EQ(finished["camera"], cameraPath());
  // Three pictures and the last one repeated into the last frame period.
  EXPECT_EQ(finished["cameraFrames"], 4);
  EXPECT_EQ(finished["cameraDroppedFrames"], 0);
  auto record = writers_.record(cameraPath());
  EXPECT_EQ(record->sessionStart, MediaTime::fromNanoseconds(kSecond));
  EXPECT_EQ(record->sessionEnd, writers_.record(videoPath())->sessionEnd);
  ASSERT_TRUE(record->video);
  EXPECT_EQ(record->video->width, 1920);
  EXPECT_EQ(record->video->height, 1080);
}

TEST_F(CameraPathTest, AStillScreenWhosePictureCameBeforeTheCameraStartsWithTheCamera) {
  ASSERT_TRUE(startWithCamera().ok());
  // The screen's only complete picture comes first; after it, a still screen sends idle ones.
  deliver(StreamOutputType::kScreen, frame(kSecond));
  deliver(StreamOutputType::kScreen, frame(kSecond + 500'000'000, FrameStatus::kIdle));
  EXPECT_TRUE(eventsNamed("started").empty());
  camera(kSecond + 600'000'000);
  ASSERT_EQ(eventsNamed("started").size(), 1u);
  // Both files begin at the camera's first picture.
  EXPECT_EQ(*origin(), MediaTime::fromNanoseconds(kSecond + 600'000'000));
  EXPECT_EQ(cameraTimes(), (std::vector<MediaTime>{*origin()}));
  EXPECT_EQ(writers_.record(videoPath())->images.size(), 1u);
  camera(kSecond + 633'000'000);
  EXPECT_EQ(cameraTimes().size(), 2u);
  EXPECT_TRUE(fatals().empty());
}

TEST_F(CameraPathTest, ACameraThatStopsDeliveringLeavesItsLastPictureToTheEnd) {
  ASSERT_TRUE(startWithCamera().ok());
  camera(kSecond, 640, 480);
  deliver(StreamOutputType::kScreen, frame(kSecond));
  camera(kSecond + 100'000'000, 640, 480);
  // Unplugged: nothing more comes; the screen goes on.
  deliver(StreamOutputType::kScreen, frame(2 * kSecond));
  now_ = 3 * kSecond;
  runBlocking(capture_->stop());
  ASSERT_TRUE(fatals().empty());
  auto times = cameraTimes();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times.back(), writers_.record(cameraPath())->sessionEnd - MediaTime::make(1, 30));
  // The file takes the size of the picture that made it.
  EXPECT_EQ(writers_.record(cameraPath())->video->width, 640);
}

TEST_F(CameraPathTest, SetUpErrors) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string camera;
    int64_t code;
    std::string message;
  };
  const std::string generic5 = "The operation couldn\u2019t be completed. (Capture error 5.)";
  const std::string generic6 = "The operation couldn\u2019t be completed. (Capture error 6.)";
  std::vector<Case> cases = {
      {"unknown id", [] {}, "usb-Other", 4, "The selected camera is disconnected."},
      {"empty id", [] {}, "", 4, "The selected camera is disconnected."},
      {"format refused",
       [this] { cameras_.openError = Error(kCameraErrorDomain, kCameraFormatRefused, "no MJPEG"); },
       "usb-Test_Cam-video-index0", 5, generic5},
      {"buffers refused",
       [this] { cameras_.openError = Error(kCameraErrorDomain, kCameraBuffersRefused, "ENOMEM"); },
       "usb-Test_Cam-video-index0", 6, generic6},
      {"busy device: the system's reason",
       [this] { cameras_.openError = posixError("open /dev/video0", EBUSY); },
       "usb-Test_Cam-video-index0", EBUSY,
       posixError("open /dev/video0", EBUSY).localizedDescription()},
  };
  for (const Case& c : cases) {
    cameras_.openError.reset();
    c.arrange();
    Status s = startWithCamera(c.camera);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().code, c.code) << c.what;
    EXPECT_EQ(s.error().localizedDescription(), c.message) << c.what;
    if (c.code == 4) {
      // Which id was looked for, among which.
      const std::string diagnostic = s.error().fullDescription();
      EXPECT_NE(diagnostic.find("No camera has the id \"" + c.camera +
                                "\"; the cameras: " + "usb-Test_Cam-video-index0"),
                std::string::npos)
          << diagnostic;
    }
    makeController();  // the program would have ended here
  }
  // Nothing was created for the failed starts, and none got as far as a stream.
  EXPECT_TRUE(writers_.paths().empty());
  EXPECT_FALSE(screen_.lastStream());
  cameras_.openError.reset();

  // Access refused: no device is looked up.
  const int lookups = devices_.deviceLookups.load();
  devices_.cameraGranted = false;
  Status refused = startWithCamera();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 3);
  EXPECT_EQ(refused.error().localizedDescription(),
            "The camera cannot be opened: this user may not use the video devices. Add the user to "
            "the video group (or give read and write access to /dev/video*), then log in again.");
  EXPECT_EQ(devices_.deviceLookups.load(), lookups);
}

TEST_F(CameraPathTest, AStreamingRefusalIsCode6) {
  struct RefusingService : CameraCaptureService {
    Result<std::shared_ptr<CameraSession>> openSession(const std::string&,
                                                       const CameraSettings&) override {
      auto s = std::make_shared<FakeCameraSession>(1920, 1080);
      s->startError = Error(kCameraErrorDomain, kCameraBuffersRefused, "STREAMON: EIO");
      return std::shared_ptr<CameraSession>(s);
    }
  } refusing;
  makeController(&refusing);
  Status s = startWithCamera();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, 6);
  ASSERT_TRUE(s.error().underlying);
  EXPECT_NE(s.error().fullDescription().find("STREAMON"), std::string::npos);
}

TEST_F(CameraPathTest, ACameraFileThatCannotBeMadeIsFatal) {
  ASSERT_TRUE(startWithCamera().ok());
  // A file appears at the camera path after the start looked: the fake factory refuses it as a
  // real one would.
  ASSERT_TRUE(writers_.createWriter(cameraPath(), FileType::kMPEG4).ok());
  camera(kSecond);
  deliver(StreamOutputType::kScreen, frame(kSecond));
  ASSERT_EQ(waitForFatals(1).size(), 1u);
  // The screen file was made first, and is finished rather than left as it was.
  auto screen = writers_.record(videoPath());
  ASSERT_TRUE(screen);
  std::lock_guard lock(screen->mutex);
  EXPECT_TRUE(screen->finished);
}

TEST_F(CameraPathTest, A1280x720PictureGivesA960x540JpegPreviewBeforeTheRecordingBegins) {
  ASSERT_TRUE(startWithCamera().ok());
  camera(kSecond, 1280, 720);
  auto previews = waitForEvents("camera-preview", 1);
  EXPECT_TRUE(eventsNamed("started").empty());
  ASSERT_EQ(previews.size(), 1u);
  const std::string text = previews[0]["jpeg"];
  // Standard Base64 without line breaks.
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  std::vector<uint8_t> jpeg;
  auto value = [](char ch) -> int {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return static_cast<int>(alphabet.find(ch));
  };
  for (size_t i = 0; i + 3 < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      v <<= 6;
      if (text[i + k] == '=') {
        ++pad;
      } else {
        v |= static_cast<uint32_t>(value(text[i + k]));
      }
    }
    jpeg.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) jpeg.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) jpeg.push_back(static_cast<uint8_t>(v));
  }
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  ASSERT_EQ(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &sub, &space), 0);
  tjDestroy(d);
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 540);
}

TEST_F(CameraPathTest, ARecordingWithoutCameraOpensNone) {
  ASSERT_TRUE(start().ok());
  deliver(StreamOutputType::kScreen, frame(kSecond));
  now_ = 2 * kSecond;
  runBlocking(capture_->stop());
  EXPECT_EQ(cameras_.opens.load(), 0);
  EXPECT_EQ(eventsNamed("finished").at(0)["camera"], "");
}

}  // namespace
}  // namespace norvane
