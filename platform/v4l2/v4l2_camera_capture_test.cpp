/*
 * Runs camera sessions end to end against a fake V4L2 driver, from choosing a mode through
 * streaming and decoding to releasing the device. The fixture builds a temporary device tree and
 * passes the fake in as the system calls, so discovery and capture see the same camera. Pictures
 * go from the fake through the session's capture thread to a serial queue, where a recorder notes
 * them; the tests compare these notes with the fake's own counters and mode. A test makes its
 * camera before it opens a session. Loops that stream several cases drop the session, drain the
 * queue and clear the recorder, in that order, so that no frame leaks into the next case.
 */
#include "platform/v4l2/v4l2_camera_capture.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/core/host_clock.h"
#include "platform/v4l2/fake_v4l2_camera.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Format = FakeV4l2Camera::Format;
using Rgb = std::array<uint8_t, 3>;

// Name of the link that SetUp puts in by-id; discovery reports the link's name as the camera's
// uniqueID.
constexpr const char* kCameraID = "usb-Norvane_Fake_Camera-video-index0";

// Records what a session delivers: sizes, times and the colour of two pixels, not the pictures
// (holding those would starve the session's pool).
class Recorder : public CameraDelegate {
 public:
  struct Frame {
    int width = 0;
    int height = 0;
    MediaTime pts;
    int64_t deliveredNs = 0;
    std::array<uint8_t, 4> centre{};  // B, G, R, A
    // Last pixel of the last row: a picture decoded only in part, or with a wrong row length, can
    // still have the right centre.
    std::array<uint8_t, 4> corner{};
  };

  // Runs on the delegate's queue while the test thread reads the lists, hence the mutex. The
  // pixels are copied out at once, because the picture returns to the pool when its last reference
  // goes. A 320x240 picture is sampled at row 120, byte 640, and at row 239, byte 1276.
  void cameraDidOutputFrame(const ImageRef& image, MediaTime pts) override {
    Frame f{image->width, image->height, pts, hostClockNowNs(), {}, {}};
    std::memcpy(f.centre.data(), image->row(image->height / 2) + (image->width / 2) * 4, 4);
    std::memcpy(f.corner.data(), image->row(image->height - 1) + (image->width - 1) * 4, 4);
    std::lock_guard lock(mutex_);
    frames_.push_back(f);
    if (keepPictures) kept_.push_back(image);
    changed_.notify_all();
  }

  // Waits for a total since the last clear(), not for `count` further frames; a test that wants
  // three more passes the current count plus 3. Frames that came before the call count too, so a
  // fast camera cannot be missed.
  bool waitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  // Returns a copy, so a test can walk through it while deliveries go on.
  std::vector<Frame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Dropping kept_ also gives up the recorder's references to the pictures, which lets the
  // session's pool use them again.
  void clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
    kept_.clear();
  }

  // Holds on to every picture, as a slow consumer would (set before the session starts).
  bool keepPictures = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::vector<ImageRef> kept_;
};

// Waits until `condition` holds, up to `timeout`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once, and once more after the
  // last sleep before the wait is given up.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The two arrays run in opposite colour order, so bgra[0] is compared with rgb[2]. The bytes are
// promoted to int before the subtraction: 10 - 250 gives -240 and does not wrap. Alpha gets no
// tolerance, since a decoded picture must be fully opaque.
bool near(const std::array<uint8_t, 4>& bgra, const Rgb& rgb, int tolerance) {
  return std::abs(bgra[0] - rgb[2]) <= tolerance && std::abs(bgra[1] - rgb[1]) <= tolerance &&
         std::abs(bgra[2] - rgb[0]) <= tolerance && bgra[3] == 255;
}

std::string describe(const std::array<uint8_t, 4>& bgra) {
  return "BGRA(" + std::to_string(bgra[0]) + ", " + std::to_string(bgra[1]) + ", " +
         std::to_string(bgra[2]) + ", " + std::to_string(bgra[3]) + ")";
}

// Fills a tightly packed BGRA picture, so the row length handed to the encoder is width * 4.
std::vector<uint8_t> solidJpeg(int width, int height, const Rgb& rgb) {
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = rgb[2];
    bgra[i + 1] = rgb[1];
    bgra[i + 2] = rgb[0];
    bgra[i + 3] = 255;
  }
  return FakeV4l2Camera::encodeJpeg(bgra.data(), width, height, width * 4);
}

// A V4L2 format code holds its first letter in the lowest byte: 0x56595559 reads 59 55 59 56 from
// the bottom up, which is "YUYV".
std::string fourccName(uint32_t f) {
  return {static_cast<char>(f & 0xFF), static_cast<char>((f >> 8) & 0xFF),
          static_cast<char>((f >> 16) & 0xFF), static_cast<char>((f >> 24) & 0xFF)};
}

// The timeval precision of a buffer's timestamp.
int64_t toMicroseconds(int64_t ns) {
  // The result is still in nanoseconds, only cut to whole microseconds: 1234567 becomes 1234000.
  return ns / 1000 * 1000;
}

// Gives each test its own device tree, queue and recorder. The session gets a bare pointer to the
// recorder, so it must be gone, and the queue drained, before the recorder is destroyed.
class V4l2CameraCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // string literal.
    char templ[] = "/tmp/norvane-v4l2-capture-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root = templ;
    fs::create_directories(root / "dev");
    fs::create_directories(root / "by-id");
    // An empty ordinary file will do as the node, because the calls on the device are answered by
    // the fake.
    std::ofstream(root / "dev" / "video0").flush();
    // A relative target is resolved from the link's own directory, so this leads from by-id to
    // dev/video0 under the same root.
    fs::create_symlink("../dev/video0", root / "by-id" / kCameraID);
  }
  void TearDown() override {
    session.reset();
    // Waits out any delivery still on the queue, which would otherwise use the recorder while the
    // fixture is being torn down.
    queue.sync([] {});
    fs::remove_all(root);
  }

  // Has to come before options() and open(): while `camera` is null, the service would be given no
  // fake and would use the real system calls.
  FakeV4l2Camera& makeCamera(FakeV4l2Camera::Options options = {}) {
    camera = std::make_shared<FakeV4l2Camera>(std::move(options));
    return *camera;
  }
  V4l2CameraDiscovery::Options options() const {
    return {(root / "dev").string(), (root / "by-id").string(), camera};
  }
  Result<std::shared_ptr<CameraSession>> open(const CameraSettings& settings = {},
                                              const std::string& id = kCameraID) {
    // The service is a temporary that dies when this returns, so a session has to work without the
    // service that opened it.
    return V4l2CameraCaptureService(options()).openSession(id, settings);
  }
  // Opens and starts a session on the camera, delivering to `recorder`.
  void start(const CameraSettings& settings = {}) {
    // A failed ASSERT leaves only this function, not the test that called it. The tests therefore
    // follow start() with a fatal wait before they touch `session`.
    auto opened = open(settings);
    ASSERT_TRUE(opened.ok()) << opened.error().fullDescription();
    session = *opened;
    Status started = session->startRunning(queue, &recorder);
    ASSERT_TRUE(started.ok()) << started.error().fullDescription();
  }
  // Compares the fake's view of the device, so a descriptor or mapping the session forgot shows up
  // even when the session reports no error.
  void expectAllReleased() {
    const FakeV4l2Camera::Counters c = camera->counters();
    EXPECT_EQ(c.openFds, 0);
    EXPECT_EQ(c.mappedBuffers, 0);
    EXPECT_FALSE(c.streaming);
  }

  fs::path root;
  std::shared_ptr<FakeV4l2Camera> camera;
  SerialQueue queue{"camera-test"};
  Recorder recorder;
  std::shared_ptr<CameraSession> session;
};

TEST_F(V4l2CameraCaptureTest, DiscoveryListsTheFakeCamera) {
  makeCamera();
  const std::vector<V4l2Camera> cameras = V4l2CameraDiscovery(options()).cameras();
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0].uniqueID, kCameraID);
  EXPECT_EQ(cameras[0].localizedName, "Norvane Fake Camera");
  // Discovery has to open the node to query it and must close it again before it returns.
  EXPECT_EQ(camera->counters().openFds, 0);
}

TEST_F(V4l2CameraCaptureTest, ChoosesTheNearestSizeThenMjpegThenTheHighestRate) {
  // The fields are minimum, maximum and step, for width and then height. Widths run 160, 176, 192
  // and so on, so a request for 1000 falls exactly between 992 and 1008 and the case below expects
  // the larger. A height of 600 is 120 + 60 * 8 and is met exactly.
  const v4l2_frmsize_stepwise steps{160, 3840, 16, 120, 2160, 8};
  const v4l2_frmsize_stepwise anySize{16, 4096, 1, 16, 4096, 1};
  // The settings are width, height and the limit on the frame rate; the remaining fields are the
  // mode expected from them.
  struct Case {
    const char* name;
    std::vector<Format> formats;
    CameraSettings settings;
    uint32_t pixelFormat;
    int width, height;
    double rate;
  };
  // A format lists its discrete sizes, a stepwise range, its rates and whether the rates are
  // continuous; a format without rates is expected to run at 30. In the tie, the areas are 921600
  // and 2073600, and 1560x960 is 1497600, which is 576000 from both. A limit of 30 against rates
  // of 120 and 60 gives 60, since nothing fits and the lowest is taken.
  const Case cases[] = {
      {"the default camera: 1080p MJPEG over YUYV",
       FakeV4l2Camera::Options{}.formats,
       {},
       V4L2_PIX_FMT_MJPEG,
       1920,
       1080,
       30},
      {"MJPEG preferred at the same size",
       {{V4L2_PIX_FMT_YUYV, {{640, 480}, {1920, 1080}}, {}, {30, 5}},
        {V4L2_PIX_FMT_MJPEG, {{1920, 1080}}, {}, {30}}},
       {},
       V4L2_PIX_FMT_MJPEG,
       1920,
       1080,
       30},
      {"only YUYV 640x480",
       {{V4L2_PIX_FMT_YUYV, {{640, 480}}}},
       {},
       V4L2_PIX_FMT_YUYV,
       640,
       480,
       30},
      {"the exact size when offered",
       {{V4L2_PIX_FMT_MJPEG, {{640, 480}, {1280, 720}, {1920, 1080}}}},
       {1280, 720, 60},
       V4L2_PIX_FMT_MJPEG,
       1280,
       720,
       30},
      {"the nearest area",
       {{V4L2_PIX_FMT_MJPEG, {{640, 480}, {1280, 720}}}},
       {},
       V4L2_PIX_FMT_MJPEG,
       1280,
       720,
       30},
      {"a tie in area goes to the larger",  // 1560x960 lies halfway between the two areas
       {{V4L2_PIX_FMT_MJPEG, {{1280, 720}, {1920, 1080}}}},
       {1560, 960, 60},
       V4L2_PIX_FMT_MJPEG,
       1920,
       1080,
       30},
      {"the highest rate up to 60",
       {{V4L2_PIX_FMT_MJPEG, {{1280, 720}}, {}, {15, 30, 60, 120}}},
       {},
       V4L2_PIX_FMT_MJPEG,
       1280,
       720,
       60},
      {"the highest rate up to 30",
       {{V4L2_PIX_FMT_MJPEG, {{1280, 720}}, {}, {15, 30, 60, 120}}},
       {1920, 1080, 30},
       V4L2_PIX_FMT_MJPEG,
       1280,
       720,
       30},
      {"every rate too high: the lowest",
       {{V4L2_PIX_FMT_MJPEG, {{1280, 720}}, {}, {120, 60}}},
       {1920, 1080, 30},
       V4L2_PIX_FMT_MJPEG,
       1280,
       720,
       60},
      {"stepwise sizes and continuous rates",
       {{V4L2_PIX_FMT_YUYV, {}, steps, {1, 60}, true}},
       {1000, 600, 50},
       V4L2_PIX_FMT_YUYV,
       1008,
       600,
       50},
      {"continuous sizes",
       {{V4L2_PIX_FMT_NV12, {}, anySize, {30}}},
       {1280, 720, 60},
       V4L2_PIX_FMT_NV12,
       1280,
       720,
       30},
      {"JPEG counts as MJPEG",
       {{V4L2_PIX_FMT_YUYV, {{1920, 1080}}, {}, {5}}, {V4L2_PIX_FMT_JPEG, {{1920, 1080}}}},
       {},
       V4L2_PIX_FMT_JPEG,
       1920,
       1080,
       30},
      {"formats that cannot be decoded are passed over",
       {{V4L2_PIX_FMT_H264, {{1920, 1080}}}, {V4L2_PIX_FMT_YUYV, {{640, 480}}}},
       {},
       V4L2_PIX_FMT_YUYV,
       640,
       480,
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeV4l2Camera::Options o;
    o.formats = c.formats;
    makeCamera(o);
    auto opened = open(c.settings);
    ASSERT_TRUE(opened.ok()) << opened.error().fullDescription();
    EXPECT_EQ((*opened)->width(), c.width);
    EXPECT_EQ((*opened)->height(), c.height);
    EXPECT_DOUBLE_EQ((*opened)->frameRate(), c.rate);
    // The session's answers alone could be what it asked for; the fake's mode shows what was
    // really set on the device.
    const FakeV4l2Camera::Mode mode = camera->mode();
    EXPECT_EQ(mode.pixelFormat, c.pixelFormat);
    EXPECT_EQ(mode.width, c.width);
    EXPECT_EQ(mode.height, c.height);
    EXPECT_DOUBLE_EQ(mode.frameRate, c.rate);
  }
}

TEST_F(V4l2CameraCaptureTest, DecodesEachFormatToBgraPictures) {
  struct Case {
    uint32_t pixelFormat;
    int width, height;
    Rgb colour;
    // Greatest difference per channel. Conversion to YUV and back rounds, and JPEG loses a little
    // more, so an exact match cannot be expected.
    int tolerance;
  };
  const Case cases[] = {
      {V4L2_PIX_FMT_MJPEG, 1920, 1080, {200, 60, 30}, 4},
      {V4L2_PIX_FMT_YUYV, 640, 480, {30, 160, 220}, 3},
      {V4L2_PIX_FMT_NV12, 320, 240, {90, 200, 120}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fourccName(c.pixelFormat));
    FakeV4l2Camera::Options o;
    o.formats = {{c.pixelFormat, {{c.width, c.height}}}};
    o.solidColour = c.colour;
    makeCamera(o);
    start({c.width, c.height, 30});
    ASSERT_TRUE(recorder.waitFor(2));
    session->stopRunning();
    // The session is stopped before the frames are read, and every recorded picture is checked,
    // not only the last.
    for (const Recorder::Frame& f : recorder.frames()) {
      EXPECT_EQ(f.width, c.width);
      EXPECT_EQ(f.height, c.height);
      EXPECT_TRUE(near(f.centre, c.colour, c.tolerance)) << describe(f.centre);
      EXPECT_TRUE(near(f.corner, c.colour, c.tolerance)) << describe(f.corner);
    }
    session.reset();
    queue.sync([] {});
    recorder.clear();
  }
}

TEST_F(V4l2CameraCaptureTest, PlaysAnMjpegFileInALoopAndSkipsCorruptFrames) {
  const Rgb colours[] = {{250, 10, 10}, {10, 250, 10}, {10, 10, 250}};
  std::vector<uint8_t> bytes = {0x00, 0x42};  // junk before the first picture
  for (const Rgb& c : colours) {
    // The bytes go in right after the two-byte start marker. FF FE opens a comment whose length,
    // 00 06, covers itself and the four marker bytes that follow, so a reader that respects
    // segment lengths steps over them.
    std::vector<uint8_t> jpeg = solidJpeg(320, 240, c);
    // A comment holding SOI and EOI bytes must not end the picture early.
    jpeg.insert(jpeg.begin() + 2, {0xFF, 0xFE, 0x00, 0x06, 0xFF, 0xD8, 0xFF, 0xD9});
    bytes.insert(bytes.end(), jpeg.begin(), jpeg.end());
  }
  const fs::path file = root / "clip.mjpeg";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));

  FakeV4l2Camera::Options o;
  o.formats = {{V4L2_PIX_FMT_MJPEG, {{320, 240}}, {}, {60}}};
  o.mjpegFile = file.string();
  o.corruptJpegEvery = 4;  // every fourth frame has no picture in it
  makeCamera(o);
  // Three means that the leading junk was skipped and that the markers inside the comments split
  // no picture.
  EXPECT_EQ(camera->fileFrameCount(), 3u);
  start({320, 240, 60});
  // Nine pictures are three times the clip's length, which gives every colour the chance to appear
  // even though corrupt frames are left out.
  ASSERT_TRUE(recorder.waitFor(9));
  session->stopRunning();

  std::set<int> seen;
  for (const Recorder::Frame& f : recorder.frames()) {
    // Stays -1 when no colour fits, which fails the check below. The clip's colours differ by 240
    // in two channels, so with a tolerance of 6 at most one can match.
    int match = -1;
    for (int i = 0; i < 3; ++i) {
      if (near(f.centre, colours[i], 6)) match = i;
    }
    EXPECT_GE(match, 0) << describe(f.centre);
    seen.insert(match);
  }
  EXPECT_EQ(seen.size(), 3u);
  const FakeV4l2Camera::Counters c = camera->counters();
  // An upper bound only, since good frames may be dropped as well. The extra 1 makes up for the
  // integer division: for 5 frames, 15 / 4 gives 3 although 4 of them may be intact.
  EXPECT_LE(recorder.count(), static_cast<size_t>(c.framesProduced * 3 / 4 + 1));
}

TEST_F(V4l2CameraCaptureTest, AClipItCannotPlayIsSaidAndTheCameraMakesItsOwnPictures) {
  const Rgb clipColour = {250, 10, 10}, ownColour = {10, 10, 250};
  // The stream is a temporary, closed at the end of its statement, so the file is complete before
  // its path is handed on.
  const auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(root / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return (root / name).string();
  };
  fs::create_directories(root / "folder");
  struct Case {
    const char* name;
    std::string path;
    int64_t code;  // 0: played
  };
  // The two bad clips fail at different stages. The garbage has a start marker but no end marker,
  // so no picture is found; the other has both with nothing between them, so a picture is found
  // but has no header to read a size from.
  const Case cases[] = {
      {"a clip of one picture", write("one.mjpeg", solidJpeg(320, 240, clipColour)), 0},
      {"a missing file", (root / "missing.mjpeg").string(), FakeV4l2Camera::kFileUnreadable},
      {"a directory", (root / "folder").string(), FakeV4l2Camera::kFileUnreadable},
      {"only garbage", write("garbage.mjpeg", {0x00, 0xFF, 0xD8, 0x12, 0x34}),
       FakeV4l2Camera::kFileWithoutPicture},
      {"a JPEG without a header", write("empty.mjpeg", {0xFF, 0xD8, 0xFF, 0xD9}),
       FakeV4l2Camera::kFileWithoutHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeV4l2Camera::Options o;
    o.formats = {{V4L2_PIX_FMT_MJPEG, {{320, 240}}}};
    o.mjpegFile = c.path;
    o.solidColour = ownColour;
    makeCamera(o);
    const bool played = c.code == 0;
    const std::optional<Error> error = camera->fileError();
    ASSERT_EQ(error.has_value(), !played);
    if (error) {
      EXPECT_EQ(error->domain, FakeV4l2Camera::kFileErrorDomain);
      EXPECT_EQ(error->code, c.code);
      // The message must name the path, so that whoever set the clip can tell which file was
      // meant.
      EXPECT_NE(error->fullDescription().find(c.path), std::string::npos)
          << error->fullDescription();
    }
    EXPECT_EQ(camera->fileFrameCount(), played ? 1u : 0u);
    start({320, 240, 30});
    ASSERT_TRUE(recorder.waitFor(1));
    session->stopRunning();
    const Recorder::Frame f = recorder.frames().front();
    // The clip's red and the camera's own blue are far apart, so the colour alone tells which
    // source was used.
    EXPECT_TRUE(near(f.centre, played ? clipColour : ownColour, 6)) << describe(f.centre);
    session.reset();
    queue.sync([] {});
    recorder.clear();
  }
}

TEST_F(V4l2CameraCaptureTest, StampsPicturesWithTheDriverTimeOnlyWhenItIsMonotonic) {
  for (const bool monotonic : {true, false}) {
    SCOPED_TRACE(monotonic ? "monotonic driver time" : "no clock flag");
    FakeV4l2Camera::Options o;
    o.formats = {{V4L2_PIX_FMT_YUYV, {{320, 240}}}};
    o.monotonicTimestamps = monotonic;
    makeCamera(o);
    start({320, 240, 30});
    ASSERT_TRUE(recorder.waitFor(1));
    camera->setStalled(true);
    // Every frame made so far is through the session and the queue.
    ASSERT_TRUE(eventually([&] {
      const auto c = camera->counters();
      // All four buffers are queued before the first frame, so the two counts differ by 4 exactly
      // when the session holds none. With 10 frames made, that is 10 dequeued and 14 queued.
      return c.buffersDequeued == c.framesProduced && c.buffersQueued == c.buffersDequeued + 4;
    }));
    // The counters cover the buffers, not the picture's way to the queue. The pause gives the
    // capture thread time to hand it over, and the sync then waits until it is delivered.
    std::this_thread::sleep_for(20ms);
    queue.sync([] {});
    const int64_t due = camera->counters().lastFrameDueNs;
    const Recorder::Frame last = recorder.frames().back();
    if (monotonic) {
      // The driver time travels in a timeval, so the due time is cut to microseconds before the
      // two are compared.
      EXPECT_EQ(last.pts.nanoseconds(), toMicroseconds(due));
    } else {
      // Taken from the host clock when the buffer came back: after the frame was due, before it
      // reached the delegate.
      EXPECT_GE(last.pts.nanoseconds(), due);
      EXPECT_LE(last.pts.nanoseconds(), last.deliveredNs);
    }
    session.reset();
    queue.sync([] {});
    recorder.clear();
  }
}

TEST_F(V4l2CameraCaptureTest, LatePicturesAreReplacedByTheNewestWhileTheQueueIsBusy) {
  FakeV4l2Camera::Options o;
  o.formats = {{V4L2_PIX_FMT_YUYV, {{320, 240}}, {}, {60}}};
  makeCamera(o);
  // If an ASSERT below ends the test early, destroying the promise also wakes the blocked task, so
  // the sync in TearDown does not hang.
  std::promise<void> release;
  // Blocks the serial queue until release is set, so no delivery can run. share() gives a copyable
  // future, which lets the lambda be copied too.
  queue.async([gate = release.get_future().share()] { gate.wait(); });
  start({320, 240, 60});
  // Eight frames are twice the number of buffers, so the session must be returning buffers
  // although nothing is being delivered.
  ASSERT_TRUE(eventually([&] { return camera->counters().framesProduced >= 8; }));
  camera->setStalled(true);
  ASSERT_TRUE(eventually([&] {
    const auto c = camera->counters();
    return c.buffersDequeued == c.framesProduced && c.buffersQueued == c.buffersDequeued + 4;
  }));
  std::this_thread::sleep_for(20ms);
  const int64_t newest = camera->counters().lastFrameDueNs;
  EXPECT_EQ(recorder.count(), 0u);

  release.set_value();
  queue.sync([] {});
  const std::vector<Recorder::Frame> frames = recorder.frames();
  // A single frame, and the newest, shows that a waiting picture is replaced and that pictures do
  // not pile up behind a slow delegate.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].pts.nanoseconds(), toMicroseconds(newest));

  // And it goes on from there.
  camera->setStalled(false);
  // Counts the frame already recorded, so two new ones are enough.
  EXPECT_TRUE(recorder.waitFor(3));
}

TEST_F(V4l2CameraCaptureTest, FramesAreSkippedWhileEveryPooledPictureIsHeld) {
  FakeV4l2Camera::Options o;
  o.formats = {{V4L2_PIX_FMT_YUYV, {{160, 120}}, {}, {120}}};
  makeCamera(o);
  recorder.keepPictures = true;
  start({160, 120, 120});
  ASSERT_TRUE(recorder.waitFor(4));
  // With only four buffers, twelve dequeues need buffers to be given back, so the session goes on
  // serving the driver even when it has no picture to decode into.
  ASSERT_TRUE(eventually([&] { return camera->counters().buffersDequeued >= 12; }));
  queue.sync([] {});
  EXPECT_EQ(recorder.count(), 4u);  // the session's pool holds four pictures
  recorder.clear();                 // they go back to the pool
  // The count starts again from zero after clear(), so these two are new deliveries made with the
  // returned pictures.
  EXPECT_TRUE(recorder.waitFor(2));
}

TEST_F(V4l2CameraCaptureTest, FailuresReportTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(FakeV4l2Camera::Options&)> configure;
    std::string id;
    bool atStart;  // fails in startRunning rather than openSession
    std::string domain;
    int64_t code;
    int underlyingErrno;  // 0: no underlying error
  };
  const std::string posix = "NSPOSIXErrorDomain";
  // A failed open comes back as the bare POSIX error. Later failures carry a camera code, with the
  // errno underneath when a call failed; when the driver answers without an error but with
  // something unusable, such as zero buffers or H.264, there is no errno to carry. Refused
  // streaming is the one failure that shows only in startRunning.
  const Case cases[] = {
      {"unknown identifier", [](auto&) {}, "usb-Someone_Else-video-index0", false,
       kCameraErrorDomain, kCameraNotFound, 0},
      {"open refused", [](auto& o) { o.openErrno = EACCES; }, kCameraID, false, posix, EACCES, 0},
      {"open busy", [](auto& o) { o.openErrno = EBUSY; }, kCameraID, false, posix, EBUSY, 0},
      {"no usable format",
       [](auto& o) {
         o.formats = {{V4L2_PIX_FMT_H264, {{1920, 1080}}}};
       },
       kCameraID, false, kCameraErrorDomain, kCameraFormatRefused, 0},
      {"format refused", [](auto& o) { o.setFormatErrno = EINVAL; }, kCameraID, false,
       kCameraErrorDomain, kCameraFormatRefused, EINVAL},
      {"format answered that cannot be used",
       [](auto& o) { o.answeredPixelFormat = V4L2_PIX_FMT_H264; }, kCameraID, false,
       kCameraErrorDomain, kCameraFormatRefused, 0},
      {"buffers refused", [](auto& o) { o.requestBuffersErrno = ENOMEM; }, kCameraID, false,
       kCameraErrorDomain, kCameraBuffersRefused, ENOMEM},
      {"no buffers granted", [](auto& o) { o.grantedBuffers = 0; }, kCameraID, false,
       kCameraErrorDomain, kCameraBuffersRefused, 0},
      {"mapping refused", [](auto& o) { o.mmapErrno = ENOMEM; }, kCameraID, false,
       kCameraErrorDomain, kCameraBuffersRefused, ENOMEM},
      {"streaming refused", [](auto& o) { o.streamOnErrno = EIO; }, kCameraID, true,
       kCameraErrorDomain, kCameraBuffersRefused, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeV4l2Camera::Options o;
    c.configure(o);
    makeCamera(o);
    auto opened = open({}, c.id);
    std::optional<Error> error;
    if (!opened.ok()) {
      error = opened.error();
    } else {
      Status started = (*opened)->startRunning(queue, &recorder);
      if (!started.ok()) error = started.error();
      // Checked while `opened` still owns the session, so the failed start itself must have closed
      // the device, not the destructor.
      EXPECT_EQ(camera->counters().openFds, 0) << "released once it cannot stream";
    }
    ASSERT_TRUE(error.has_value());
    // Pins the stage as well as the code: a failure meant for startRunning must not already come
    // from openSession.
    EXPECT_EQ(opened.ok(), c.atStart);
    EXPECT_EQ(error->domain, c.domain) << error->fullDescription();
    EXPECT_EQ(error->code, c.code) << error->fullDescription();
    if (c.underlyingErrno) {
      ASSERT_NE(error->underlying, nullptr) << error->fullDescription();
      EXPECT_EQ(error->underlying->domain, posix);
      EXPECT_EQ(error->underlying->code, c.underlyingErrno);
    }
    if (c.domain == posix) {
      EXPECT_NE(error->localizedDescription().find("open " + (root / "dev" / "video0").string()),
                std::string::npos)
          << error->fullDescription();
    }
    // When openSession fails there is no session whose destructor could clean up, so it must undo
    // its own open and mappings.
    expectAllReleased();
  }
}

TEST_F(V4l2CameraCaptureTest, AnUnpluggedCameraJustStopsDelivering) {
  FakeV4l2Camera::Options o;
  o.formats = {{V4L2_PIX_FMT_YUYV, {{320, 240}}, {}, {60}}};
  makeCamera(o);
  start({320, 240, 60});
  ASSERT_TRUE(recorder.waitFor(3));
  camera->unplug();
  // Lets pictures already on their way arrive, so that the count taken next is final.
  std::this_thread::sleep_for(50ms);
  queue.sync([] {});
  const size_t delivered = recorder.count();
  // About nine frame times at 60 frames a second, long enough for a session that was still
  // delivering to be noticed.
  std::this_thread::sleep_for(150ms);
  queue.sync([] {});
  EXPECT_EQ(recorder.count(), delivered);
  session->stopRunning();
  EXPECT_EQ(camera->counters().openFds, 0);
  EXPECT_EQ(camera->counters().mappedBuffers, 0);
  // The camera is gone for new sessions too.
  EXPECT_FALSE(open().ok());
}

TEST_F(V4l2CameraCaptureTest, DequeueFailuresAreSkippedUntilTheyPersist) {
  struct Case {
    int failures;
    bool keepsDelivering;
  };
  // The cases sit on both sides of the limit: 29 failures are ridden out, 30 end the capture. The
  // fake is new for each case, so its error counter starts at zero and can be compared with the
  // number asked for.
  for (const Case c : {Case{5, true}, Case{29, true}, Case{30, false}}) {
    SCOPED_TRACE(c.failures);
    FakeV4l2Camera::Options o;
    o.formats = {{V4L2_PIX_FMT_YUYV, {{160, 120}}, {}, {120}}};
    makeCamera(o);
    start({160, 120, 120});
    ASSERT_TRUE(recorder.waitFor(2));
    camera->failDequeues(c.failures);
    ASSERT_TRUE(eventually([&] { return camera->counters().dequeueErrors == c.failures; }));
    const size_t delivered = recorder.count();
    if (c.keepsDelivering) {
      EXPECT_TRUE(recorder.waitFor(delivered + 3));
    } else {
      // The capture thread has given up: nothing is taken from the camera any more.
      std::this_thread::sleep_for(50ms);
      // Dequeues are watched as well as deliveries, because a thread that still took buffers but
      // dropped the pictures would look the same to the recorder.
      const int64_t dequeued = camera->counters().buffersDequeued;
      std::this_thread::sleep_for(100ms);
      queue.sync([] {});
      EXPECT_EQ(camera->counters().buffersDequeued, dequeued);
      EXPECT_LE(recorder.count(), delivered + 1);  // one may have been on its way
    }
    session->stopRunning();
    // Holds for the third case too: stopping must release the device even though the capture
    // thread has already given up.
    expectAllReleased();
    session.reset();
    queue.sync([] {});
    recorder.clear();
  }
}

TEST_F(V4l2CameraCaptureTest, StoppingReleasesEverythingAndEndsDeliveries) {
  makeCamera();
  // A session that never ran lets go of the camera too.
  {
    auto opened = open();
    ASSERT_TRUE(opened.ok());
    // The buffers are mapped by openSession, before any start, so leaving this scope must undo
    // both the mappings and the open without a call to stopRunning.
    EXPECT_EQ(camera->counters().openFds, 1);
    EXPECT_EQ(camera->counters().mappedBuffers, 4);
  }
  expectAllReleased();

  start();
  ASSERT_TRUE(recorder.waitFor(2));
  // Discovery may look at the camera while it streams.
  EXPECT_EQ(V4l2CameraDiscovery(options()).cameras().size(), 1u);
  session->stopRunning();
  // There is no wait in between, so stopRunning must have released the device by the time it
  // returns.
  expectAllReleased();
  // Taken right after the stop and compared again below: a picture still waiting on the queue at
  // that moment must not be delivered any more.
  const size_t delivered = recorder.count();
  queue.sync([] {});
  std::this_thread::sleep_for(100ms);
  queue.sync([] {});
  EXPECT_EQ(recorder.count(), delivered);
  session->stopRunning();  // again: nothing happens
  // A stopped session has given up its device and cannot be started again; capturing anew takes a
  // new openSession.
  EXPECT_FALSE(session->startRunning(queue, &recorder).ok());
  session.reset();
  expectAllReleased();
}

}  // namespace
}  // namespace norvane
