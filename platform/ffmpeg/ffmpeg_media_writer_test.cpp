#include "platform/ffmpeg/ffmpeg_media_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "platform/core/log.h"
#include "platform/ffmpeg/video_encoder.h"
#include "tests/support/media_probe.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace norvane {
namespace {

namespace fs = std::filesystem;

constexpr double kPi = 3.14159265358979323846;

// GoogleTest builds a new fixture object for each test, so the folder and the kept-alive factory,
// with its running-encoder count, start fresh every time.
class FFmpegWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel processes out of each
    // other's folders.
    dir_ =
        fs::temp_directory_path() / ("norvane-ffmpeg-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, and a failed run leaves its folder behind. Since createWriter
    // refuses an existing file, leftovers have to go before the test starts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // After a failure the recorded files stay on disk, so that they can be opened and examined.
    if (!HasFailure()) fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Frame-exact counts: no keep-alive pictures, no idle flushes.
  FFmpegMediaWriterFactory exactFactory() {
    FFmpegWriterOptions options;
    options.idleFlushAfter = std::chrono::milliseconds(0);
    // The tests append as fast as they can and do not wait for the encoder, so the queues must
    // hold a whole recording: at most 150 pictures and 6000 audio buffers here, well below these
    // limits.
    options.videoQueueFrames = 1000;
    options.audioQueueBuffers = 100000;
    return FFmpegMediaWriterFactory(options);
  }

  // A 64×48 writer at 30 fps whose waiting pictures are kept alive every 100 ms, its session
  // started at 0 and its first picture appended `first` seconds from there; null when it could
  // not start.
  std::unique_ptr<MediaFileWriter> startKeptAlive(const std::string& file, MediaWriterInput*& input,
                                                  double first = 0);

  // Ends a recording in the order the writer expects: the end time first, then no more input, then
  // completion. The completion handler runs asynchronously and refers to the local promise, so the
  // wait also keeps that promise alive until the handler has used it. When this returns, the
  // status and the file are final.
  static void finish(MediaFileWriter& writer, MediaWriterInput& input, MediaTime end) {
    writer.endSession(end);
    input.markAsFinished();
    std::promise<void> done;
    writer.finishWriting([&] { done.set_value(); });
    done.get_future().wait();
  }

  // Static because it initializes a member, keptAliveFactory_, while the fixture is still being
  // constructed. A period of 100 ms instead of the default second brings several repeats within a
  // short test.
  static FFmpegWriterOptions keptAliveOptions() {
    FFmpegWriterOptions options;
    options.idleFlushAfter = std::chrono::milliseconds(100);
    return options;
  }

  fs::path dir_;
  FFmpegMediaWriterFactory keptAliveFactory_{keptAliveOptions()};
};

MediaTime seconds(double s, MediaTime base = MediaTime::fromNanoseconds(5'000'000'000)) {
  return base + MediaTime::fromNanoseconds(static_cast<int64_t>(std::llround(s * 1e9)));
}

// A picture that differs from frame to frame: a gradient with a moving bar.
ImageRef picture(int width, int height, int index) {
  // Rows are reached through row(y) because the stride may be wider than four bytes a pixel.
  ImageRef image = makeImage(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image->row(y);
    for (int x = 0; x < width; ++x) {
      // The bar is 16 pixels wide, repeats every 128 and moves 8 to the left per index: x 0 to 15
      // at index 0, x 0 to 7 at index 1. In a picture 64 wide it has left the frame by index 2,
      // but the first channel's gradient still shifts with the index, so neighbouring pictures
      // keep differing.
      bool bar = ((x + index * 8) / 16) % 8 == 0;
      row[4 * x + 0] = static_cast<uint8_t>(bar ? 255 : x + index);
      row[4 * x + 1] = static_cast<uint8_t>(y * 2);
      row[4 * x + 2] = static_cast<uint8_t>(bar ? 0 : (x ^ y));
      row[4 * x + 3] = 255;
    }
  }
  return image;
}

// Two settings matter to the checks. The key frame interval is two seconds, so 30 fps must show up
// as keyint 60. Reordering is off, so packets are stored in display order and their times can be
// compared directly with the order of the appends.
VideoOutputSettings videoSettings(int width, int height, int fps, int64_t bitRate) {
  VideoOutputSettings s;
  s.width = width;
  s.height = height;
  s.averageBitsPerSecond = bitRate;
  s.expectedSourceFrameRate = fps;
  s.maxKeyFrameInterval = 2 * fps;
  s.allowFrameReordering = false;
  s.highProfile = true;
  return s;
}

std::unique_ptr<MediaFileWriter> FFmpegWriterTest::startKeptAlive(const std::string& file,
                                                                  MediaWriterInput*& input,
                                                                  double first) {
  // The caller gets null on any failed step and asserts on it, because a fatal GoogleTest
  // assertion cannot be used in a function that returns a value.
  auto writer = keptAliveFactory_.createWriter(file, FileType::kMPEG4);
  if (!writer.ok()) return nullptr;
  input = (*writer)->addVideoInput(videoSettings(64, 48, 30, 12'000'000));
  if (!input || !(*writer)->startWriting()) return nullptr;
  (*writer)->startSession(seconds(0));
  if (!input->appendImage(picture(64, 48, 0), seconds(first))) return nullptr;
  // Moving the owning pointer leaves the writer object where it is, so the input pointer handed
  // out through the reference parameter stays usable for as long as the caller keeps the writer.
  return std::move(writer.value());
}

// Makes one interleaved float buffer with the same wave in every channel. phaseStart is the number
// of frames already played: passing k * 960 for the k-th buffer of 960 frames continues the wave
// without a jump. Left at 0, the wave starts at a zero crossing, which makes the start of a buffer
// easy to find.
std::shared_ptr<const AudioData> sine(double rate, int channels, int64_t frames, double freq,
                                      double amplitude, int64_t phaseStart = 0) {
  auto data = std::make_shared<AudioData>();
  data->format = AudioFormat::float32Interleaved(rate, static_cast<uint32_t>(channels));
  data->frames = frames;
  data->planes.resize(1);
  // Four bytes per float sample, with the channels interleaved in a single plane.
  data->planes[0].resize(static_cast<size_t>(frames * channels) * 4);
  auto* out = reinterpret_cast<float*>(data->planes[0].data());
  for (int64_t i = 0; i < frames; ++i) {
    float v =
        static_cast<float>(amplitude * std::sin(2 * kPi * freq * double(i + phaseStart) / rate));
    for (int c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return data;
}

AudioOutputSettings audioSettings(double rate, int channels, int64_t bitRate) {
  AudioOutputSettings s;
  s.sampleRate = rate;
  s.channels = channels;
  s.channelLayoutTag = channels == 1 ? kChannelLayoutTagMono : kChannelLayoutTagStereo;
  s.bitRate = bitRate;
  return s;
}

TEST_F(FFmpegWriterTest, VideoFileCarriesTheEncoderSettingsAndEndsAtTheEndTime) {
  // The exact factory adds no repeats, so the file must hold one packet per appended picture.
  auto factory = exactFactory();
  std::string file = path("take.mp4");
  auto writer = factory.createWriter(file, FileType::kMPEG4);
  ASSERT_TRUE(writer.ok()) << writer.error().fullDescription();
  MediaWriterInput* input = (*writer)->addVideoInput(videoSettings(320, 240, 30, 12'000'000));
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE((*writer)->startWriting()) << (*writer)->error()->fullDescription();
  MediaTime origin = seconds(0);
  (*writer)->startSession(origin);
  // 150 pictures at irregular times (variable frame rate), 5 s in all.
  std::vector<int64_t> ticks;
  for (int i = 0; i < 150; ++i) {
    // Every third picture comes 4 ms late: picture 1 lands on tick 3360 instead of 3000. The order
    // is kept, since 4 ms is much shorter than a frame period.
    double t = i / 30.0 + (i % 3 == 1 ? 0.004 : 0.0);
    ASSERT_TRUE(input->isReadyForMoreMediaData());
    ASSERT_TRUE(input->appendImage(picture(320, 240, i), seconds(t)));
    // Both parts are whole ticks, 3000 per picture and 360 for the delay, so the detour through
    // nanoseconds cannot move a time to a neighbouring tick and the lists can be compared exactly.
    ticks.push_back(std::llround(t * 90000));
  }
  // The last picture starts at 149/30 s, so it has to be held for two frame periods, 6000 ticks. A
  // writer that gave it the usual single period would end the file too early.
  MediaTime end = seconds(151 / 30.0);
  finish(**writer, *input, end);
  ASSERT_EQ((*writer)->status(), WriterStatus::kCompleted);

  auto facts = test::probeMedia(file);
  ASSERT_TRUE(facts.ok()) << facts.error().fullDescription();
  EXPECT_EQ(facts->codec, "h264");
  EXPECT_EQ(facts->profile, "High");
  EXPECT_EQ(facts->width, 320);
  EXPECT_EQ(facts->height, 240);
  EXPECT_FALSE(facts->hasBFrames);
  // x264 reports its bit rate in kilobits per second, so 12,000,000 becomes 12000.
  EXPECT_EQ(test::x264Setting(facts->x264Settings, "bitrate"), 12000) << facts->x264Settings;
  EXPECT_EQ(test::x264Setting(facts->x264Settings, "keyint"), 60);
  EXPECT_EQ(test::x264Setting(facts->x264Settings, "bframes"), 0);
  EXPECT_EQ(facts->declaredBitRate, 12'000'000);
  ASSERT_EQ(facts->pts.size(), 150u);
  EXPECT_EQ(facts->pts, ticks);
  // A key frame at least every 60 frames.
  int sinceKey = 0;
  for (bool key : facts->keyFrames) {
    // With a key frame at pictures 0 and 60 the count peaks at 59, so an interval of exactly 60
    // passes and one of 61 does not.
    sinceKey = key ? 0 : sinceKey + 1;
    EXPECT_LT(sinceKey, 60);
  }
  EXPECT_TRUE(facts->keyFrames.front());
  // The last picture lasts until the end: the track is exactly end - origin long.
  EXPECT_EQ(facts->timeBaseDen, 90000);
  EXPECT_EQ(facts->startTicks, 0);
  EXPECT_EQ(facts->durationTicks, 151 * 3000);
  auto probed = test::ffprobeDurations(file);
  ASSERT_TRUE(probed.ok()) << probed.error().fullDescription();
  EXPECT_EQ(probed->first, "5.033333");   // format
  EXPECT_EQ(probed->second, "5.033333");  // stream
  auto decoded = test::decodeVideo(file);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->size(), 150u);
}

TEST_F(FFmpegWriterTest, FirstPictureIsShownFromTheSessionStart) {
  auto factory = exactFactory();
  std::string file = path("late.mp4");
  auto writer = factory.createWriter(file, FileType::kMPEG4);
  ASSERT_TRUE(writer.ok());
  MediaWriterInput* input = (*writer)->addVideoInput(videoSettings(64, 48, 30, 12'000'000));
  ASSERT_TRUE((*writer)->startWriting());
  (*writer)->startSession(seconds(0));
  // One picture from before the session start, then pictures from 0.5 s on.
  input->appendImage(picture(64, 48, 0), seconds(-0.2));
  input->appendImage(picture(64, 48, 1), seconds(0.5));
  input->appendImage(picture(64, 48, 2), seconds(0.6));
  finish(**writer, *input, seconds(1.0));
  auto facts = test::probeMedia(file);
  ASSERT_TRUE(facts.ok());
  // The picture from 0.2 s before the start is moved to tick 0 rather than dropped, because it is
  // what the screen shows when the session begins. The others keep their own times, 0.5 s and 0.6
  // s.
  EXPECT_EQ(facts->pts, (std::vector<int64_t>{0, 45000, 54000}));
  EXPECT_EQ(facts->durationTicks, 90000);
}

TEST_F(FFmpegWriterTest, StillRecordingReachesTheDiskBeforeItIsFinished) {
  // A still screen sends one picture and then nothing; what is on the disk must still play.
  for (double first : {0.0, -0.05}) {  // at the session start, and from just before it
    std::string file = path("still" + std::to_string(first < 0) + ".mp4");
    MediaWriterInput* input = nullptr;
    auto writer = startKeptAlive(file, input, first);
    ASSERT_TRUE(writer);
    size_t decoded = 0;
    // Polls the growing file for up to about 10 s and stops at the first picture that decodes. A
    // failed decode counts as none yet, since early on the file may not hold a complete fragment.
    for (int wait = 0; wait < 200 && decoded == 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto pictures = test::decodeVideo(file);
      decoded = pictures.ok() ? pictures->size() : 0;
    }
    EXPECT_GE(decoded, 1u) << first;
    finish(*writer, *input, seconds(10.0));
    EXPECT_EQ(writer->status(), WriterStatus::kCompleted);
  }
}

TEST_F(FFmpegWriterTest, PicturesHeldUpBehindAKeepAliveAreStillWritten) {
  // A starved process: the writer heard nothing for a while and repeated its last picture at a
  // wall-clock time, then pictures taken before that time arrive. None of them may be lost.
  std::string file = path("held-up.mp4");
  MediaWriterInput* input = nullptr;
  auto writer = startKeptAlive(file, input);
  ASSERT_TRUE(writer);
  // The first picture on the disk is made to last on (past the repeat that pushed it out of
  // x264, which waits there).
  int64_t onDisk = 0;
  for (int wait = 0; wait < 400 && onDisk < 27000; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto facts = test::probeMedia(file);
    onDisk = facts.ok() ? facts->durationTicks : 0;
  }
  ASSERT_GE(onDisk, 27000) << "the still picture was not kept alive on the disk";
  ASSERT_TRUE(input->appendImage(picture(64, 48, 1), seconds(0.05)));
  ASSERT_TRUE(input->appendImage(picture(64, 48, 2), seconds(0.08)));
  ASSERT_TRUE(input->appendImage(picture(64, 48, 2), seconds(0.08)));  // not later: ignored
  ASSERT_TRUE(input->appendImage(picture(64, 48, 3), seconds(30)));
  finish(*writer, *input, seconds(31));
  ASSERT_EQ(writer->status(), WriterStatus::kCompleted);

  auto facts = test::probeMedia(file);
  ASSERT_TRUE(facts.ok());
  const auto& pts = facts->pts;
  ASSERT_EQ(pts.size(), 5u);  // the first picture, the repeat, the two late ones, the last
  const size_t n = pts.size();
  EXPECT_EQ(pts.front(), 0);
  EXPECT_GE(pts[n - 4], onDisk) << "the repeat does not follow what was on the disk";
  EXPECT_EQ(pts[n - 3], pts[n - 4] + 1);
  EXPECT_EQ(pts[n - 2], pts[n - 4] + 2);
  EXPECT_EQ(pts[n - 1], 30 * 90000);
  EXPECT_EQ(facts->durationTicks, 31 * 90000);
}

TEST_F(FFmpegWriterTest, AStillScreenIsKeptCurrentOnTheDiskWithoutEncodingItAgain) {
  // One repeat pushes the picture out of x264; from then on each keep-alive makes the picture on
  // the disk last longer in place, and nothing more is encoded. At the end the repeat follows the
  // picture where it ends, or is cut when the end comes first (the picture then cut back to it).
  for (double end : {60.0, 0.5}) {
    SCOPED_TRACE(end);
    std::string file = path("still" + std::to_string(static_cast<int>(end)) + ".mp4");
    MediaWriterInput* input = nullptr;
    auto writer = startKeptAlive(file, input);
    ASSERT_TRUE(writer);
    const auto started = std::chrono::steady_clock::now();
    std::optional<test::MediaFacts> onDisk;
    for (int wait = 0; wait < 400 && (!onDisk || onDisk->durationTicks < 90000); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      auto facts = test::probeMedia(file);
      if (facts.ok()) onDisk = *facts;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(onDisk && onDisk->durationTicks >= 90000) << "the picture did not last on";
    EXPECT_EQ(onDisk->pts, (std::vector<int64_t>{0})) << "a repeat reached the disk";
    // Kept to within the keep-alive period, its margin and the wait here.
    EXPECT_LE(static_cast<double>(onDisk->durationTicks) / 90000, elapsed);
    auto header = test::readMp4Header(file);
    ASSERT_TRUE(header.ok());
    EXPECT_NEAR(header->fragmentsEnd, header->mdhd, 1e-6);
    EXPECT_GE(header->fragmentsEnd, static_cast<double>(onDisk->durationTicks) / 90000);

    finish(*writer, *input, seconds(end));
    ASSERT_EQ(writer->status(), WriterStatus::kCompleted);
    EXPECT_EQ(writer->mediaWritten(), 1);  // the repeat is no captured picture
    auto facts = test::probeMedia(file);
    ASSERT_TRUE(facts.ok());
    EXPECT_EQ(facts->durationTicks, static_cast<int64_t>(end * 90000));
    header = test::readMp4Header(file);
    ASSERT_TRUE(header.ok());
    EXPECT_NEAR(header->fragmentsEnd, end, 1e-6);
    if (end > 1) {
      ASSERT_EQ(facts->pts.size(), 2u);
      EXPECT_GE(facts->pts[1], 90000) << "the repeat does not follow the picture's end";
    } else {
      EXPECT_EQ(facts->pts, (std::vector<int64_t>{0}));
    }
    Status clean = test::decodesWithoutError(file);
    EXPECT_TRUE(clean.ok()) << clean.error().fullDescription();
  }
}

TEST_F(FFmpegWriterTest, ExistingFileIsRefusedAndLeftUntouched) {
  auto factory = exactFactory();
  std::string file = path("precious.mp4");
  { std::ofstream(file) << "precious bytes"; }
  std::string link = path("link.mp4");
  fs::create_symlink(file, link);
  // The link is tried as well because exclusive creation must not follow it to the file behind it.
  // Both file types are tried, and the message has to name the path the caller gave, not the
  // link's destination.
  for (const std::string& target : {file, link}) {
    for (FileType type : {FileType::kMPEG4, FileType::kAppleM4A}) {
      auto writer = factory.createWriter(target, type);
      ASSERT_FALSE(writer.ok());
      EXPECT_EQ(writer.error().code, EEXIST);
      EXPECT_NE(writer.error().localizedDescription().find(target), std::string::npos);
    }
  }
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "precious bytes");
}

TEST_F(FFmpegWriterTest, MissingFolderGivesAReadableError) {
  auto factory = exactFactory();
  std::string file = path("no/such/folder/take.mp4");
  auto writer = factory.createWriter(file, FileType::kMPEG4);
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().code, ENOENT);
  // The message names the immediate parent folder, even though folders further up are missing too.
  EXPECT_EQ(writer.error().localizedDescription(), "The folder " + path("no/such/folder") +
                                                       " does not exist, so " + file +
                                                       " cannot be created.");
}

TEST_F(FFmpegWriterTest, EncoderThatCannotStartReportsAnFFmpegErrorAndLeavesNoFile) {
  auto factory = exactFactory();
  struct Case {
    const char* name;
    bool video;
  };
  // Each case has settings the encoder cannot accept: 4:2:0 H.264 needs an even width, and 12345
  // Hz is not an AAC sample rate. Adding the input does not report this; it surfaces in
  // startWriting.
  for (Case c : {Case{"odd.mp4", true}, Case{"rate.m4a", false}}) {
    std::string file = path(c.name);
    auto writer = factory.createWriter(file, c.video ? FileType::kMPEG4 : FileType::kAppleM4A);
    ASSERT_TRUE(writer.ok());
    if (c.video) {
      (*writer)->addVideoInput(videoSettings(321, 240, 30, 12'000'000));
    } else {
      (*writer)->addAudioInput(audioSettings(12345, 1, 24690),
                               AudioFormat::float32Interleaved(12345, 1));
    }
    EXPECT_FALSE((*writer)->startWriting());
    EXPECT_EQ((*writer)->status(), WriterStatus::kFailed);
    ASSERT_TRUE((*writer)->error().has_value());
    EXPECT_EQ((*writer)->error()->domain, "FFmpeg");
    EXPECT_NE((*writer)->error()->localizedDescription().find(file), std::string::npos)
        << (*writer)->error()->localizedDescription();
    // createWriter had already made the file, so a failed start has to remove it again.
    EXPECT_FALSE(fs::exists(file)) << c.name;
  }
}

TEST_F(FFmpegWriterTest, StereoAudioFileHasTheSettingsAndExactDuration) {
  auto factory = exactFactory();
  std::string file = path("take.mp4.system.m4a");
  auto writer = factory.createWriter(file, FileType::kAppleM4A);
  ASSERT_TRUE(writer.ok());
  AudioFormat source = AudioFormat::float32Interleaved(48000, 2);
  MediaWriterInput* input = (*writer)->addAudioInput(audioSettings(48000, 2, 192000), source);
  ASSERT_TRUE((*writer)->startWriting());
  (*writer)->startSession(seconds(0));
  for (int k = 0; k < 100; ++k) {  // 2 s in 20 ms buffers
    SampleBuffer b;
    b.pts = seconds(k * 0.02);
    b.audio = sine(48000, 2, 960, 440, 0.5, k * 960);
    ASSERT_TRUE(input->appendSampleBuffer(b));
  }
  // The sound covers 2 s and the session ends a thirtieth of a second later. That makes 97600
  // samples, which is not a multiple of AAC's 1024-sample frames, so the length cannot come from
  // counting whole frames.
  finish(**writer, *input, seconds(61 / 30.0));
  ASSERT_EQ((*writer)->status(), WriterStatus::kCompleted);
  auto facts = test::probeMedia(file);
  ASSERT_TRUE(facts.ok()) << facts.error().fullDescription();
  EXPECT_EQ(facts->codec, "aac");
  EXPECT_EQ(facts->profile, "LC");
  EXPECT_EQ(facts->sampleRate, 48000);
  EXPECT_EQ(facts->channels, 2);
  EXPECT_EQ(facts->channelLayout, "stereo");
  EXPECT_EQ(facts->declaredBitRate, 192000);
  // The encoder's actual rate varies with the content, so it gets a tenth of leeway, unlike the
  // declared rate.
  EXPECT_NEAR(facts->measuredBitRate, 192000, 192000 * 0.1);
  EXPECT_EQ(facts->startTicks, 0);
  EXPECT_EQ(facts->durationTicks, 61 * 1600);
  auto probed = test::ffprobeDurations(file);
  ASSERT_TRUE(probed.ok());
  EXPECT_EQ(probed->first, "2.033333");
  EXPECT_EQ(probed->second, "2.033333");
}

// Decoded level (RMS) of a window of samples.
double rms(const std::vector<float>& s, double from, double to, double rate = 48000) {
  // The end is clipped to the samples there are. A window wholly past them gives 0, which looks
  // like silence, so the sample count should be checked before a quiet result is relied on.
  size_t a = static_cast<size_t>(from * rate),
         b = std::min(s.size(), static_cast<size_t>(to * rate));
  double sum = 0;
  for (size_t i = a; i < b; ++i) sum += double(s[i]) * s[i];
  return b > a ? std::sqrt(sum / double(b - a)) : 0;
}

// The first sample at or after `from` seconds whose magnitude exceeds `level`, in seconds.
double onset(const std::vector<float>& s, double from, float level = 0.05f, double rate = 48000) {
  for (size_t i = static_cast<size_t>(from * rate); i < s.size(); ++i) {
    if (std::fabs(s[i]) > level) return double(i) / rate;
  }
  // A negative time cannot be mistaken for a real position, so a sound that is missing fails the
  // comparison in the caller.
  return -1;
}

TEST_F(FFmpegWriterTest, AudioIsPlacedByItsTimesWithGapsSilentAndOverlapsCut) {
  auto factory = exactFactory();
  std::string file = path("gaps.m4a");
  auto writer = factory.createWriter(file, FileType::kAppleM4A);
  ASSERT_TRUE(writer.ok());
  AudioFormat source = AudioFormat::float32Interleaved(48000, 1);
  MediaWriterInput* input = (*writer)->addAudioInput(audioSettings(48000, 1, 96000), source);
  ASSERT_TRUE((*writer)->startWriting());
  (*writer)->startSession(seconds(0));
  auto push = [&](double at, double length, double amplitude) {
    SampleBuffer b;
    b.pts = seconds(at);
    b.audio = sine(48000, 1, static_cast<int64_t>(length * 48000), 1000, amplitude);
    ASSERT_TRUE(input->appendSampleBuffer(b));
  };
  push(0.2, 0.3, 0.5);  // a late first buffer: silence before it
  push(1.0, 0.5, 0.5);  // a stalled source: 0.5 s of silence in between
  push(1.3, 0.4, 0.5);  // overlaps the buffer before by 0.2 s: its start is cut
  // This buffer starts exactly at the end time, so nothing of it may remain: the track is 120000
  // samples, 2.5 s.
  push(2.5, 0.2, 0.5);  // ends at 2.7 s, after the 2.5 s end: cut
  finish(**writer, *input, seconds(2.5));
  ASSERT_EQ((*writer)->status(), WriterStatus::kCompleted);

  auto facts = test::probeMedia(file);
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(facts->channelLayout, "mono");
  EXPECT_EQ(facts->declaredBitRate, 96000);
  EXPECT_EQ(facts->durationTicks, 2 * 48000 + 24000);
  auto decoded = test::decodeAudio(file);
  ASSERT_TRUE(decoded.ok()) << decoded.error().fullDescription();
  const std::vector<float>& s = (*decoded)[0];
  ASSERT_GE(s.size(), 120000u);
  // Silence from the start to the first buffer, exact zeros in the middle of the gap.
  EXPECT_LT(rms(s, 0.0, 0.19), 1e-3);
  EXPECT_NEAR(onset(s, 0.0), 0.2, 0.002);
  EXPECT_NEAR(rms(s, 0.25, 0.45), 0.5 / std::sqrt(2.0), 0.03);
  // The gap runs from 0.5 s to 1.0 s, but AAC's overlapping windows smear a little sound over its
  // edges. Exact zeros are therefore expected from 0.55 s to 0.95 s.
  for (size_t i = 48000 * 55 / 100; i < 48000 * 95 / 100; ++i) ASSERT_EQ(s[i], 0.0f) << i;
  // Later audio sits at its own time, and the overlap did not push it later.
  EXPECT_NEAR(onset(s, 0.9), 1.0, 0.002);
  // This window spans the join at 1.5 s, where the overlapping buffer takes over with its first
  // 0.2 s removed. Had it been placed after the earlier one uncut, it would play until 1.9 s and
  // break the silence checked next.
  EXPECT_NEAR(rms(s, 1.05, 1.65), 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_LT(rms(s, 1.75, 2.45), 1e-3);
}

TEST_F(FFmpegWriterTest, DriftingCaptureClockDoesNotShiftLaterAudio) {
  // The capture clock runs 0.5% slow for a minute: buffers arrive stamped further and further
  // apart than their length. A click at 50 s on the stamps must sit at 50 s in the file.
  auto factory = exactFactory();
  std::string file = path("drift.m4a");
  auto writer = factory.createWriter(file, FileType::kAppleM4A);
  ASSERT_TRUE(writer.ok());
  AudioFormat source = AudioFormat::float32Interleaved(48000, 1);
  MediaWriterInput* input = (*writer)->addAudioInput(audioSettings(48000, 1, 96000), source);
  ASSERT_TRUE((*writer)->startWriting());
  (*writer)->startSession(seconds(0));
  for (int k = 0; k < 6000; ++k) {
    // Buffers are 10 ms long but stamped 10.05 ms apart, so the error grows by 0.05 ms each time
    // and reaches the 20 ms tolerance after 400 buffers, about every 4 s.
    double at = k * 0.01 * 1.005;
    SampleBuffer b;
    b.pts = seconds(at);
    // Matches one buffer, number 4975, stamped 49.99875 s. Joined end to end without correction it
    // would sound at 49.75 s, a quarter second early.
    bool click = std::fabs(at - 50.0) < 0.005;
    b.audio = click ? sine(48000, 1, 480, 1000, 0.8) : sine(48000, 1, 480, 1000, 0.0);
    ASSERT_TRUE(input->appendSampleBuffer(b));
  }
  finish(**writer, *input, seconds(61.0));
  auto decoded = test::decodeAudio(file);
  ASSERT_TRUE(decoded.ok());
  double at = onset((*decoded)[0], 1.0);
  // The allowed error is the 20 ms tolerance plus 1 ms for the decoder and the onset threshold.
  EXPECT_NEAR(at, 50.0, 0.021);
}

TEST_F(FFmpegWriterTest, SilentRecordingStillLastsUntilTheEnd) {
  auto factory = exactFactory();
  std::string file = path("quiet.m4a");
  auto writer = factory.createWriter(file, FileType::kAppleM4A);
  ASSERT_TRUE(writer.ok());
  MediaWriterInput* input = (*writer)->addAudioInput(audioSettings(44100, 2, 176400),
                                                     AudioFormat::float32Interleaved(44100, 2));
  ASSERT_TRUE((*writer)->startWriting());
  (*writer)->startSession(seconds(0));
  finish(**writer, *input, seconds(1.5));
  EXPECT_EQ((*writer)->status(), WriterStatus::kCompleted);
  auto facts = test::probeMedia(file);
  ASSERT_TRUE(facts.ok());
  // No buffer was ever appended, so the whole 1.5 s at 44100 samples a second is silence made by
  // the writer.
  EXPECT_EQ(facts->durationTicks, 66150);
}

TEST(PictureConverter, ConvertsEachImageOnceAndReusesReleasedFrames) {
  auto encoder = VideoEncoder::open(videoSettings(64, 48, 30, 1'000'000), chooseX264(64, 48, 30),
                                    "pictures.mp4");
  ASSERT_TRUE(encoder.ok()) << encoder.error().fullDescription();
  PictureConverter converter(**encoder);
  ImageRef red = makeImage(64, 48);
  ImageRef blue = makeImage(32, 24);  // another size: scaled to the track's
  // Sets one channel and steps by the stride, since a row may be longer than its pixels.
  for (int i = 0; i < 64 * 48; ++i) red->data[4 * (i % 64) + (i / 64) * red->strideBytes + 2] = 255;
  for (int i = 0; i < 32 * 24; ++i) blue->data[4 * (i % 32) + (i / 32) * blue->strideBytes] = 255;

  auto take = [&](const ImageRef& image) {
    auto picture = converter.convert(image);
    EXPECT_TRUE(picture.ok());
    return picture.ok() ? picture.value() : PictureRef();
  };
  PictureRef first = take(red);
  PictureRef again = take(red);
  PictureRef other = take(blue);
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(first, again);  // the repeat at the end costs no conversion
  EXPECT_NE(first, other);
  EXPECT_EQ(other->width, 64);
  EXPECT_EQ(other->height, 48);
  // BT.601 limited range: red is Y 81, V 240; blue is Y 41, U 240.
  EXPECT_NEAR(first->data[0][0], 81, 2);
  EXPECT_NEAR(first->data[2][0], 240, 2);
  // The last luma pixel, row 47 and column 63, shows that the smaller image was scaled to fill the
  // frame rather than copied into a corner.
  EXPECT_NEAR(other->data[0][other->linesize[0] * 47 + 63], 41, 2);
  EXPECT_NEAR(other->data[1][0], 240, 2);

  // A released frame's memory is handed out again rather than allocated anew.
  const uint8_t* released = other->data[0];
  other.reset();
  // The red frame is still held by first and again, so the memory that can return is the blue
  // one's. This also requires the converter to drop its own reference to the last picture before
  // it takes a frame for the next.
  EXPECT_EQ(take(makeImage(64, 48))->data[0], released);
  // An empty image gives an error instead of being dereferenced.
  EXPECT_FALSE(converter.convert(ImageRef()).ok());
}

TEST_F(FFmpegWriterTest, RunningVideoEncodersCountUntilTheyFinish) {
  FFmpegMediaWriterFactory factory;
  auto open = [&](const std::string& name, int width, int height) {
    auto writer = factory.createWriter(path(name), FileType::kMPEG4);
    EXPECT_TRUE(writer.ok());
    EXPECT_NE((*writer)->addVideoInput(videoSettings(width, height, 30, 2'000'000)), nullptr);
    EXPECT_TRUE((*writer)->startWriting());
    return std::move(writer.value());
  };
  auto screen = open("screen.mp4", 640, 480);
  ASSERT_TRUE(screen);
  // The rates are whole numbers, 9,216,000 here and 11,520,000 with the camera, so adding and
  // subtracting them in a double is exact and the count returns to precisely 0.
  EXPECT_DOUBLE_EQ(factory.videoPixelRateInUse(), 640.0 * 480 * 30);
  auto camera = open("camera.mp4", 320, 240);
  EXPECT_DOUBLE_EQ(factory.videoPixelRateInUse(), (640.0 * 480 + 320.0 * 240) * 30);
  // A finished encoder gives its share back; so does one that is dropped unfinished.
  std::promise<void> done;
  screen->startSession(MediaTime::fromNanoseconds(0));
  screen->endSession(MediaTime::fromNanoseconds(0));
  screen->finishWriting([&] { done.set_value(); });
  // The share must be back by the time the completion handler has run, even for a session without
  // a single picture.
  done.get_future().wait();
  EXPECT_DOUBLE_EQ(factory.videoPixelRateInUse(), 320.0 * 240 * 30);
  camera.reset();
  EXPECT_DOUBLE_EQ(factory.videoPixelRateInUse(), 0);
}

// A writer given pictures faster than it can encode them (every picture it takes, as soon as it
// takes one: the load a slow machine makes) lowers its encoder's effort, and the file is still
// one track holding exactly the pictures it took.
TEST_F(FFmpegWriterTest, EffortFallsWhilePicturesPileUpAndTheFileStaysWhole) {
  FFmpegWriterOptions options;
  options.idleFlushAfter = std::chrono::milliseconds(0);
  FFmpegMediaWriterFactory factory(options);
  const std::string file = path("busy.mp4");
  auto writer = factory.createWriter(file, FileType::kMPEG4);
  ASSERT_TRUE(writer.ok());
  MediaWriterInput* input = (*writer)->addVideoInput(videoSettings(1280, 720, 30, 6'000'000));
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE((*writer)->startWriting());
  (*writer)->startSession(seconds(0));
  // Noise: every picture costs the encoder its most.
  std::vector<ImageRef> noise;
  std::minstd_rand random(7);
  for (int k = 0; k < 3; ++k) {
    ImageRef image = makeImage(1280, 720);
    for (int y = 0; y < 720; ++y) {
      uint8_t* row = image->row(y);
      for (int x = 0; x < 4 * 1280; ++x) row[x] = static_cast<uint8_t>(random());
    }
    noise.push_back(image);
  }
  log::setLevelForTesting(log::Level::kInfo);
  testing::internal::CaptureStderr();
  int64_t taken = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    if (!input->isReadyForMoreMediaData()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const ImageRef& image = noise[static_cast<size_t>(taken % 3)];
    ASSERT_TRUE(input->appendImage(image, seconds(taken / 30.0)));
    ++taken;
  }
  finish(**writer, *input, seconds(taken / 30.0));
  const std::string report = testing::internal::GetCapturedStderr();
  log::setLevelForTesting(log::Level::kOff);
  ASSERT_EQ((*writer)->status(), WriterStatus::kCompleted);
  EXPECT_NE(report.find("Encoder effort of " + file + ": level 0 "), std::string::npos) << report;
  EXPECT_EQ(report.find("level 1 0.0 s"), std::string::npos) << "it never stepped down: " << report;
  EXPECT_EQ((*writer)->mediaWritten(), taken);
  auto facts = test::probeMedia(file);
  ASSERT_TRUE(facts.ok()) << facts.error().fullDescription();
  EXPECT_EQ(facts->pts.size(), static_cast<size_t>(taken));
  auto pictures = test::decodePictures(file);
  ASSERT_TRUE(pictures.ok());
  EXPECT_EQ(pictures->size(), static_cast<size_t>(taken));
  Status decoded = test::decodesWithoutError(file);
  EXPECT_TRUE(decoded.ok()) << decoded.error().fullDescription();
}

TEST(X264Choice, PresetFollowsThePixelRate) {
  EXPECT_EQ(chooseX264(1920, 1080, 30).preset, "veryfast");
  EXPECT_EQ(chooseX264(1920, 1080, 60).preset, "superfast");
  EXPECT_EQ(chooseX264(1280, 720, 60).preset, "veryfast");
  EXPECT_EQ(chooseX264(3840, 2160, 30).preset, "ultrafast");
  // Beside another running encoder, the pair's rate decides.
  constexpr double k1080p30 = 1920.0 * 1080 * 30;
  // The sum is 124.4 million pixels a second, as for 1080p at 60 fps above, yet a faster preset is
  // expected: a pair does not share the limits of a single encoder. 720p beside 1080p makes 89.9
  // million, and 480p beside 720p 36.9 million.
  EXPECT_EQ(chooseX264(1920, 1080, 30, k1080p30).preset, "ultrafast");
  EXPECT_EQ(chooseX264(1280, 720, 30, k1080p30).preset, "superfast");
  EXPECT_EQ(chooseX264(640, 480, 30, 1280.0 * 720 * 30).preset, "veryfast");
  EXPECT_EQ(videoTimeBase(30), 90000);
  // A frame must last a whole number of ticks. 90000 divides by 30 but not by 7, so 7 fps uses 7 *
  // 90000, which makes each frame 90000 ticks.
  EXPECT_EQ(videoTimeBase(7), 630000);
}

TEST(VideoQueue, EightPicturesUpTo1080pThenAsManyBytesButNeverFewerThanFour) {
  struct Case {
    int64_t width, height;
    int pictures;
  };
  // Eight 1080p pictures take 24,883,200 bytes. At 2048x1152 a picture is 3,538,944 bytes, so 7
  // fit; at 2560x1440 4 fit; at 3840x2160 just 2 would, and the minimum of 4 applies. An empty
  // size must give 8 without dividing by zero.
  for (const Case& c : {Case{640, 480, 8}, Case{1920, 1080, 8}, Case{2048, 1152, 7},
                        Case{2560, 1440, 4}, Case{3840, 2160, 4}, Case{0, 0, 8}}) {
    EXPECT_EQ(videoQueuePictures(c.width, c.height), c.pictures) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace norvane
