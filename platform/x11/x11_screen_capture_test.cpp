/*
 * Drives the capture service against a virtual X desktop and checks the frames that come out. Each
 * test opens windows or changes the screen, start() runs a stream whose buffers reach the Recorder
 * through a serial queue, and the test thread blocks until a condition on the received frames
 * holds. The Recorder's mutex guards all it has received, since buffers and errors arrive on other
 * threads. A test that runs several streams has to stop one and reset the recorder before starting
 * the next, or old frames would satisfy the new waits.
 */
#include "platform/x11/x11_screen_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "platform/core/host_clock.h"
#include "platform/x11/x11_connection.h"
#include "tests/support/virtual_desktop.h"

namespace norvane::x11 {
namespace {

using namespace std::chrono_literals;
using test::TestWindowOptions;
using test::VirtualDesktop;

// An upper bound, not a pause: waits return as soon as their condition holds, so only a failing
// test takes this long. It must stay above the three seconds or so that waiting for three idle
// frames needs at one a second.
constexpr auto kWait = 5s;

// 0xRRGGBB of a BGRA pixel.
uint32_t rgbAt(const ImageBuffer& image, int x, int y) {
  // Four bytes a pixel, blue first: the bytes 00 00 ff give 0xff0000. The fourth byte is ignored.
  const uint8_t* p = image.row(y) + x * 4;
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// Scaled pictures may be a level or two off (libyuv filters round a little low).
bool near(uint32_t a, uint32_t b, int tolerance = 3) {
  // Compares each channel by itself, so that a small difference in red does not count as a huge
  // one. With the default tolerance 0x3366cc matches 0x3265cb (1 off in each channel) but not
  // 0x3366d0 (4 off in blue).
  for (int shift = 0; shift < 24; shift += 8) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) >
        tolerance) {
      return false;
    }
  }
  return true;
}

// Pixels of `image` inside [x0, x1) × [y0, y1) (clipped) that are not near `rgb`.
int pixelsUnlike(const ImageBuffer& image, uint32_t rgb, int x0, int y0, int x1, int y1) {
  // A rectangle that is empty or wholly outside the picture counts 0, the same as a perfect match.
  // Callers therefore check the picture's size before they rely on a 0.
  int count = 0;
  for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x) {
      count += !near(rgbAt(image, x, y), rgb);
    }
  }
  return count;
}

// Receives a stream's output. Keeps the facts of every frame but only the newest complete image
// (unless told to hold them all), so that the stream's pool does not run dry.
class Recorder : public StreamDelegate {
 public:
  struct Frame {
    MediaTime pts;
    // -1 stands for a buffer that came without a frame status, so it counts neither as complete
    // nor as idle.
    int64_t status = -1;
    const ImageBuffer* image = nullptr;  // identity only
    bool valid = false;
  };

  void streamDidOutputSampleBuffer(ScreenStream&, const SampleBuffer& buffer,
                                   StreamOutputType type) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(type, StreamOutputType::kScreen);
    frames_.push_back(
        Frame{buffer.pts, buffer.frameStatus.value_or(-1), buffer.image.get(), buffer.isValid()});
    if (buffer.frameStatus == 0) {
      // Only complete frames replace the kept image, and replacing it drops the reference to the
      // one before.
      lastComplete_ = buffer.image;
      lastCompletePts_ = buffer.pts;
      if (holdAll_) held_.push_back(buffer.image);
    }
    changed_.notify_all();
  }
  void streamDidStopWithError(ScreenStream&, const Error& error) override {
    std::lock_guard lock(mutex_);
    // Errors are collected rather than overwritten, so that a test can tell one stop from two.
    errors_.push_back(error);
    changed_.notify_all();
  }

  // Waits until `ready` holds (checked under the lock), up to `timeout`.
  bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout = kWait) {
    // The predicate runs with the mutex held and must not call frames(), errors() or complete(),
    // which would lock it again; the Locked variants are for that. It is checked before the first
    // sleep, so frames that have already arrived count. The result is false on timeout.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, ready);
  }
  bool waitForCompleteFrames(int n) {
    return waitFor([&] { return completeLocked() >= n; });
  }
  bool waitForError() {
    return waitFor([&] { return !errors_.empty(); });
  }
  // Forgets everything received so far (between streams).
  void reset() {
    std::lock_guard lock(mutex_);
    frames_.clear();
    errors_.clear();
    lastComplete_.reset();
    lastCompletePts_ = MediaTime();
    held_.clear();
  }
  // Waits for a complete frame for which `test` holds; its time goes to `pts` when given.
  ImageRef waitForImage(const std::function<bool(const ImageBuffer&)>& test,
                        MediaTime* pts = nullptr) {
    // The image and its time are taken inside the predicate, under the lock, so they belong to the
    // same frame even if a newer one arrives right after. Only the newest complete image is looked
    // at on each wake-up, so a state that lasts a single frame can be missed. Null after a
    // timeout.
    ImageRef found;
    waitFor([&] {
      if (lastComplete_ && test(*lastComplete_)) {
        found = lastComplete_;
        if (pts) *pts = lastCompletePts_;
      }
      return found != nullptr;
    });
    return found;
  }
  // Waits until `n` idle frames came in all; the time of the last one goes to `pts`.
  bool waitForIdleFrames(int n, MediaTime* pts = nullptr,
                         std::chrono::milliseconds timeout = kWait) {
    return waitFor(
        [&] {
          // Recounted from the first frame on each wake-up, so idle frames that came before the
          // call count too; only reset() starts again at zero. With n = 2 and three idle frames
          // received, `pts` gets the time of the second.
          int idle = 0;
          for (const Frame& f : frames_) {
            if (f.status != 1) continue;
            if (++idle == n && pts) *pts = f.pts;
          }
          return idle >= n;
        },
        timeout);
  }

  // Returns a copy, so the caller can go through it while more frames arrive.
  std::vector<Frame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<Error> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  ImageRef lastComplete() {
    std::lock_guard lock(mutex_);
    return lastComplete_;
  }
  int complete() {
    std::lock_guard lock(mutex_);
    return completeLocked();
  }
  // For waitFor() predicates, which run under the lock.
  size_t framesLocked() const { return frames_.size(); }
  void holdAll(bool hold) {
    std::lock_guard lock(mutex_);
    holdAll_ = hold;
    // Dropping these references is what lets the stream use the images again.
    if (!hold) held_.clear();
  }

 private:
  // The caller holds the mutex.
  int completeLocked() const {
    int n = 0;
    for (const Frame& f : frames_) n += f.status == 0;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::vector<Error> errors_;
  ImageRef lastComplete_;
  MediaTime lastCompletePts_;
  bool holdAll_ = false;
  std::vector<ImageRef> held_;
};

class X11ScreenCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test gets a desktop of its own, so it may move windows, change monitors or kill the
    // server without touching the others. If this fails, the test body is skipped.
    auto started = VirtualDesktop::start();
    ASSERT_TRUE(started.ok()) << started.error().fullDescription();
    desktop_ = std::move(started.value());
    service_ = std::make_unique<X11ScreenCaptureService>(desktop_->displayName());
  }
  void TearDown() override {
    // The stream has the recorder only as a plain pointer, so it must be stopped before the
    // fixture is destroyed. Tests that have stopped it already leave a null pointer here.
    if (stream_) stop();
  }

  ShareableContent content() {
    // The service answers before getShareableContent returns, so a local captured by reference is
    // enough and nothing has to wait.
    std::optional<Result<ShareableContent>> answer;
    service_->getShareableContent(true, true,
                                  [&](Result<ShareableContent> r) { answer.emplace(r); });
    EXPECT_TRUE(answer && answer->ok());
    return answer && answer->ok() ? answer->value() : ShareableContent{};
  }

  uint32_t open(const TestWindowOptions& options) {
    auto id = desktop_->openWindow(options);
    EXPECT_TRUE(id.ok()) << id.error().fullDescription();
    return id.ok() ? *id : 0;
  }
  Rect geometry(uint32_t window) {
    auto g = desktop_->windowGeometry(window);
    EXPECT_TRUE(g.ok());
    return g.ok() ? *g : Rect{};
  }

  static StreamConfiguration config(int64_t width, int64_t height, bool cursor = false) {
    StreamConfiguration c;
    c.width = width;
    c.height = height;
    c.minimumFrameInterval = MediaTime::make(1, 30);
    c.queueDepth = 6;
    c.showsCursor = cursor;
    return c;
  }
  ContentFilter displayFilter(size_t index = 0) {
    ContentFilter f;
    f.kind = ContentFilter::Kind::kDisplay;
    // Asked anew on each call, so monitors changed earlier in the test are seen.
    ShareableContent c = content();
    EXPECT_GT(c.displays.size(), index);
    if (c.displays.size() > index) f.display = c.displays[index];
    return f;
  }
  static ContentFilter windowFilter(uint32_t window) {
    ContentFilter f;
    f.kind = ContentFilter::Kind::kWindow;
    // Only the ID is set; the window's other fields keep their defaults.
    f.window.windowID = window;
    return f;
  }

  // Creates and starts a stream; returns the start's error, if any.
  std::optional<Error> start(const ContentFilter& filter, const StreamConfiguration& c) {
    auto created = service_->createStream(filter, c, &recorder_);
    EXPECT_TRUE(created.ok());
    if (!created.ok()) return created.error();
    stream_ = created.value();
    // Outputs are registered before the start, so that the first frame already has a queue to go
    // to.
    EXPECT_TRUE(stream_->addStreamOutput(StreamOutputType::kScreen, queue_).ok());
    // Audio outputs are accepted and stay silent (the recorder fails on any non-screen buffer).
    EXPECT_TRUE(stream_->addStreamOutput(StreamOutputType::kAudio, queue_).ok());
    EXPECT_TRUE(stream_->addStreamOutput(StreamOutputType::kMicrophone, queue_).ok());
    std::promise<std::optional<Error>> done;
    // The completion runs on the capture thread, hence the promise. An empty error means that the
    // capture started.
    stream_->startCapture([&](std::optional<Error> e) { done.set_value(std::move(e)); });
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
    return future.get();
  }
  std::optional<Error> stop() {
    std::promise<std::optional<Error>> done;
    stream_->stopCapture([&](std::optional<Error> e) { done.set_value(std::move(e)); });
    // The fixture lets go of the stream here, so TearDown does not stop it a second time.
    stream_.reset();
    return done.get_future().get();
  }

  // Members are destroyed from the last to the first: the stream goes before the queue and the
  // recorder it delivers to, and the desktop goes last.
  std::unique_ptr<VirtualDesktop> desktop_;
  std::unique_ptr<X11ScreenCaptureService> service_;
  Recorder recorder_;
  SerialQueue queue_{"x11-test-capture"};
  std::shared_ptr<ScreenStream> stream_;
};

TEST_F(X11ScreenCaptureTest, DisplayStreamDeliversWhatIsOnScreen) {
  const uint32_t red = open({.title = "Red", .width = 200, .height = 150, .color = 0xff0000});
  const Rect r = geometry(red);
  // This reading and the one after the wait enclose the grab, so the first frame's time must lie
  // between them. That works only because frames are stamped with the same host clock.
  const int64_t before = hostClockNowNs();
  // The picture is as large as the whole desktop, so the window's screen coordinates serve below
  // as picture coordinates without scaling.
  ASSERT_EQ(start(displayFilter(), config(1280, 720)), std::nullopt);
  ASSERT_TRUE(recorder_.waitForCompleteFrames(1));
  const int64_t after = hostClockNowNs();

  auto frames = recorder_.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].status, 0);  // the first frame is complete
  EXPECT_GE(frames[0].pts.nanoseconds(), before);
  EXPECT_LE(frames[0].pts.nanoseconds(), after);
  ImageRef image = recorder_.lastComplete();
  ASSERT_EQ(image->width, 1280);
  ASSERT_EQ(image->height, 720);
  EXPECT_EQ(
      rgbAt(*image, static_cast<int>(r.x + r.width / 2), static_cast<int>(r.y + r.height / 2)),
      0xff0000u);
  EXPECT_EQ(pixelsUnlike(*image, 0xff0000, static_cast<int>(r.x), static_cast<int>(r.y),
                         static_cast<int>(r.x + r.width), static_cast<int>(r.y + r.height)),
            0);
  // A corner outside the window must differ, or a picture that is red all over would pass.
  EXPECT_NE(rgbAt(*image, 2, 2), 0xff0000u);

  // New content shows up in a later complete frame.
  const uint32_t green = open({.title = "Green", .width = 120, .height = 90, .color = 0x00ff00});
  const Rect g = geometry(green);
  EXPECT_NE(recorder_.waitForImage([&](const ImageBuffer& img) {
    return rgbAt(img, static_cast<int>(g.x + 60), static_cast<int>(g.y + 45)) == 0x00ff00u;
  }),
            nullptr);
  // Presentation times only grow.
  frames = recorder_.frames();
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].pts, frames[i - 1].pts);
}

TEST_F(X11ScreenCaptureTest, SourceRectangleOfASecondDisplayIsScaledToTheConfiguredSize) {
  // Two monitors side by side, each 640 wide, so display B starts at x = 640.
  ASSERT_TRUE(desktop_->setMonitors({{"A", 0, 0, 640, 720}, {"B", 640, 0, 640, 720}}).ok());
  const uint32_t window = open({.title = "Blue", .width = 240, .height = 160, .color = 0x3366cc});
  const Rect w = geometry(window);
  // Record the window's rectangle, given relative to the display that holds it.
  const size_t index = w.x >= 640 ? 1 : 0;
  ContentFilter filter = displayFilter(index);
  // The window must lie wholly on the chosen display; across the border at x = 640 its rectangle
  // could not be recorded from one display.
  ASSERT_GE(w.x, filter.display.frame.x);
  ASSERT_LE(w.x + w.width, filter.display.frame.x + filter.display.frame.width);

  struct Size {
    int width, height;
  };
  // The window's own size, half of it and one and a half times it: a plain copy, shrinking and
  // enlarging.
  for (Size size : {Size{240, 160}, Size{120, 80}, Size{360, 240}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    StreamConfiguration c = config(size.width, size.height);
    // The source rectangle counts from the display's corner: a window at x = 700 on display B
    // gives 700 - 640 = 60.
    c.sourceRect =
        Rect{w.x - filter.display.frame.x, w.y - filter.display.frame.y, w.width, w.height};
    recorder_.reset();
    ASSERT_EQ(start(filter, c), std::nullopt);
    ASSERT_TRUE(recorder_.waitForCompleteFrames(1));
    ImageRef image = recorder_.lastComplete();
    ASSERT_EQ(image->width, size.width);
    ASSERT_EQ(image->height, size.height);
    // All of it is the window (a pixel's margin left for the filter at the edges).
    EXPECT_EQ(pixelsUnlike(*image, 0x3366cc, 1, 1, size.width - 1, size.height - 1), 0);
    // Stopped inside the loop because start() replaces `stream_`.
    ASSERT_EQ(stop(), std::nullopt);
  }
}

TEST_F(X11ScreenCaptureTest, WindowStreamShowsTheWindowsOwnContentsEvenWhenCovered) {
  const uint32_t red = open({.title = "Below", .width = 300, .height = 200, .color = 0xff0000});
  const uint32_t green = open({.title = "Above", .width = 500, .height = 400, .color = 0x00ff00});
  const Rect r = geometry(red);
  // Put the green window over the red one's middle.
  auto moved = desktop_->runCommand({"xdotool", "windowmove", "--sync", std::to_string(green),
                                     std::to_string(static_cast<int>(r.x) - 50),
                                     std::to_string(static_cast<int>(r.y) - 50)});
  ASSERT_TRUE(moved.ok() && moved->exitStatus == 0);
  const Rect g = geometry(green);
  // The window's real position is checked, since the test proves nothing unless the red window's
  // middle, (150, 100) from its corner, is covered by the green one.
  ASSERT_TRUE(g.x <= r.x + 150 && r.x + 150 < g.x + g.width && g.y <= r.y + 100 &&
              r.y + 100 < g.y + g.height);

  ASSERT_EQ(start(windowFilter(red), config(300, 200)), std::nullopt);
  ASSERT_TRUE(recorder_.waitForCompleteFrames(1));
  ImageRef image = recorder_.lastComplete();
  ASSERT_EQ(image->width, 300);
  ASSERT_EQ(image->height, 200);
  // A grab of the screen's pixels would show green here; a single such pixel fails the test.
  EXPECT_EQ(pixelsUnlike(*image, 0xff0000, 0, 0, 300, 200), 0);
}

TEST_F(X11ScreenCaptureTest, ResizedWindowIsFittedIntoThePictureWithBars) {
  const uint32_t window = open({.title = "Grows", .width = 300, .height = 200, .color = 0xff0000});
  ASSERT_EQ(start(windowFilter(window), config(300, 200)), std::nullopt);
  ASSERT_TRUE(recorder_.waitForCompleteFrames(1));

  auto resized = desktop_->runCommand(
      {"xdotool", "windowsize", "--sync", std::to_string(window), "300", "300"});
  ASSERT_TRUE(resized.ok() && resized->exitStatus == 0);
  // 300 × 300 into 300 × 200: a 200 × 200 picture in the middle, black bars on both sides.
  ImageRef image = recorder_.waitForImage([](const ImageBuffer& img) {
    // Both conditions are needed: pictures from before the resize are red at (10, 100) as well, so
    // they do not end the wait.
    return rgbAt(img, 10, 100) == 0x000000u && near(rgbAt(img, 150, 100), 0xff0000u);
  });
  ASSERT_NE(image, nullptr);
  // The scale is 200 / 300, which makes the picture 200 wide and leaves (300 - 200) / 2 = 50
  // columns on each side. The red part covers columns 50 to 249; the checks stay clear of the
  // columns at its edges, where the filter mixes red and black.
  EXPECT_EQ(pixelsUnlike(*image, 0x000000, 0, 0, 49, 200), 0);
  EXPECT_EQ(pixelsUnlike(*image, 0xff0000, 51, 1, 249, 199), 0);
  EXPECT_EQ(pixelsUnlike(*image, 0x000000, 251, 0, 300, 200), 0);
}

// Under this after the change was made, a grab woken by the change's own event passes; one that
// waited for the next heartbeat (a second after the last) does not.
constexpr int64_t kPromptNs = 500'000'000;

TEST_F(X11ScreenCaptureTest, UnchangedScreenGivesAnIdleFrameASecondThatRepeatsTheLastImage) {
  open({.title = "Still", .width = 300, .height = 200, .color = 0x808080});
  // The cursor is drawn in this test, so the pointer is parked first; a move during the wait would
  // give complete frames.
  ASSERT_TRUE(desktop_->movePointer(5, 5).ok());
  ASSERT_EQ(start(displayFilter(), config(1280, 720, /*cursor=*/true)), std::nullopt);
  ASSERT_TRUE(recorder_.waitForCompleteFrames(1));
  // Two seconds and more of a still screen: 60 and more ticks at 30 a second.
  ASSERT_TRUE(recorder_.waitForIdleFrames(3));
  std::vector<Recorder::Frame> frames = recorder_.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].status, 0);
  int complete = 0;
  const ImageBuffer* lastCompleteImage = nullptr;
  std::optional<MediaTime> lastIdle;
  for (const auto& f : frames) {
    EXPECT_TRUE(f.valid);
    if (f.status == 0) {
      ++complete;
      lastCompleteImage = f.image;
      continue;
    }
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.image, lastCompleteImage);  // idle frames carry the last complete image
    // One a heartbeat, not one a tick.
    if (lastIdle) {
      EXPECT_GE(f.pts.nanoseconds() - lastIdle->nanoseconds(), 1'000'000'000);
    }
    lastIdle = f.pts;
  }
  // A few complete frames are allowed while the new window settles. Together with the three idle
  // frames waited for that makes at most 6, where a frame per tick would give 60 or more.
  EXPECT_LE(complete, 3);
  EXPECT_LE(frames.size(), 6u);
}

TEST_F(X11ScreenCaptureTest, AChangeAfterAStillSpellIsGrabbedAtOnce) {
  // No window: the corner watched below is the root's own background.
  ASSERT_EQ(start(displayFilter(), config(1280, 720)), std::nullopt);
  ASSERT_TRUE(recorder_.waitForCompleteFrames(1));
  // Two seconds of stillness; the change follows a heartbeat closely.
  ASSERT_TRUE(recorder_.waitForIdleFrames(2));
  auto painted = desktop_->runCommand({"xsetroot", "-solid", "#ff00ff"});
  ASSERT_TRUE(painted.ok() && painted->exitStatus == 0);
  // Read after the command has returned, thus after the change itself. The grab may even be
  // earlier than this, and the negative difference passes the limit below.
  const int64_t changed = hostClockNowNs();
  MediaTime pts;
  ImageRef image = recorder_.waitForImage(
      [](const ImageBuffer& img) { return rgbAt(img, 2, 2) == 0xff00ffu; }, &pts);
  ASSERT_NE(image, nullptr);
  EXPECT_LT(pts.nanoseconds() - changed, kPromptNs);
}

TEST_F(X11ScreenCaptureTest, PointerMotionOnAStillScreenIsDrawnAtOnce) {
  const uint32_t window = open(
      {.title = "White", .width = 300, .height = 300, .color = 0xffffff, .cursor = "left_ptr"});
  const Rect w = geometry(window);
  // The warp's target is the point that the relative move reaches as well: (100, 100) plus 100
  // each way is (200, 200) in the window. One check of the picture therefore serves both.
  const std::string x = std::to_string(static_cast<int>(w.x + 200));
  const std::string y = std::to_string(static_cast<int>(w.y + 200));
  struct Move {
    const char* name;
    std::vector<std::string> command;
  };
  // A device's motion (XTEST) and a warp, which moves the pointer without any device moving.
  for (const Move& move :
       {Move{"device", {"xdotool", "mousemove_relative", "--sync", "100", "100"}},
        Move{"warp", {"xdotool", "mousemove", "--sync", x, y}}}) {
    SCOPED_TRACE(move.name);
    ASSERT_TRUE(
        desktop_->movePointer(static_cast<int>(w.x + 100), static_cast<int>(w.y + 100)).ok());
    StreamConfiguration c = config(300, 300, /*cursor=*/true);
    c.sourceRect = w;
    recorder_.reset();
    ASSERT_EQ(start(displayFilter(), c), std::nullopt);
    ASSERT_TRUE(recorder_.waitForCompleteFrames(1));
    // The cursor must be visible at its old place first, or finding that place white after the
    // move would prove nothing.
    ASSERT_GT(pixelsUnlike(*recorder_.lastComplete(), 0xffffff, 90, 90, 130, 130), 20);
    // An idle frame shows that the stream has settled, so the move has to wake a sleeping thread.
    ASSERT_TRUE(recorder_.waitForIdleFrames(1));
    auto moved = desktop_->runCommand(move.command);
    ASSERT_TRUE(moved.ok() && moved->exitStatus == 0);
    const int64_t changed = hostClockNowNs();
    MediaTime pts;
    ImageRef image = recorder_.waitForImage(
        [](const ImageBuffer& img) { return pixelsUnlike(img, 0xffffff, 190, 190, 230, 230) > 20; },
        &pts);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(pixelsUnlike(*image, 0xffffff, 90, 90, 130, 130), 0);
    EXPECT_LT(pts.nanoseconds() - changed, kPromptNs);
    ASSERT_EQ(stop(), std::nullopt);
  }
}

TEST_F(X11ScreenCaptureTest, StopWakesASleepingStream) {
  ASSERT_EQ(start(displayFilter(), config(640, 360, /*cursor=*/true)), std::nullopt);
  ASSERT_TRUE(recorder_.waitForIdleFrames(1));
  // With a heartbeat a second, about 900 ms of sleep are left after this pause, clearly more than
  // the 750 ms allowed for the stop.
  std::this_thread::sleep_for(100ms);  // the thread is asleep until the next heartbeat
  const int64_t asked = hostClockNowNs();
  ASSERT_EQ(stop(), std::nullopt);  // joins the capture thread
  // Well under the rest of the heartbeat, which a thread deaf to the stop would sleep through.
  EXPECT_LT(hostClockNowNs() - asked, 750'000'000);
}

TEST_F(X11ScreenCaptureTest, CursorIsDrawnOnlyWhenAsked) {
  const uint32_t window = open(
      {.title = "White", .width = 300, .height = 300, .color = 0xffffff, .cursor = "left_ptr"});
  const Rect w = geometry(window);
  // The drawn case comes first and shows that this pointer position does leave marks; the other
  // case then expects the same area to be white.
  for (bool shows : {true, false}) {
    SCOPED_TRACE(shows ? "drawn" : "not drawn");
    ASSERT_TRUE(
        desktop_->movePointer(static_cast<int>(w.x + 100), static_cast<int>(w.y + 100)).ok());
    StreamConfiguration c = config(300, 300, shows);
    c.sourceRect = w;
    recorder_.reset();
    ASSERT_EQ(start(displayFilter(), c), std::nullopt);
    ASSERT_TRUE(recorder_.waitForCompleteFrames(1));
    ImageRef image = recorder_.lastComplete();
    const int marks = pixelsUnlike(*image, 0xffffff, 90, 90, 130, 130);
    if (!shows) {
      EXPECT_EQ(pixelsUnlike(*image, 0xffffff, 0, 0, 300, 300), 0);
      ASSERT_EQ(stop(), std::nullopt);
      continue;
    }
    EXPECT_GT(marks, 20);
    // The marks belong to the cursor alone: the strip left of it stays white.
    EXPECT_EQ(pixelsUnlike(*image, 0xffffff, 0, 0, 80, 300), 0);
    // Moving the pointer makes a complete frame with the cursor at its new place.
    ASSERT_TRUE(
        desktop_->movePointer(static_cast<int>(w.x + 200), static_cast<int>(w.y + 200)).ok());
    ImageRef moved = recorder_.waitForImage([](const ImageBuffer& img) {
      return pixelsUnlike(img, 0xffffff, 190, 190, 230, 230) > 20;
    });
    ASSERT_NE(moved, nullptr);
    // The old place must be white again, so the cursor is not left behind in later pictures.
    EXPECT_EQ(pixelsUnlike(*moved, 0xffffff, 90, 90, 130, 130), 0);
    ASSERT_EQ(stop(), std::nullopt);
  }
}

TEST_F(X11ScreenCaptureTest, ClosingTheRecordedWindowStopsTheStreamOnce) {
  const uint32_t window = open({.title = "Closing", .color = 0x00ffff});
  ASSERT_EQ(start(windowFilter(window), config(320, 240)), std::nullopt);
  ASSERT_TRUE(recorder_.waitForCompleteFrames(1));
  ASSERT_TRUE(desktop_->closeWindow(window).ok());
  ASSERT_TRUE(recorder_.waitForError());
  // Gives a second error time to arrive before the count is checked.
  std::this_thread::sleep_for(300ms);
  auto errors = recorder_.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].domain, "X11");
  EXPECT_EQ(errors[0].code, kWindowClosed);
  EXPECT_EQ(errors[0].localizedDescription(), "The recorded window was closed.");
  // The stream has ended by now, so the number of frames must stay the same over the next pause.
  const size_t frames = recorder_.frames().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder_.frames().size(), frames);
}

TEST_F(X11ScreenCaptureTest, LosingTheXServerStopsTheStreamOnce) {
  ASSERT_EQ(start(displayFilter(), config(640, 360)), std::nullopt);
  ASSERT_TRUE(recorder_.waitForCompleteFrames(1));
  desktop_->killServer();
  ASSERT_TRUE(recorder_.waitForError());
  std::this_thread::sleep_for(300ms);
  auto errors = recorder_.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, kConnectionLost);
  EXPECT_NE(errors[0].localizedDescription().find("was lost"), std::string::npos)
      << errors[0].localizedDescription();
}

TEST_F(X11ScreenCaptureTest, NothingIsDeliveredAfterTheStopCompletes) {
  // The scene keeps changing, so a stream that ran on after the stop would show itself by new
  // frames.
  auto scene =
      desktop_->startProgram({VirtualDesktop::demoSceneProgram(), "--size", "320x240"}, true);
  ASSERT_TRUE(scene.ok());
  ASSERT_TRUE((*scene)->readLine(5s).ok());  // "window <id>": it is on screen
  ASSERT_EQ(start(displayFilter(), config(640, 360)), std::nullopt);
  ASSERT_TRUE(recorder_.waitForCompleteFrames(3));
  ASSERT_EQ(stop(), std::nullopt);
  const size_t frames = recorder_.frames().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder_.frames().size(), frames);
}

TEST_F(X11ScreenCaptureTest, HeldImagesBoundTheFramesInFlight) {
  auto scene =
      desktop_->startProgram({VirtualDesktop::demoSceneProgram(), "--size", "320x240"}, true);
  ASSERT_TRUE(scene.ok());
  ASSERT_TRUE((*scene)->readLine(5s).ok());
  recorder_.holdAll(true);
  StreamConfiguration c = config(640, 360);
  // Three images in the pool, and the recorder holds on to each complete one, so the fourth grab
  // finds none free.
  c.queueDepth = 3;
  ASSERT_EQ(start(displayFilter(), c), std::nullopt);
  ASSERT_TRUE(recorder_.waitForCompleteFrames(3));
  std::this_thread::sleep_for(300ms);  // the scene keeps changing, yet no image is free
  EXPECT_EQ(recorder_.complete(), 3);
  // Frees the held images while the stream runs. The count goes on from 3, so reaching 6 takes
  // three new complete frames.
  recorder_.holdAll(false);
  EXPECT_TRUE(recorder_.waitForCompleteFrames(6));
}

TEST_F(X11ScreenCaptureTest, AWindowThatDoesNotExistFailsTheStart) {
  auto error = start(windowFilter(0x7ffffe), config(320, 240));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, kWindowClosed);
  // The start failed, so there is nothing to stop; without this TearDown would try.
  stream_.reset();
}

TEST_F(X11ScreenCaptureTest, OnlyBgraConfigurationsAreAccepted) {
  StreamConfiguration c = config(320, 240);
  // The format is refused by createStream itself, so no stream has to be started.
  c.pixelFormat = 0x34323076;  // '420v'
  EXPECT_FALSE(service_->createStream(displayFilter(), c, &recorder_).ok());
}

}  // namespace
}  // namespace norvane::x11
