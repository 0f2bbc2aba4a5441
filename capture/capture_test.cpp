#include "capture/capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/capture_test_fixture.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

using CaptureTest = ControllerTest;

// Covers the idle state first, then the default rate. The end of input on an idle controller must
// stay silent, whereas a plain `stop` in the same state reports an error.
TEST_F(CaptureTest, ANewControllerIsIdleAndRecordsAt30FramesASecondByDefault) {
  EXPECT_EQ(capture_->queue().label(), "com.kestrava.norvane.capture");
  // Nothing runs: the end of input has nothing to stop, and no stream or file was made.
  runBlocking(capture_->endOfInput());
  EXPECT_TRUE(fatals().empty());
  EXPECT_FALSE(screen_.lastStream());
  EXPECT_TRUE(writers_.paths().empty());
  // Without the fps option: 1.01 s after the origin is 31 periods of 1/30 s.
  ASSERT_TRUE(start().ok());
  deliver(StreamOutputType::kScreen, frame(kSecond));
  now_ = 2 * kSecond + 10'000'000;
  runBlocking(capture_->stop());
  EXPECT_DOUBLE_EQ(eventsNamed("finished").at(0)["duration"].get<double>(), 31.0 / 30.0);
}

// Audio has no place in the files until a picture has set the origin. The buffers step through the
// cases in order: audio before any image, an idle image, the first complete image, then audio on
// either side of the origin.
TEST_F(CaptureTest, OriginIsTheFirstCompleteImageAndEarlierAudioIsIgnored) {
  ASSERT_TRUE(start(R"(,"systemAudio":true,"microphone":"default")").ok());
  auto prepared = eventsNamed("prepared");
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0]["bounds"], rect(Rect{0, 0, 1280, 720}));
  // Two kinds of sound are asked for, yet there is a single access request.
  EXPECT_EQ(devices_.accessRequests.load(), 1);

  deliver(StreamOutputType::kAudio, audio(1 * kSecond));  // before any image
  // An idle frame carries a time but does not count as a complete picture, so the origin stays
  // unset and `started` is held back.
  deliver(StreamOutputType::kScreen, frame(2 * kSecond, FrameStatus::kIdle));
  EXPECT_FALSE(origin());
  EXPECT_TRUE(eventsNamed("started").empty());

  deliver(StreamOutputType::kScreen, frame(3 * kSecond));
  ASSERT_TRUE(origin());
  EXPECT_EQ(*origin(), MediaTime::fromNanoseconds(3 * kSecond));
  deliver(StreamOutputType::kScreen, frame(3 * kSecond + 33'000'000));
  // The two buffers pin the boundary to the nanosecond: 2.999999999 s is dropped, while 3 s
  // exactly is kept. That is why each audio file below ends up with one sample, although the
  // system audio was delivered three times.
  deliver(StreamOutputType::kAudio, audio(3 * kSecond - 1));   // a moment before the origin
  deliver(StreamOutputType::kMicrophone, audio(3 * kSecond));  // exactly at the origin
  deliver(StreamOutputType::kAudio, audio(3 * kSecond + 5'000'000));

  auto started = eventsNamed("started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0],
            Json::parse(R"({"event":"started","timing":"host-clock","cameraOffset":0})"));
  auto video = writers_.record(videoPath());
  ASSERT_TRUE(video);
  // The session starts at the origin on the host clock, not at zero, so buffers keep their own
  // times and need no shifting.
  EXPECT_EQ(video->sessionStart, MediaTime::fromNanoseconds(3 * kSecond));
  EXPECT_EQ(video->images.size(), 2u);
  auto system = writers_.record(videoPath() + ".system.m4a");
  auto mic = writers_.record(videoPath() + ".microphone.m4a");
  ASSERT_TRUE(system && mic);
  EXPECT_EQ(system->samples.size(), 1u);
  EXPECT_EQ(system->samples[0].pts, MediaTime::fromNanoseconds(3 * kSecond + 5'000'000));
  EXPECT_EQ(mic->samples.size(), 1u);
  EXPECT_TRUE(fatals().empty());
}

// The length is rounded up to the frame grid, and the same end must show in the `finished` event,
// in the video's session and in the sidecar.
TEST_F(CaptureTest, StopRoundsTheEndUpToWholeFramePeriodsAndReports) {
  ASSERT_TRUE(start(R"(,"fps":30)").ok());
  deliver(StreamOutputType::kScreen, frame(10 * kSecond));
  deliver(StreamOutputType::kAudio, audio(10 * kSecond));  // not configured: no system audio output
  // 2.01 s after the origin: 60.3 periods, so 61.
  now_ = 10 * kSecond + 2'010'000'000;
  runBlocking(capture_->stop());
  ASSERT_TRUE(fatals().empty());
  auto finished = eventsNamed("finished");
  ASSERT_EQ(finished.size(), 1u);
  const Json& f = finished[0];
  EXPECT_DOUBLE_EQ(f["duration"].get<double>(), 61.0 / 30.0);
  EXPECT_EQ(f["frames"], 2);  // the first image and its repeat before the end
  EXPECT_EQ(f["droppedFrames"], 0);
  EXPECT_EQ(f["camera"], "");
  EXPECT_EQ(f["systemAudio"], "");
  EXPECT_EQ(f["microphoneAudio"], "");
  EXPECT_EQ(f["cameraFrames"], 0);
  EXPECT_EQ(f["cameraDroppedFrames"], 0);
  EXPECT_EQ(f["cameraOffset"], 0);
  EXPECT_EQ(f["timing"], "host-clock");
  EXPECT_EQ(f["video"], videoPath());
  // The eleven fields checked above plus the event's name. A field added to `finished` fails here
  // until it gets a check of its own.
  EXPECT_EQ(f.size(), 12u);

  auto video = writers_.record(videoPath());
  // The session end is absolute as well: 10 s plus 61/30 s, about 12.033 s on the host clock.
  EXPECT_EQ(video->sessionEnd, MediaTime::fromNanoseconds(10 * kSecond) + MediaTime::make(61, 30));
  EXPECT_TRUE(video->finished);
  // A finished recording lets its writers go (an encoder holds tens of megabytes).
  EXPECT_TRUE(video->released);

  std::ifstream sidecar(videoPath() + ".json");
  std::stringstream text;
  text << sidecar.rdbuf();
  EXPECT_EQ(Json::parse(text.str()), f);
  // No recording runs any more: the next start is taken.
  ASSERT_TRUE(start().ok());
  // An ignored start also succeeds, so the status alone proves nothing; the second `prepared`
  // shows that this start really ran.
  EXPECT_EQ(eventsNamed("prepared").size(), 2u);
}

TEST_F(CaptureTest, AStopAFifthOfAPeriodAfterTheFirstFrameLastsOnePeriod) {
  ASSERT_TRUE(start(R"(,"fps":25)").ok());
  deliver(StreamOutputType::kScreen, frame(kSecond));
  now_ = kSecond + 8'000'000;  // 0.2 of 40 ms
  runBlocking(capture_->stop());
  auto f = eventsNamed("finished").at(0);
  EXPECT_DOUBLE_EQ(f["duration"].get<double>(), 1.0 / 25.0);
  // The first image already fills the single period, so no repeat is added, unlike in the
  // 61-period recording.
  EXPECT_EQ(f["frames"], 1);
}

// Two ways to have no frames: nothing was ever started, or a stream ran but gave no complete
// image. Both end in the same error, and the first must not block the start that follows it.
TEST_F(CaptureTest, StopBeforeAnyImageFailsWithNoFrames) {
  runBlocking(capture_->stop());
  auto errors = fatals();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 10);
  EXPECT_EQ(errors[0].localizedDescription(),
            "No frames were received. Check the selected source and camera.");

  ASSERT_TRUE(start().ok());
  deliver(StreamOutputType::kScreen, frame(kSecond, FrameStatus::kBlank));
  runBlocking(capture_->stop());
  // A blank image is no picture: this recording has no frames either.
  ASSERT_EQ(fatals().size(), 2u);
  EXPECT_EQ(fatals()[1].code, 10);
}

TEST_F(CaptureTest, OverlappingStopsRunTheSequenceOnce) {
  ASSERT_TRUE(start().ok());
  deliver(StreamOutputType::kScreen, frame(kSecond));
  now_ = 2 * kSecond;
  // Keeps the first stop busy finishing the video, which gives the other threads time to arrive
  // while it is under way.
  writers_.knobs->readyAfterPolls = 30;  // the repeat at finish waits a while
  std::vector<std::thread> stoppers;
  std::atomic<int> returned{0};
  for (int i = 0; i < 4; ++i) {
    stoppers.emplace_back([&] {
      runBlocking(capture_->stop());
      // Every stop returns only once the sequence has written its event.
      EXPECT_EQ(eventsNamed("finished").size(), 1u);
      ++returned;
    });
  }
  for (auto& t : stoppers) t.join();
  EXPECT_EQ(returned.load(), 4);
  EXPECT_EQ(eventsNamed("finished").size(), 1u);
  // The event count alone could hide a repeated shutdown, so the stream's own count is checked
  // too.
  EXPECT_EQ(screen_.lastStream()->stopCalls(), 1);
  EXPECT_TRUE(fatals().empty());
}

// Covers the end of input before, during and after a recording. The last call must neither write a
// second `finished` nor report a recording without frames.
TEST_F(CaptureTest, EndOfInputStopsARunningRecordingOnlyOnce) {
  runBlocking(capture_->endOfInput());  // nothing started: nothing to do
  EXPECT_TRUE(fatals().empty());
  ASSERT_TRUE(start().ok());
  deliver(StreamOutputType::kScreen, frame(kSecond));
  now_ = 3 * kSecond;
  runBlocking(capture_->endOfInput());
  EXPECT_EQ(eventsNamed("finished").size(), 1u);
  runBlocking(capture_->endOfInput());
  EXPECT_EQ(eventsNamed("finished").size(), 1u);
  EXPECT_TRUE(fatals().empty());
}

// State left from the first take, such as the origin, the sinks or the stop flag, must not leak
// into the second. Counting the events matters because a start that was wrongly ignored would
// still return success.
TEST_F(CaptureTest, TwoRecordingsInOneController) {
  for (int take = 0; take < 2; ++take) {
    std::string path = (dir_ / ("take" + std::to_string(take) + ".mp4")).string();
    ASSERT_TRUE(runBlocking(capture_->start(Json{
                                {"command", "start"}, {"source", "window:99"}, {"video", path}}))
                    .ok());
    deliver(StreamOutputType::kScreen, frame((take + 1) * 10 * kSecond));
    now_ = (take + 1) * 10 * kSecond + kSecond;
    runBlocking(capture_->stop());
  }
  EXPECT_EQ(eventsNamed("prepared").size(), 2u);
  EXPECT_EQ(eventsNamed("finished").size(), 2u);
  EXPECT_TRUE(fatals().empty());
}

// Each case has one fault, and the code tells which check caught it: 7 for the source, 8 for the
// region, 11 for the frame rate. An unknown screen and a malformed window number share code 7. The
// last rate is 2^32, just past what 32 bits hold.
TEST_F(CaptureTest, StartErrors) {
  struct Case {
    std::string options;
    int64_t code;
  } cases[] = {
      {R"({"command":"start","source":"screen:8"})", 7},
      {R"({"command":"start","source":"window:abc"})", 7},
      {R"({"command":"start","source":"screen:7","region":{"width":63,"height":100}})", 8},
      {R"({"command":"start","source":"screen:7","fps":0})", 11},
      {R"({"command":"start","source":"screen:7","fps":-30})", 11},
      {R"({"command":"start","source":"screen:7","fps":4294967296})", 11},
  };
  for (const auto& c : cases) {
    Status s = runBlocking(capture_->start(Json::parse(c.options)));
    ASSERT_FALSE(s.ok()) << c.options;
    EXPECT_EQ(s.error().code, c.code) << c.options;
    // A failed start ends the process in the program; the next case is a new one.
    makeController();
  }
  devices_.microphoneGranted = false;
  Status refused = runBlocking(
      capture_->start(Json::parse(R"({"command":"start","source":"screen:7","microphone":"x"})")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 2);
  EXPECT_EQ(refused.error().localizedDescription(),
            "The microphone cannot be used: the sound server (PulseAudio, or PipeWire's PulseAudio "
            "service) cannot be reached. Start it, or check PULSE_SERVER, then try again.");
}

TEST_F(CaptureTest, AStopDuringTheCountdownIsARecordingWithoutFrames) {
  // The start does not return until the countdown is over or a stop overtakes it, so it needs a
  // thread of its own. Being overtaken counts as success.
  std::thread starter([this] { EXPECT_TRUE(start(R"(,"countdown":2)").ok()); });
  // Stop once `prepared` is out, while the countdown runs.
  ASSERT_EQ(waitForEvents("prepared", 1).size(), 1u);
  runBlocking(capture_->stop());
  starter.join();
  ASSERT_EQ(fatals().size(), 1u);
  EXPECT_EQ(fatals()[0].code, 10);
  // The stream was neither started nor asked to stop, and takes no media.
  EXPECT_FALSE(screen_.lastStream()->running());
  EXPECT_EQ(screen_.lastStream()->stopCalls(), 0);
  // Hands the controller a complete image directly, on the queue where the stream's buffers
  // belong. It would set the origin if the controller were taking media, so the missing `started`
  // event and files show that it is not.
  capture_->queue().sync([this] {
    capture_->streamDidOutputSampleBuffer(*screen_.lastStream(), frame(3 * kSecond),
                                          StreamOutputType::kScreen);
  });
  EXPECT_TRUE(eventsNamed("started").empty());
  EXPECT_TRUE(writers_.paths().empty());
}

TEST_F(CaptureTest, CountdownDelaysTheMomentMediaIsTaken) {
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(start(R"(,"countdown":1)").ok());
  // Measured in real time, not with `now_`. There is no upper bound, since a loaded machine may
  // take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(eventsNamed("prepared").size(), 1u);
}

// An ending by error still has to leave finished files, but it reports through `fatal` and writes
// no `finished` event.
TEST_F(CaptureTest, TheStreamStoppingOnItsOwnFinishesTheFilesThenIsFatalUnlessAStopIsUnderWay) {
  ASSERT_TRUE(start(R"(,"systemAudio":true)").ok());
  deliver(StreamOutputType::kScreen, frame(kSecond));
  deliver(StreamOutputType::kAudio, audio(kSecond));
  deliver(StreamOutputType::kScreen, frame(kSecond + kSecond / 2));
  // The display went away 0.51 s into the recording: the files end on the next frame period.
  now_ = kSecond + 510'000'000;
  screen_.lastStream()->failWith(Error("X11", 1, "The recorded window was closed."));
  // The fatal error is reported after the files are finished, so once it has arrived the writers'
  // records can be checked without further waiting.
  ASSERT_EQ(waitForFatals(1).size(), 1u);
  EXPECT_EQ(fatals()[0].localizedDescription(), "The recorded window was closed.");
  for (const std::string& path : {videoPath(), videoPath() + ".system.m4a"}) {
    SCOPED_TRACE(path);
    auto record = writers_.record(path);
    ASSERT_TRUE(record);
    std::lock_guard lock(record->mutex);
    EXPECT_TRUE(record->finished);
    // 0.51 s is 15.3 periods of 1/30 s, rounded up to 16, and both files share that end.
    EXPECT_EQ(record->sessionEnd, MediaTime::fromNanoseconds(kSecond) + MediaTime::make(16, 30));
  }
  EXPECT_TRUE(eventsNamed("finished").empty());

  // After such an ending, a stop (the end of input racing the exit) has nothing left to do, and
  // a late report of the stream changes nothing.
  now_ = 2 * kSecond;
  runBlocking(capture_->stop());
  screen_.lastStream()->failWith(Error("X11", 1, "late"));
  EXPECT_EQ(fatals().size(), 1u);
  EXPECT_TRUE(eventsNamed("finished").empty());
}

// `prepared` announces which telemetry will come, and the samplers really running must agree with
// it.
TEST_F(CaptureTest, AWindowSourceSamplesClicksButNotTheCursorShape) {
  ASSERT_TRUE(
      runBlocking(capture_->start(
                      Json{{"command", "start"}, {"source", "window:99"}, {"video", videoPath()}}))
          .ok());
  auto prepared = eventsNamed("prepared").at(0);
  EXPECT_EQ(prepared["cursorTelemetry"], false);
  EXPECT_EQ(prepared["clickTelemetry"], true);
  const SamplersRunning running = samplersRunning();
  EXPECT_TRUE(running.clicks);
  EXPECT_FALSE(running.shapes);
}

TEST_F(CaptureTest, AStreamReportDuringAStopIsNotAnError) {
  ASSERT_TRUE(start().ok());
  deliver(StreamOutputType::kScreen, frame(kSecond));
  now_ = 2 * kSecond;
  runBlocking(capture_->stop());
  // The report arrives after `stop` has returned. It must neither become a fatal error nor end the
  // recording a second time.
  screen_.lastStream()->failWith(Error("X11", 1, "late"));
  EXPECT_TRUE(fatals().empty());
  EXPECT_EQ(eventsNamed("finished").size(), 1u);
}

}  // namespace
}  // namespace norvane
