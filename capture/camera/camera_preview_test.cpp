// The camera's previews: their size, their spacing in camera time, the gate that keeps one in
// flight, and the queue they are made on.

#include "capture/camera/camera_preview.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <semaphore>

#include "tests/support/capture_test_fixture.h"

namespace norvane {
namespace {

// Answers as told, and notes the thread it runs on.
struct ScriptedRenderer : PreviewRenderer {
  Result<std::string> render(const ImageBuffer&) override {
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    threadName = name;
    if (hold) released.acquire();
    if (fail) return Error("Imaging", 2, "JPEG encoding failed");
    return std::string("preview");
  }
  std::atomic<bool> hold{false};
  std::atomic<bool> fail{false};
  std::binary_semaphore released{0};
  std::atomic<int> nice{0};
  std::string threadName;  // read once the preview is out
};

class CameraPreviewTest : public EventLogTest {
 protected:
  // A preview of a small picture at `seconds` of camera time, out before this returns.
  size_t previewAt(double seconds) {
    previews_.offer(makeImage(64, 48),
                    MediaTime::fromNanoseconds(static_cast<int64_t>(seconds * 1e9)));
    previews_.drain();
    return eventsNamed("camera-preview").size();
  }
  ScriptedRenderer* renderer_ = new ScriptedRenderer;  // owned by previews_
  CameraPreviews previews_{std::unique_ptr<PreviewRenderer>(renderer_)};
};

TEST(CameraPreviewSizeTest, TheShorterSideBecomes540AndNothingIsEnlarged) {
  struct Case {
    int w, h, pw, ph;
  };
  for (const Case& c :
       {Case{1920, 1080, 960, 540}, Case{1080, 1920, 540, 960}, Case{1280, 720, 960, 540},
        Case{640, 480, 640, 480}, Case{960, 540, 960, 540}}) {
    EXPECT_EQ(previewSize(c.w, c.h), std::make_pair(c.pw, c.ph)) << c.w << "x" << c.h;
  }
}

TEST_F(CameraPreviewTest, PreviewsFollowTheCameraTimeAtMost24ASecond) {
  struct Case {
    int fps;
    size_t previews;  // in one second of camera time
  };
  for (const Case& c : {Case{30, 15}, Case{60, 20}}) {
    CameraPreviews previews;
    const size_t before = eventsNamed("camera-preview").size();
    for (int i = 0; i < c.fps; ++i) {
      previews.offer(makeImage(64, 48), MediaTime::fromNanoseconds(kSecond + i * kSecond / c.fps));
      previews.drain();
    }
    EXPECT_EQ(eventsNamed("camera-preview").size() - before, c.previews) << c.fps << " fps";
  }
}

TEST_F(CameraPreviewTest, APreviewInFlightSkipsPicturesAndAFailedOneFreesTheGate) {
  ASSERT_EQ(previewAt(1), 1u);

  // A preview still being made: later pictures get none, and the spacing counts from the one
  // being made, not from those skipped.
  renderer_->hold = true;
  previews_.offer(makeImage(64, 48), MediaTime::fromNanoseconds(2 * kSecond));
  previews_.offer(makeImage(64, 48), MediaTime::fromNanoseconds(2'050'000'000));
  renderer_->hold = false;
  renderer_->released.release();
  previews_.drain();
  EXPECT_EQ(eventsNamed("camera-preview").size(), 2u);
  EXPECT_EQ(previewAt(2.06), 3u);

  // A preview that cannot be made gives no event and frees the gate for the next picture.
  renderer_->fail = true;
  EXPECT_EQ(previewAt(3), 3u);
  renderer_->fail = false;
  EXPECT_EQ(previewAt(4), 4u);
  EXPECT_EQ(eventsNamed("camera-preview").back()["jpeg"], "preview");
}

TEST_F(CameraPreviewTest, PreviewsAreMadeOnALowPriorityQueueOfTheirOwn) {
  ASSERT_EQ(previewAt(1), 1u);
  EXPECT_EQ(renderer_->nice.load(), 10);
  // The thread is named after the end of the queue's label.
  EXPECT_FALSE(renderer_->threadName.empty());
  EXPECT_TRUE(std::string(kPreviewQueueLabel).ends_with(renderer_->threadName))
      << renderer_->threadName;
  EXPECT_TRUE(std::string(kPreviewQueueLabel).ends_with("camera-preview"));
}

}  // namespace
}  // namespace norvane
