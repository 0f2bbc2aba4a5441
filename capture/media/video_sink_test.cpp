/*
 * Checks the bit rate rule by itself, then the sink against a fake writer, and last against the
 * FFmpeg writer by probing the files it leaves. In the fake tests the factory's knobs switch
 * failures and readiness at chosen moments, and record_ holds what the sink from the latest make()
 * handed over. Appends go in first, then finish is run to its end with runBlocking, and only after
 * that are counts and file contents compared.
 */
#include "capture/media/video_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "platform/fakes/fake_media_writer.h"
#include "platform/ffmpeg/ffmpeg_media_writer.h"
#include "tests/support/media_probe.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

// The recording's origin sits at 7 s, not at zero, so a time that was not made relative to the
// session start would show up as wrong. Negative offsets stay positive on the time line:
// videoAt(-0.1) is 6,900,000,000 ns. Rounding rather than truncating keeps a value such as 0.033 s
// from landing one nanosecond short.
MediaTime videoAt(double s) {
  return MediaTime::fromNanoseconds(7'000'000'000 + static_cast<int64_t>(std::llround(s * 1e9)));
}

struct BitRateCase {
  int64_t width, height, fps, expected;
};

// The first row comes to 2,211,840 before the floor applies, and the 7680 × 4320 row to
// 238,878,720 before the ceiling does. In the last two rows width × height itself overflows, so
// the result is picked by sign alone: no negative factor gives the ceiling, one negative factor
// gives the floor.
TEST(VideoSinkBitRate, FollowsTheRuleWithFloorAndCeiling) {
  for (const BitRateCase& c : std::vector<BitRateCase>{
           {640, 480, 30, 12'000'000},      // below the floor
           {1920, 1080, 30, 14'929'920},    // 0.24 × 62,208,000
           {2560, 1440, 60, 53'084'160},    //
           {3840, 2160, 60, 119'439'360},   // just below the ceiling
           {7680, 4320, 30, 120'000'000},   // above the ceiling
           {0, 0, 0, 12'000'000},           //
           {INT64_MAX, 2, 1, 120'000'000},  // a product beyond 64 bits
           {INT64_MAX, -2, 1, 12'000'000},  //
       }) {
    EXPECT_EQ(VideoSink::averageBitsPerSecond(c.width, c.height, c.fps), c.expected)
        << c.width << "x" << c.height << "@" << c.fps;
  }
}

class VideoSinkTest : public testing::Test {
 protected:
  // The record is looked up by path after the creation, so each call points record_ at the newest
  // file. A failed creation returns null besides the failed expectation, which is why callers that
  // use the sink have to cope with null.
  std::shared_ptr<VideoSink> make(const std::string& path = "/rec/take.mp4") {
    auto sink = VideoSink::create(factory_, path, 1920, 1080, 30, videoAt(0));
    EXPECT_TRUE(sink.ok());
    record_ = factory_.record(path);
    return sink.ok() ? sink.value() : nullptr;
  }
  // Times as the sink handed them to the writer, on the recording's time line and not yet relative
  // to the session start. They are copied under the record's lock, so the caller compares a list
  // that no longer changes.
  std::vector<MediaTime> times() {
    std::lock_guard lock(record_->mutex);
    std::vector<MediaTime> t;
    for (auto& [image, pts] : record_->images) t.push_back(pts);
    return t;
  }
  // The pictures' times as the file holds them, in the fake's ticks from the session start.
  std::vector<int64_t> writtenTicks() {
    std::lock_guard lock(record_->mutex);
    std::vector<int64_t> t;
    for (auto& [image, ticks] : record_->written) t.push_back(ticks);
    return t;
  }
  FakeMediaWriterFactory factory_;
  std::shared_ptr<FakeWriterRecord> record_;
};

TEST_F(VideoSinkTest, CreatesAnH264WriterWithTheRecordingSettings) {
  auto sink = make();
  ASSERT_TRUE(sink);
  EXPECT_EQ(record_->type, FileType::kMPEG4);
  ASSERT_TRUE(record_->video);
  EXPECT_EQ(record_->video->width, 1920);
  EXPECT_EQ(record_->video->height, 1080);
  // 1920 × 1080 × 30 × 0.24, between the floor and the ceiling and so passed on unchanged.
  EXPECT_EQ(record_->video->averageBitsPerSecond, 14'929'920);
  EXPECT_EQ(record_->video->expectedSourceFrameRate, 30);
  // Two seconds of frames: 2 × 30.
  EXPECT_EQ(record_->video->maxKeyFrameInterval, 60);
  EXPECT_FALSE(record_->video->allowFrameReordering);
  EXPECT_TRUE(record_->video->highProfile);
  EXPECT_EQ(record_->sessionStart, videoAt(0));
  EXPECT_EQ(sink->frames(), 0);
  EXPECT_EQ(sink->dropped(), 0);
}

TEST_F(VideoSinkTest, CreationFailsWithTheWritersError) {
  // The sink made here is gone at the end of this statement, yet its path stays taken in the
  // factory, so the second creation meets an existing file.
  ASSERT_TRUE(make("/rec/a.mp4"));
  auto again = VideoSink::create(factory_, "/rec/a.mp4", 640, 480, 30, videoAt(0));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, 516);  // the fake's "file exists"
  factory_.knobs->failStart = true;
  auto refused = VideoSink::create(factory_, "/rec/b.mp4", 640, 480, 30, videoAt(0));
  // The path is new this time, so the failure can only come from the knob. The writer's own code
  // has to pass through create unchanged, not be replaced by the sink's fallback error.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, -12413);
}

TEST_F(VideoSinkTest, AppendWritesLaterPicturesAndIgnoresOthers) {
  auto sink = make();
  ImageRef image = makeImage(4, 4);
  sink->append(image, videoAt(0.0));   // the first is always tried
  sink->append(image, videoAt(0.0));   // same time: ignored
  sink->append(image, videoAt(-0.1));  // earlier: ignored
  sink->append(image, videoAt(0.033));
  EXPECT_EQ(sink->frames(), 2);
  EXPECT_EQ(sink->dropped(), 0);
  EXPECT_EQ(times(), (std::vector<MediaTime>{videoAt(0.0), videoAt(0.033)}));
  EXPECT_EQ(record_->images[0].first, image);  // by reference
}

TEST_F(VideoSinkTest, PicturesFromAKnownEndOnAreNotWritten) {
  auto sink = make();
  sink->append(makeImage(4, 4), videoAt(0.0));
  // The end is exclusive: of the three pictures below, 0.4 is still before it, 0.5 is exactly on
  // it and 0.6 is past it.
  sink->endAt(videoAt(0.5));
  EXPECT_EQ(record_->sessionEnd, videoAt(0.5));  // the writer repeats nothing past it
  sink->append(makeImage(4, 4), videoAt(0.4));
  sink->append(makeImage(4, 4), videoAt(0.5));
  sink->append(makeImage(4, 4), videoAt(0.6));
  EXPECT_EQ(times(), (std::vector<MediaTime>{videoAt(0.0), videoAt(0.4)}));
  // The fake's track counts 90,000 ticks a second, so 0.4 s is 36,000.
  EXPECT_EQ(writtenTicks(), (std::vector<int64_t>{0, 36'000}));
  // The end is tested before the encoder's readiness, so a picture past the end is ignored and
  // never counts as dropped.
  EXPECT_EQ(sink->dropped(), 0);
}

TEST_F(VideoSinkTest, TheFileStartsAtTheSessionStartWithTheFirstPicture) {
  auto sink = make();
  sink->append(makeImage(4, 4), videoAt(0.2));
  sink->append(makeImage(4, 4), videoAt(0.3));
  EXPECT_EQ(times(), (std::vector<MediaTime>{videoAt(0.2), videoAt(0.3)}));
  // Only the first picture is moved, from 0.2 s to tick 0. The second keeps its place at 0.3 ×
  // 90,000 = 27,000; had the whole track been shifted it would be at 9,000.
  EXPECT_EQ(writtenTicks(), (std::vector<int64_t>{0, 27'000}));
}

TEST_F(VideoSinkTest, NotReadyDropsAndCountsWithoutTouchingTheLastPicture) {
  auto sink = make();
  sink->append(makeImage(4, 4), videoAt(0.0));
  // The knob acts on a sink that already exists, so the queue can be made full and free again
  // between two appends.
  factory_.knobs->ready = false;
  sink->append(makeImage(4, 4), videoAt(0.1));
  sink->append(makeImage(4, 4), videoAt(0.2));
  EXPECT_EQ(sink->dropped(), 2);
  factory_.knobs->ready = true;
  // A dropped picture does not move the last time: 0.05 is still later than the last written.
  sink->append(makeImage(4, 4), videoAt(0.05));
  // The pictures at 0.0 and 0.05. Had the dropped one at 0.2 become the last time, 0.05 would have
  // been ignored and the count would still be 1.
  EXPECT_EQ(sink->frames(), 2);
  // A refused picture is not counted either way.
  factory_.knobs->refuseAppends = true;
  // This one is later than 0.05 and the encoder is ready, so it gets as far as appendImage and is
  // refused there, before the sink updates its last picture, time or count.
  sink->append(makeImage(4, 4), videoAt(0.3));
  EXPECT_EQ(sink->frames(), 2);
  EXPECT_EQ(sink->dropped(), 2);
}

// One run of finish. Times are seconds from the origin; `frames` and `dropped` are the sink's
// counts after finish, so they include what became of the repeated picture.
struct FinishCase {
  const char* name;
  std::vector<double> pictures;  // times of the appended pictures
  double end;
  int readyAfterPolls;  // 0: ready at once; -1: never ready during finish
  std::vector<double> written;
  int64_t frames;
  int64_t dropped;
};

class VideoSinkFinishTest : public VideoSinkTest, public testing::WithParamInterface<FinishCase> {};

TEST_P(VideoSinkFinishTest, RepeatsTheLastPictureIntoTheLastFramePeriod) {
  const FinishCase& c = GetParam();
  auto sink = make();
  ImageRef last;
  for (double t : c.pictures) {
    last = makeImage(4, 4);
    sink->append(last, videoAt(t));
  }
  // The poll count restarts after the appends, because each append asks for readiness too. The
  // readiness knobs are also set only now, so that the pictures above are all taken.
  factory_.knobs->polls = 0;
  if (c.readyAfterPolls > 0) {
    factory_.knobs->readyAfterPolls = c.readyAfterPolls;
  } else if (c.readyAfterPolls < 0) {
    factory_.knobs->ready = false;
  }
  // The end is built as a whole number of thirtieths, so that one period before it is exact. For
  // EndWithinOnePeriod it is 16/30 s: the repeat would belong at 15/30 s, where the last picture
  // already is, and none is made. For EndFurther it is 30/30 s: the repeat belongs at 29/30 s,
  // 14/30 s after the last picture, and is made.
  MediaTime end = videoAt(0) + MediaTime::make(static_cast<int64_t>(std::llround(c.end * 30)), 30);
  Status status = runBlocking(sink->finish(end, 30));
  EXPECT_TRUE(status.ok());
  std::vector<MediaTime> expected;
  for (double t : c.written) {
    expected.push_back(t < 0 ? end - MediaTime::make(1, 30) : videoAt(t));
  }
  EXPECT_EQ(times(), expected);
  std::vector<int64_t> expectedTicks;
  for (const MediaTime& t : expected) {
    // Offsets from the session start equal the written ticks here because the cases with pictures
    // begin at 0.0, so the move of the first picture to tick 0 changes nothing.
    expectedTicks.push_back((t - videoAt(0)).convertScale(kFakeTrackTimeBase).value());
  }
  EXPECT_EQ(writtenTicks(), expectedTicks);
  EXPECT_EQ(sink->frames(), c.frames);
  EXPECT_EQ(sink->dropped(), c.dropped);
  if (!c.written.empty() && c.written.back() < 0) {
    // The repeat is the same image object as the last append, not a copy of it.
    EXPECT_EQ(record_->images.back().first, last);
  }
  EXPECT_EQ(record_->sessionEnd, end);
  EXPECT_TRUE(record_->finished);
  if (c.readyAfterPolls < 0) {
    // Finish asks 100 times with a pause of 10 ms after each, about a second in all. Then append
    // asks once more and drops the picture, which is the one drop this case expects.
    EXPECT_EQ(factory_.knobs->polls.load(), 100 + 1);
  }
}

// -1 in `written` stands for the repeated picture at end − 1/30 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoSinkFinishTest,
    testing::Values(FinishCase{"NoPictures", {}, 1.0, 0, {}, 0, 0},
                    FinishCase{
                        "EndWithinOnePeriod", {0.0, 0.5}, 0.5 + 1 / 30.0, 0, {0.0, 0.5}, 2, 0},
                    FinishCase{"EndFurther", {0.0, 0.5}, 1.0, 0, {0.0, 0.5, -1}, 3, 0},
                    FinishCase{"ReadyAfterWaiting", {0.0}, 1.0, 50, {0.0, -1}, 2, 0},
                    FinishCase{"NeverReady", {0.0}, 1.0, -1, {0.0}, 1, 1}),
    [](const testing::TestParamInfo<FinishCase>& p) { return std::string(p.param.name); });

TEST_F(VideoSinkTest, FinishFailsWithTheWritersErrorOrCode12) {
  auto sink = make("/rec/one.mp4");
  factory_.knobs->failFinish = true;
  // No picture was appended, so there is nothing to repeat and finish goes straight to closing the
  // file.
  Status status = runBlocking(sink->finish(videoAt(1), 30));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, -12412);

  // failFinish is still set, so the writer again does not complete but now has no error to give,
  // and the sink's own error is what comes back.
  factory_.knobs->finishWithoutError = true;
  auto other = VideoSink::create(factory_, "/rec/two.mp4", 640, 480, 30, videoAt(0));
  ASSERT_TRUE(other.ok());
  status = runBlocking(other.value()->finish(videoAt(1), 30));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().domain, "Capture");
  EXPECT_EQ(status.error().code, 12);
  EXPECT_EQ(status.error().localizedDescription(), "Video writer did not finish.");
}

// The same sink on the FFmpeg writer, checked in the file it writes.
class VideoSinkFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("norvane-videosink-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // After a failure the directory stays, so the file that failed the checks can be looked at.
    if (!HasFailure()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

// A picture whose content shifts with `index`, so that neighbouring pictures differ. The casts
// keep the low 8 bits: at y = 0 and index 1 the second byte is 255. Pixels are 4 bytes wide and
// each row is reached through row(), so nothing is assumed about padding between rows.
ImageRef gradient(int width, int height, int index) {
  ImageRef image = makeImage(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image->row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(x + 3 * index);
      p[1] = static_cast<uint8_t>(y - index);
      p[2] = static_cast<uint8_t>((x * y) >> 4);
      p[3] = 255;
    }
  }
  return image;
}

TEST_F(VideoSinkFileTest, WritesAnH264FileThatEndsAtTheEndTime) {
  FFmpegWriterOptions options;
  options.idleFlushAfter = std::chrono::milliseconds(0);  // frame-exact counts
  options.videoQueueFrames = 64;  // pictures come faster than real time here: none is dropped
  FFmpegMediaWriterFactory factory(options);
  std::string path = (dir_ / "take.mp4").string();
  auto created = VideoSink::create(factory, path, 640, 360, 30, videoAt(0));
  ASSERT_TRUE(created.ok()) << created.error().fullDescription();
  auto sink = created.value();
  for (int i = 0; i < 60; ++i) {
    // A still screen sends nothing for a while: no pictures from 1.0 s to 1.5 s.
    if (i >= 30 && i < 45) continue;
    sink->append(gradient(640, 360, i), videoAt(i / 30.0));
  }
  ASSERT_EQ(sink->dropped(), 0);
  // The last picture is at 59/30 s and the repeat belongs at 60/30 s. The gap is a whole period,
  // more than the half that is needed, so finish adds it.
  MediaTime end = videoAt(0) + MediaTime::make(61, 30);  // 2.033 s
  Status status = runBlocking(sink->finish(end, 30));
  ASSERT_TRUE(status.ok()) << status.error().fullDescription();
  EXPECT_EQ(sink->frames(), 30 + 15 + 1);  // with the repeated last picture

  auto facts = test::probeMedia(path);
  ASSERT_TRUE(facts.ok()) << facts.error().fullDescription();
  EXPECT_EQ(facts->codec, "h264");
  EXPECT_EQ(facts->profile, "High");
  EXPECT_EQ(facts->width, 640);
  EXPECT_EQ(facts->height, 360);
  EXPECT_FALSE(facts->hasBFrames);
  // 640 × 360 × 30 × 0.24 is 1,658,880, so the floor of 12 Mbit/s applies; x264 states it in
  // kbit/s.
  EXPECT_EQ(test::x264Setting(facts->x264Settings, "bitrate"), 12000);
  EXPECT_EQ(test::x264Setting(facts->x264Settings, "keyint"), 60);
  EXPECT_EQ(test::x264Setting(facts->x264Settings, "bframes"), 0);
  EXPECT_EQ(facts->declaredBitRate, 12'000'000);
  ASSERT_EQ(facts->pts.size(), 46u);
  // Entry 30 is the first picture after the gap, made with i = 45. One period is 3,000 ticks,
  // 90,000 / 30.
  EXPECT_EQ(facts->pts[30], 45 * 3000);     // after the still stretch, at its own time
  EXPECT_EQ(facts->pts.back(), 60 * 3000);  // the repeat, one period before the end
  EXPECT_EQ(facts->durationTicks, 61 * 3000);
  auto probed = test::ffprobeDurations(path);
  ASSERT_TRUE(probed.ok());
  EXPECT_EQ(probed->first, "2.033333");
  EXPECT_EQ(probed->second, "2.033333");
}

TEST_F(VideoSinkFileTest, FramesCountThePicturesTheFileHolds) {
  // Pictures the sink handed over that the file cannot hold are not counted: one taken after the
  // end (between the stop instant and the close of the routing), one from before the origin that
  // a picture at the origin replaces.
  struct Case {
    const char* name;
    std::vector<double> times;  // seconds from the origin
    int64_t frames;             // pictures in the file
  };
  const std::vector<double> regular = [] {
    std::vector<double> t;
    for (int i = 0; i < 60; ++i) t.push_back(i / 30.0);
    return t;
  }();
  std::vector<double> late = regular;
  // No endAt is called, so append accepts this picture. It lies after the repeat's place at 2.0 s,
  // so finish adds no repeat: 61 pictures are handed over and 60 are in the file.
  late.push_back(2.05);  // the end is 61/30 s
  // Here finish does add the repeat, so 62 pictures are handed over: this one, the 60 regular ones
  // and the repeat. The file holds 61.
  std::vector<double> early = {-0.1};
  early.insert(early.end(), regular.begin(), regular.end());
  FFmpegWriterOptions options;
  options.idleFlushAfter = std::chrono::milliseconds(0);
  options.videoQueueFrames = 64;
  FFmpegMediaWriterFactory factory(options);
  for (const Case& c : {Case{"late", late, 60}, Case{"early", early, 61}}) {
    SCOPED_TRACE(c.name);
    std::string path = (dir_ / (std::string(c.name) + ".mp4")).string();
    auto created = VideoSink::create(factory, path, 320, 180, 30, videoAt(0));
    ASSERT_TRUE(created.ok());
    auto sink = created.value();
    for (size_t i = 0; i < c.times.size(); ++i) {
      sink->append(gradient(320, 180, static_cast<int>(i)), videoAt(c.times[i]));
    }
    ASSERT_TRUE(runBlocking(sink->finish(videoAt(0) + MediaTime::make(61, 30), 30)).ok());
    auto facts = test::probeMedia(path);
    ASSERT_TRUE(facts.ok());
    EXPECT_EQ(static_cast<int64_t>(facts->pts.size()), c.frames);
    // The sink counted 61 or 62 while appending; it matches the file only because finish replaces
    // its count with the writer's.
    EXPECT_EQ(sink->frames(), c.frames);
  }
}

}  // namespace
}  // namespace norvane
