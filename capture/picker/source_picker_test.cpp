// Starts with the source "picker", on a fake picker that the test answers as the user would.

#include "capture/picker/source_picker.h"

#include <future>

#include "tests/support/capture_test_fixture.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

// The window does not start at 0,0, so a region relative to it gives other bounds than one
// relative to the screen.
ContentFilter pickedWindow() {
  ContentFilter f;
  f.kind = ContentFilter::Kind::kWindow;
  f.style = ContentFilter::Style::kWindow;
  f.window.windowID = 99;
  f.window.frame = Rect{10, 10, 640, 480};
  f.contentRect = f.window.frame;
  return f;
}

// A display to the right of the origin: its x of 1280 has to reach the reported bounds.
ContentFilter pickedDisplay() {
  ContentFilter f;
  f.kind = ContentFilter::Kind::kDisplay;
  f.style = ContentFilter::Style::kDisplay;
  f.display = Display{7, Rect{1280, 0, 1920, 1080}, 1920, 1080};
  f.contentRect = f.display.frame;
  return f;
}

class SourcePickerTest : public ControllerTest {
 protected:
  // Starts a picker recording in the background; the caller answers the picker.
  std::future<Status> startPicker(const std::string& extra = "", std::string video = "") {
    if (video.empty()) video = videoPath();
    // `extra` goes in just before the closing brace, after the video path, so it has to begin with
    // a comma.
    std::string json =
        R"({"command":"start","source":"picker","video":")" + video + "\"" + extra + "}";
    // A future from std::async waits in its destructor until the start has returned, so the picker
    // has to be answered before the future goes out of scope. The JSON text is captured by value
    // because this function returns first.
    return std::async(std::launch::async,
                      [this, json] { return runBlocking(capture_->start(Json::parse(json))); });
  }
  // Waits up to 500 × 10 ms = 5 s. The count runs on over the whole test, so a second presentation
  // is awaited with n = 2.
  bool waitForPresentations(int n) {
    for (int i = 0; i < 500 && picker_.presentations() < n; ++i) std::this_thread::sleep_for(10ms);
    return picker_.presentations() >= n;
  }
  // Delivers one picture at 1 s and stops with the clock at 2 s, so that the recording ends and
  // another start can be accepted.
  void finishRecording() {
    deliver(StreamOutputType::kScreen, frame(kSecond));
    now_ = 2 * kSecond;
    runBlocking(capture_->stop());
  }
};

TEST_F(SourcePickerTest, APickedWindowIsAWindowSourceAndThePickIsKept) {
  auto started = startPicker();
  ASSERT_TRUE(waitForPresentations(1));
  // The studio's own windows cannot be picked.
  EXPECT_EQ(picker_.configuration().excludedBundleIDs,
            std::vector<std::string>{"com.kestrava.studio"});
  EXPECT_EQ(started.wait_for(100ms), std::future_status::timeout);  // waits for the user
  picker_.pick(pickedWindow());
  ASSERT_TRUE(started.get().ok());
  auto prepared = eventsNamed("prepared").at(0);
  EXPECT_EQ(prepared["cursorTelemetry"], false);
  EXPECT_EQ(prepared["clickTelemetry"], true);
  EXPECT_EQ(prepared["cursorMode"], "embedded");
  EXPECT_EQ(prepared["bounds"], rect(Rect{10, 10, 640, 480}));
  EXPECT_EQ(screen_.lastStream()->filter().window.windowID, 99u);
  finishRecording();

  // A second picker start records the same content without asking again; a region applies
  // relative to the picked window.
  auto again = startPicker(R"(,"region":{"x":20,"y":30,"width":100,"height":100})",
                           (dir_ / "second.mp4").string());
  // Nobody answers a picker this time, so the start can only become ready from the kept choice.
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(again.get().ok());
  EXPECT_EQ(picker_.presentations(), 1);
  // The window's origin plus the region's: 10 + 20 = 30 and 10 + 30 = 40, with the region's own
  // size.
  EXPECT_EQ(eventsNamed("prepared").at(1)["bounds"], rect(Rect{30, 40, 100, 100}));
}

TEST_F(SourcePickerTest, APickedDisplayIsADisplaySource) {
  auto started = startPicker(R"(,"cursorMode":"smooth")");
  ASSERT_TRUE(waitForPresentations(1));
  picker_.pick(pickedDisplay());
  ASSERT_TRUE(started.get().ok());
  auto prepared = eventsNamed("prepared").at(0);
  EXPECT_EQ(prepared["cursorTelemetry"], true);
  EXPECT_EQ(prepared["clickTelemetry"], true);
  EXPECT_EQ(prepared["cursorMode"], "smooth");
  EXPECT_EQ(prepared["bounds"], rect(Rect{1280, 0, 1920, 1080}));
  // In smooth mode the stream leaves the pointer out of the pictures, unlike the embedded mode of
  // a picked window.
  EXPECT_FALSE(screen_.lastStream()->configuration().showsCursor);
}

TEST_F(SourcePickerTest, OtherPickedContentHasNoTelemetryAndNoTimers) {
  auto started = startPicker(R"(,"clicks":true)");
  ASSERT_TRUE(waitForPresentations(1));
  // Only the content rectangle is set; kind and style keep their defaults, so this is neither of
  // the two sources above.
  ContentFilter other;
  other.contentRect = Rect{5, 5, 300, 200};
  picker_.pick(other);
  ASSERT_TRUE(started.get().ok());
  auto prepared = eventsNamed("prepared").at(0);
  EXPECT_EQ(prepared["cursorTelemetry"], false);
  // Clicks were asked for in the start command, but the kind of content decides.
  EXPECT_EQ(prepared["clickTelemetry"], false);
  EXPECT_TRUE(screen_.lastStream()->configuration().showsCursor);
  const SamplersRunning running = samplersRunning();
  EXPECT_FALSE(running.clicks);
  EXPECT_FALSE(running.shapes);
}

TEST_F(SourcePickerTest, CancelAndStartFailureFailTheStart) {
  auto cancelled = startPicker();
  ASSERT_TRUE(waitForPresentations(1));
  picker_.cancel();
  Status s = cancelled.get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().domain, "Capture");
  EXPECT_EQ(s.error().code, 9);
  EXPECT_EQ(s.error().localizedDescription(), "Screen selection was cancelled.");
  makeController();  // the program would have ended here

  auto failed = startPicker();
  // Two, because the cancelled start has already shown the picker once.
  ASSERT_TRUE(waitForPresentations(2));
  picker_.failToStart(Error("X11", 8, "Another application holds the pointer."));
  s = failed.get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().localizedDescription(), "Another application holds the pointer.");
  // Both starts failed while choosing, before any output file was created.
  EXPECT_TRUE(writers_.paths().empty());
}

TEST_F(SourcePickerTest, ASecondStartWhileThePickerWaitsLeavesNoWaitUnanswered) {
  auto first = startPicker();
  ASSERT_TRUE(waitForPresentations(1));
  // One recording at a time: the second start is turned away at once, the first still waits.
  auto second = startPicker();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  // Being turned away is not reported as an error. That no second recording began shows in the
  // single presentation here and the single "prepared" event at the end.
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(picker_.presentations(), 1);
  picker_.pick(pickedWindow());
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(first.get().ok());
  EXPECT_EQ(eventsNamed("prepared").size(), 1u);
}

// The picker on its own: answers that find no wait, and the content kept.
class SourcePickerAloneTest : public ::testing::Test {
 protected:
  Result<ContentFilter> choose() {
    return runBlocking(picker_.choose([this](bool waiting) { waiting_.push_back(waiting); }));
  }
  // The queue and the fake are declared before picker_ so that they are destroyed after it: its
  // destructor still runs a task on this queue.
  SerialQueue mainThread_{"test.main"};
  FakeContentPicker fake_;
  SourcePicker picker_{&fake_, mainThread_};
  std::vector<bool> waiting_;
};

TEST_F(SourcePickerAloneTest, AnAnswerWithNoWaitCompletesNothingAndAnUpdateIsKept) {
  // No choose() has run yet, so these answers find pending_ empty. The update alone leaves
  // something behind, the filter that choose() returns below.
  picker_.pickerDidCancel();
  picker_.pickerStartDidFailWithError(Error("X11", 8, "late"));
  picker_.pickerDidUpdateWithFilter(pickedDisplay());
  picker_.pickerDidCancel();  // a late cancel changes nothing
  Result<ContentFilter> chosen = choose();
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(chosen->display.displayID, 7u);
  // Answered at once: the picker was not shown and no one waited for the user.
  EXPECT_EQ(fake_.presentations(), 0);
  EXPECT_TRUE(waiting_.empty());
}

TEST_F(SourcePickerAloneTest, AWaitForTheUserIsToldAndAnsweredOnce) {
  // choose() blocks its thread until the answer comes, so it runs on another one while the test
  // plays the user.
  auto chosen = std::async(std::launch::async, [this] { return choose(); });
  for (int i = 0; i < 500 && fake_.presentations() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fake_.presentations(), 1);
  fake_.pick(pickedWindow());
  fake_.cancel();  // after the answer: nothing waits any more
  Result<ContentFilter> answer = chosen.get();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->window.windowID, 99u);
  // Filled during the call on the other thread, and read here only after get() has returned. One
  // true and one false show that the late cancel did not end the wait a second time.
  EXPECT_EQ(waiting_, (std::vector<bool>{true, false}));
}

TEST_F(SourcePickerAloneTest, WithoutAPickerTheChoiceFailsAtOnce) {
  SourcePicker none(nullptr, mainThread_);
  // The callback is empty, which choose() checks before each call. Without a picker the wait is
  // completed before it is awaited, so this returns although nobody answers.
  Result<ContentFilter> answer = runBlocking(none.choose({}));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().code, 17);
}

}  // namespace
}  // namespace norvane
