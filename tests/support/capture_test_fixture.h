#pragma once

// The recording controller on fake services, with its events going to a file the test reads.
// Shared by the controller's tests in capture/ and its rooms.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "capture/capture.h"
#include "platform/fakes/fake_camera_capture.h"
#include "platform/fakes/fake_content_picker.h"
#include "platform/fakes/fake_media_writer.h"
#include "platform/fakes/fake_pointer.h"
#include "platform/fakes/fake_screen_capture.h"

namespace norvane {

namespace fs = std::filesystem;

inline constexpr int64_t kSecond = 1'000'000'000;

// Events going to a file the test reads, in a folder of the test's own.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("capture_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    eventsPath_ = (dir_ / "events.jsonl").string();
    eventsFd_ = ::open(eventsPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    setEventOutputForTesting(eventsFd_);
  }

  void TearDown() override {
    setEventOutputForTesting(STDOUT_FILENO);
    ::close(eventsFd_);
    fs::remove_all(dir_);
  }

  std::vector<Json> events() {
    flushEvents();
    std::ifstream in(eventsPath_);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<Json> eventsNamed(const std::string& name) {
    std::vector<Json> out;
    for (auto& e : events()) {
      if (e["event"] == name) out.push_back(e);
    }
    return out;
  }
  // Waits up to `timeout` until `count` events named `name` are out; returns all of them.
  std::vector<Json> waitForEvents(const std::string& name, size_t count,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto found = eventsNamed(name);
      if (found.size() >= count || std::chrono::steady_clock::now() > until) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  fs::path dir_;
  std::string eventsPath_;
  int eventsFd_ = -1;
};

// A controller on fake services, with its events going to a file the test reads.
class ControllerTest : public EventLogTest {
 protected:
  void SetUp() override {
    EventLogTest::SetUp();
    screen_.content.displays = {Display{7, Rect{0, 0, 1280, 720}, 1280, 720}};
    Window w;
    w.windowID = 99;
    w.frame = Rect{10, 10, 640, 480};
    screen_.content.windows = {w};
    makeController();
  }

  void TearDown() override {
    capture_.reset();
    EventLogTest::TearDown();
  }

  // A new controller on the fixture's services (or on `cameras`), as a new process would have:
  // after a failed start the program ends, so a test that goes on starts afresh.
  void makeController(CameraCaptureService* cameras = nullptr) {
    capture_.reset();
    capture_ = std::make_unique<Capture>(CaptureServices{&screen_, &devices_, &writers_,
                                                         cameras ? cameras : &cameras_, &pointer_,
                                                         &picker_, &mainThread_});
    capture_->fatal = [this](const Error& e) {
      std::lock_guard lock(mutex_);
      fatals_.push_back(e);
    };
    capture_->hostClock = [this] { return MediaTime::fromNanoseconds(now_.load()); };
  }

  std::vector<Error> fatals() {
    std::lock_guard lock(mutex_);
    return fatals_;
  }
  // A recording that breaks finishes its files before the error is reported: waits up to
  // `timeout` for `count` fatal errors and returns them.
  std::vector<Error> waitForFatals(size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (fatals().size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fatals();
  }

  // Which samplers run: those that read the pointer after a change of the buttons and of the
  // cursor.
  struct SamplersRunning {
    bool clicks = false;
    bool shapes = false;
  };
  SamplersRunning samplersRunning() {
    const int buttonReads = pointer_.buttonReads();
    const int cursorReads = pointer_.cursorReads();
    pointer_.setButtons({.left = !pointer_.buttons().left});
    pointer_.setCursor(CursorPicture{});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // buttons() above is one read of the test's own.
    return {pointer_.buttonReads() > buttonReads + 1, pointer_.cursorReads() > cursorReads};
  }

  // The time of the recording's first picture: where the screen file's session starts.
  std::optional<MediaTime> origin() {
    auto video = writers_.record(videoPath());
    if (!video) return std::nullopt;
    std::lock_guard lock(video->mutex);
    return video->sessionStart;
  }

  std::string videoPath() const { return (dir_ / "take.mp4").string(); }

  Status start(const std::string& extra = "") {
    std::string json =
        R"({"command":"start","source":"screen:7","video":")" + videoPath() + "\"" + extra + "}";
    return runBlocking(capture_->start(Json::parse(json)));
  }

  static SampleBuffer frame(int64_t ptsNs, FrameStatus status = FrameStatus::kComplete) {
    SampleBuffer b;
    b.pts = MediaTime::fromNanoseconds(ptsNs);
    b.image = makeImage(64, 64);
    b.frameStatus = static_cast<int64_t>(status);
    return b;
  }
  static SampleBuffer audio(int64_t ptsNs, int channels = 2) {
    SampleBuffer b;
    b.pts = MediaTime::fromNanoseconds(ptsNs);
    auto data = std::make_shared<AudioData>();
    data->format = AudioFormat::float32Interleaved(48000, static_cast<uint32_t>(channels));
    data->frames = 480;
    data->planes = {std::vector<uint8_t>(480 * 4 * static_cast<size_t>(channels))};
    b.audio = data;
    return b;
  }
  void deliver(StreamOutputType type, SampleBuffer b) {
    screen_.lastStream()->deliver(type, std::move(b));
    capture_->queue().sync([] {});  // let the routing run
  }

  // Declared first so that it outlives the controller, which ticks on it.
  SerialQueue mainThread_{"test.main"};
  FakeScreenCaptureService screen_;
  FakeCaptureDeviceDiscovery devices_;
  FakeMediaWriterFactory writers_;
  FakeCameraCaptureService cameras_;
  FakePointerService pointer_;
  FakeContentPicker picker_;
  std::unique_ptr<Capture> capture_;
  std::mutex mutex_;
  std::vector<Error> fatals_;
  std::atomic<int64_t> now_{0};
};

}  // namespace norvane
