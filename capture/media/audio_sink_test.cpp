/*
 * Tests the sink at two levels. AudioSinkTest runs it on a fake writer, whose record shows the
 * settings, buffers and session times that were passed on and whose knobs make the writer refuse
 * or fail. AudioSinkFileTest writes real files through FFmpeg, then probes and decodes them. Both
 * build their input with floats and place it with audioAt, so all times share one origin; bitRate
 * needs no writer and is checked on its own.
 */
#include "capture/media/audio_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "platform/fakes/fake_media_writer.h"
#include "platform/ffmpeg/ffmpeg_media_writer.h"
#include "tests/support/media_probe.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

// The origin lies at 9 s on the clock, so file time and clock time differ and a lost origin would
// show. audioAt(-0.5) is 8.5 s: before the origin, yet still a positive time. Rounding keeps
// fractions such as 0.1 on the exact nanosecond.
MediaTime audioAt(double s) {
  return MediaTime::fromNanoseconds(9'000'000'000 + static_cast<int64_t>(std::llround(s * 1e9)));
}

// Interleaved float frames, each a list of channel values.
SampleBuffer floats(double rate, const std::vector<std::vector<float>>& frames, MediaTime pts,
                    uint32_t channels = 0) {
  // An empty list cannot tell its channel count, so a test that wants no samples in a six-channel
  // format passes the 6 itself; otherwise the first frame decides. All frames must have that same
  // length, as nothing here checks it.
  if (channels == 0) channels = frames.empty() ? 1 : static_cast<uint32_t>(frames[0].size());
  auto data = std::make_shared<AudioData>();
  data->format = AudioFormat::float32Interleaved(rate, channels);
  data->frames = static_cast<int64_t>(frames.size());
  data->planes.resize(1);
  for (const auto& frame : frames) {
    const auto* b = reinterpret_cast<const uint8_t*>(frame.data());
    // Appending the bytes frame after frame gives the interleaved order, all in plane 0.
    data->planes[0].insert(data->planes[0].end(), b, b + frame.size() * sizeof(float));
  }
  SampleBuffer buffer;
  buffer.pts = pts;
  buffer.audio = data;
  return buffer;
}

// Expects mono 32-bit float: it reads one float per frame from plane 0, whose storage is bytes,
// hence the memcpy.
std::vector<float> monoValues(const SampleBuffer& b) {
  std::vector<float> v(static_cast<size_t>(b.audio->frames));
  std::memcpy(v.data(), b.audio->planes[0].data(), v.size() * sizeof(float));
  return v;
}

TEST(AudioSinkBitRate, TwoBitsPerSampleCappedPerChannelAndInAll) {
  struct Case {
    double rate;
    int64_t channels;
    int64_t expected;
  };
  // At 96000 Hz the channel cap cuts 192000 to 96000, and two channels then make 192000. At 8000
  // Hz nothing is capped: 16000 per channel, 32000 for two.
  for (Case c : std::vector<Case>{{48000, 2, 192000},
                                  {48000, 1, 96000},
                                  {44100, 2, 176400},
                                  {22050, 1, 44100},
                                  {96000, 2, 192000},
                                  {8000, 2, 32000}}) {
    EXPECT_EQ(AudioSink::bitRate(c.rate, c.channels), c.expected) << c.rate << " " << c.channels;
  }
}

// Holds the fake factory and the record of the file opened last. A second call to make replaces
// record_, so checks on the first file must come before it.
class AudioSinkTest : public testing::Test {
 protected:
  std::shared_ptr<AudioSink> make(const SampleBuffer& first,
                                  const std::string& path = "/rec/take.mp4.microphone.m4a") {
    auto sink = AudioSink::create(factory_, path, audioAt(0), first);
    // Reports the failure but carries on and returns null, so tests that use the sink further
    // assert on it first.
    EXPECT_TRUE(sink.ok()) << (sink.ok() ? "" : sink.error().fullDescription());
    record_ = factory_.record(path);
    return sink.ok() ? sink.value() : nullptr;
  }
  FakeMediaWriterFactory factory_;
  std::shared_ptr<FakeWriterRecord> record_;
};

TEST_F(AudioSinkTest, StereoPassesThroughByReference) {
  SampleBuffer first = floats(48000, {{0.1f, 0.2f}, {0.3f, 0.4f}}, audioAt(0));
  auto sink = make(first, "/rec/take.mp4.system.m4a");
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->path(), "/rec/take.mp4.system.m4a");
  EXPECT_EQ(record_->type, FileType::kAppleM4A);
  ASSERT_TRUE(record_->audio);
  EXPECT_EQ(record_->audio->formatID, kAudioFormatMPEG4AAC);
  EXPECT_EQ(record_->audio->sampleRate, 48000);
  EXPECT_EQ(record_->audio->channels, 2);
  EXPECT_EQ(record_->audio->channelLayoutTag, kChannelLayoutTagStereo);
  EXPECT_EQ(record_->audio->bitRate, 192000);
  // Without a mix-down the input is described by the captured format itself.
  EXPECT_EQ(*record_->audioSource, first.audio->format);
  EXPECT_EQ(record_->sessionStart, audioAt(0));
  EXPECT_TRUE(record_->samples.empty());  // the first buffer is the caller's to append
  sink->append(first);
  ASSERT_EQ(record_->samples.size(), 1u);
  // Compares the shared pointers, not the samples, so an equal copy would fail here.
  EXPECT_EQ(record_->samples[0].audio, first.audio);  // the same buffer, not a copy
  EXPECT_EQ(sink->samples(), 1);
}

// The sink only passes the times on; the placing seen here is the writer's, as the fake records
// it.
TEST_F(AudioSinkTest, BuffersArePlacedByTheirTimesWithGapsSilentAndOverlapsCut) {
  SampleBuffer first = floats(48000, {{0.1f, 0.2f}, {0.3f, 0.4f}}, audioAt(0));
  auto sink = make(first);
  sink->append(first);
  sink->append(floats(48000, {{0.1f, 0.2f}, {0.3f, 0.4f}}, audioAt(0.5)));   // a gap: silence
  sink->append(floats(48000, {{0.1f, 0.2f}, {0.3f, 0.4f}}, audioAt(-0.5)));  // all overlap: cut
  ASSERT_EQ(record_->placed.size(), 3u);
  // Silence before, frames skipped, frames taken. The first buffer fills frames 0 and 1; 0.5 s is
  // frame 24000, which leaves 24000 - 2 = 23998 silent frames. The third begins before the origin
  // and ends before the track's current end, so both of its frames are skipped.
  const std::vector<std::array<int64_t, 3>> expected{{0, 0, 2}, {23'998, 0, 2}, {0, 2, 0}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(record_->placed[i].silenceBefore, expected[i][0]);
    EXPECT_EQ(record_->placed[i].skip, expected[i][1]);
    EXPECT_EQ(record_->placed[i].take, expected[i][2]);
  }
}

TEST_F(AudioSinkTest, MonoSourceGetsTheMonoLayout) {
  auto sink = make(floats(22050, {{0.5f}}, audioAt(0)));
  ASSERT_TRUE(sink);
  EXPECT_EQ(record_->audio->channels, 1);
  EXPECT_EQ(record_->audio->channelLayoutTag, kChannelLayoutTagMono);
  // Twice 22050, below the channel cap.
  EXPECT_EQ(record_->audio->bitRate, 44100);
}

TEST_F(AudioSinkTest, ThreeOrMoreChannelsAreSummedAndClampedToMono) {
  // This buffer only supplies the format; the sink writes nothing from it, so the record holds
  // just the one appended below.
  auto sink = make(floats(48000, {{0, 0, 0, 0, 0, 0}}, audioAt(0)));
  ASSERT_TRUE(sink);
  EXPECT_EQ(record_->audio->channels, 1);
  EXPECT_EQ(record_->audio->channelLayoutTag, kChannelLayoutTagMono);
  EXPECT_EQ(record_->audio->bitRate, 96000);
  // The encoder's input is described as mono float, although the source has six channels.
  EXPECT_EQ(*record_->audioSource, AudioFormat::float32Interleaved(48000, 1));

  // The rows sum to 1.25, -0.25, six times 0.1, -1.8 and 0.9375, so the first and fourth show the
  // clamp at either end. Dividing by the channel count would fail every row.
  sink->append(floats(48000,
                      {{0.75f, 0.5f, 0.0f, 0, 0, 0},
                       {0.25f, -0.5f, 0.0f, 0, 0, 0},
                       {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
                       {-0.9f, -0.9f, 0, 0, 0, 0},
                       {0.5f, -0.25f, 0.125f, 0.0625f, 0, 0.5f}},
                      audioAt(0.5)));
  ASSERT_EQ(record_->samples.size(), 1u);
  const SampleBuffer& mixed = record_->samples[0];
  EXPECT_EQ(mixed.pts, audioAt(0.5));
  EXPECT_EQ(mixed.audio->format, AudioFormat::float32Interleaved(48000, 1));
  float sixTenths = 0.1f;
  for (int i = 0; i < 5; ++i) sixTenths += 0.1f;  // summed in order, in single precision
  // The comparison is exact. The other unclamped rows use binary fractions, which add without
  // rounding; only the tenths need their sum built in the same order as the mix.
  EXPECT_EQ(monoValues(mixed), (std::vector<float>{1.0f, -0.25f, sixTenths, -1.0f, 0.9375f}));
  EXPECT_EQ(sink->samples(), 1);
}

// Three channels is the smallest count that is mixed down. The first frame sums to 1.25 and is
// clamped, the second to -0.25 and is kept.
TEST_F(AudioSinkTest, ThreeChannelTableFromTheMixRule) {
  auto sink = make(floats(44100, {{0, 0, 0}}, audioAt(0)));
  ASSERT_TRUE(sink);
  sink->append(floats(44100, {{0.75f, 0.5f, 0.0f}, {0.25f, -0.5f, 0.0f}}, audioAt(0)));
  ASSERT_EQ(record_->samples.size(), 1u);
  EXPECT_EQ(monoValues(record_->samples[0]), (std::vector<float>{1.0f, -0.25f}));
}

TEST_F(AudioSinkTest, DropsWhenNotReadyOrWhenTheMixDownGivesNothing) {
  auto sink = make(floats(48000, {{0, 0, 0, 0, 0, 0}}, audioAt(0)));
  ASSERT_TRUE(sink);
  // Set after the sink was made, so the knobs act on a writer that is already running.
  factory_.knobs->ready = false;
  sink->append(floats(48000, {{0.1f, 0, 0, 0, 0, 0}}, audioAt(0.1)));
  EXPECT_EQ(sink->dropped(), 1);
  factory_.knobs->ready = true;
  EXPECT_EQ(sink->samples(), 0);                     // not retried
  // The explicit 6 matches the sink's format, so it is the missing samples that make mixDown give
  // nothing.
  sink->append(floats(48000, {}, audioAt(0.2), 6));  // no samples
  EXPECT_EQ(sink->dropped(), 2);
  // The converter was made for six channels when the sink was created and does not adapt to a
  // later buffer.
  sink->append(floats(48000, {{0.1f, 0.1f}}, audioAt(0.3)));  // not the sink's format
  EXPECT_EQ(sink->dropped(), 3);
  factory_.knobs->refuseAppends = true;
  sink->append(floats(48000, {{0.1f, 0, 0, 0, 0, 0}}, audioAt(0.4)));  // refused: not counted
  EXPECT_EQ(sink->dropped(), 3);
  // None of the four buffers was taken: one met a busy input, two failed in the mix-down and one
  // was refused.
  EXPECT_EQ(sink->samples(), 0);
}

TEST_F(AudioSinkTest, UnsupportedMultichannelFormatFailsWithCode14) {
  SampleBuffer compressed;
  compressed.pts = audioAt(0);
  auto data = std::make_shared<AudioData>();
  data->format.sampleRate = 48000;
  data->format.formatID = kAudioFormatMPEG4AAC;
  // Three channels lead to the mix-down route, where no converter can be made for compressed
  // audio. With one or two channels create would not ask for a converter.
  data->format.channelsPerFrame = 3;
  compressed.audio = data;
  auto sink = AudioSink::create(factory_, "/rec/take.mp4.microphone.m4a", audioAt(0), compressed);
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error().domain, "Capture.Audio");
  EXPECT_EQ(sink.error().code, 14);
  EXPECT_EQ(sink.error().localizedDescription(),
            "Unsupported 3-channel audio format for take.mp4.microphone.m4a (0-bit, flags 0).");

  SampleBuffer bigEndian = floats(48000, {{0, 0, 0, 0, 0, 0}}, audioAt(0));
  // The format is changed in a copy, which then replaces the buffer's audio.
  auto be = std::make_shared<AudioData>(*bigEndian.audio);
  be->format.formatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | 2;
  be->format.bitsPerChannel = 24;
  // Six channels of three bytes each, in line with the 24 bits above.
  be->format.bytesPerFrame = 18;
  bigEndian.audio = be;
  sink = AudioSink::create(factory_, "/rec/b.m4a", audioAt(0), bigEndian);
  ASSERT_FALSE(sink.ok());
  // The flags appear as one decimal number, the three values combined.
  EXPECT_EQ(sink.error().localizedDescription(),
            "Unsupported 6-channel audio format for b.m4a (24-bit, flags 14).");
}

// Six channels make the mix-down route run first, so the failure comes after a converter was
// already made.
TEST_F(AudioSinkTest, EncoderThatDoesNotStartFailsWithCode13AndTheWritersError) {
  factory_.knobs->failStart = true;
  auto sink = AudioSink::create(factory_, "/rec/take.mp4.microphone.m4a", audioAt(0),
                                floats(48000, {{0, 0, 0, 0, 0, 0}}, audioAt(0)));
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error().domain, "Capture.Audio");
  EXPECT_EQ(sink.error().code, 13);
  // The source's channel count, also when mixing down.
  EXPECT_EQ(sink.error().localizedDescription(),
            "Audio encoder could not start for take.mp4.microphone.m4a (48000 Hz, 6 channels).");
  // Still readable here although the writer is gone, because create copied its error.
  ASSERT_TRUE(sink.error().underlying);
  EXPECT_EQ(sink.error().underlying->code, -12413);
}

TEST_F(AudioSinkTest, BuffersFromAKnownEndOnAreNotWrittenButCountAsReached) {
  auto sink = make(floats(48000, {{0, 0}}, audioAt(0)));
  sink->endAt(audioAt(1));
  // Begins one frame before the end and holds two, so it crosses the end by one frame. Its start
  // decides, and it is written whole.
  sink->append(floats(48000, {{0, 0}, {0, 0}}, audioAt(1) - MediaTime::make(1, 48000)));
  sink->append(floats(48000, {{0, 0}}, audioAt(1)));
  sink->append(floats(48000, {{0, 0}}, audioAt(2)));
  // The buffer across the end is written (the file is cut at the end when finished).
  EXPECT_EQ(record_->samples.size(), 1u);
  EXPECT_EQ(sink->samples(), 1);
  // Leaving out audio past the end is not a loss, so the two later buffers are not counted.
  EXPECT_EQ(sink->dropped(), 0);
  // The last buffer was not written, yet its end, one frame after 2 s, is what reached gives.
  EXPECT_EQ(sink->reached(), audioAt(2) + MediaTime::make(1, 48000));
}

TEST_F(AudioSinkTest, FinishEndsTheSessionAndReportsFailures) {
  auto sink = make(floats(48000, {{0, 0}}, audioAt(0)), "/rec/a.m4a");
  Status status = runBlocking(sink->finish(audioAt(2)));
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(record_->sessionEnd, audioAt(2));
  EXPECT_TRUE(record_->finished);

  // The knobs belong to the factory and stay set, so the third sink below fails to finish too, but
  // with no error from its writer.
  factory_.knobs->failFinish = true;
  auto failing = make(floats(48000, {{0, 0}}, audioAt(0)), "/rec/b.m4a");
  status = runBlocking(failing->finish(audioAt(2)));
  ASSERT_FALSE(status.ok());
  // The writer's own error comes through unchanged.
  EXPECT_EQ(status.error().code, -12412);

  factory_.knobs->finishWithoutError = true;
  auto silent = make(floats(48000, {{0, 0}}, audioAt(0)), "/rec/c.m4a");
  status = runBlocking(silent->finish(audioAt(2)));
  ASSERT_FALSE(status.ok());
  // With nothing from the writer, the error that finish prepared beforehand is reported.
  EXPECT_EQ(status.error().domain, "Capture");
  EXPECT_EQ(status.error().code, 13);
  EXPECT_FALSE(status.error().description.has_value());
}

// The sink on the FFmpeg writer, checked in the files it writes.
class AudioSinkFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("norvane-audiosink-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // After a failure the folder stays, so the written files can be examined.
    if (!HasFailure()) fs::remove_all(dir_);
  }
  static FFmpegWriterOptions burstOptions() {
    FFmpegWriterOptions options;
    // The six-channel test appends 100 buffers in a tight loop and expects none dropped; this
    // leaves room for all of them even before the encoder has taken one.
    options.audioQueueBuffers = 1000;  // buffers come faster than real time here
    return options;
  }
  fs::path dir_;
  FFmpegMediaWriterFactory factory_{burstOptions()};
};

// `seconds` of a six-channel 48 kHz buffer: channel k carries `gains[k]` × a 440 Hz sine.
SampleBuffer sixChannels(double start, double seconds, const std::vector<float>& gains) {
  // 0.02 s gives 960 frames.
  const int n = static_cast<int>(seconds * 48000);
  std::vector<std::vector<float>> frames(static_cast<size_t>(n), std::vector<float>(6));
  for (int j = 0; j < n; ++j) {
    // The phase follows from the absolute time, not from the buffer's start, so consecutive
    // buffers join into one unbroken sine.
    float s = static_cast<float>(std::sin(2 * M_PI * 440 * (start + j / 48000.0)));
    // Reads six gains, so the list must hold at least that many.
    for (size_t k = 0; k < 6; ++k) frames[static_cast<size_t>(j)][k] = gains[k] * s;
  }
  return floats(48000, frames, audioAt(start));
}

// Measures a stretch given in seconds at 48000 Hz. The end is cut to the samples there are, and a
// stretch that begins past them gives 0 instead of dividing by zero.
double rms(const std::vector<float>& s, double from, double to) {
  size_t a = static_cast<size_t>(from * 48000), b = std::min(s.size(), size_t(to * 48000));
  double sum = 0;
  for (size_t i = a; i < b; ++i) sum += double(s[i]) * s[i];
  return b > a ? std::sqrt(sum / double(b - a)) : 0;
}

TEST_F(AudioSinkFileTest, SixChannelSourceMakesAMono96kFileOfTheClampedSum) {
  std::string path = (dir_ / "take.mp4.microphone.m4a").string();
  SampleBuffer first = sixChannels(0, 0.02, {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f});
  auto created = AudioSink::create(factory_, path, audioAt(0), first);
  ASSERT_TRUE(created.ok()) << created.error().fullDescription();
  auto sink = created.value();
  // One second whose channels sum to 0.6 × the sine, then one second whose sum (1.6 ×) clips.
  for (int k = 0; k < 100; ++k) {
    double t = k * 0.02;
    // Four of the six channels carry the gain: 4 × 0.1 = 0.4 in the first second, 4 × 0.4 = 1.6 in
    // the second.
    float g = k < 50 ? 0.1f : 0.4f;
    sink->append(sixChannels(t, 0.02, {g, g, g, g, 0.0f, 0.0f}));
  }
  Status status = runBlocking(sink->finish(audioAt(2.0)));
  ASSERT_TRUE(status.ok()) << status.error().fullDescription();
  EXPECT_EQ(sink->samples(), 100);
  EXPECT_EQ(sink->dropped(), 0);

  auto facts = test::probeMedia(path);
  ASSERT_TRUE(facts.ok()) << facts.error().fullDescription();
  EXPECT_EQ(facts->codec, "aac");
  EXPECT_EQ(facts->sampleRate, 48000);
  EXPECT_EQ(facts->channels, 1);
  EXPECT_EQ(facts->channelLayout, "mono");
  EXPECT_EQ(facts->declaredBitRate, 96000);
  // 2 s × 48000, the same as the 100 buffers of 960 frames.
  EXPECT_EQ(facts->durationTicks, 96000);
  auto decoded = test::decodeAudio(path);
  ASSERT_TRUE(decoded.ok());
  const std::vector<float>& s = (*decoded)[0];
  // A sine of amplitude 0.4 has an RMS of about 0.283. The stretch keeps 0.1 s away from the start
  // of the file and from the change of level at 1 s.
  EXPECT_NEAR(rms(s, 0.1, 0.9), 0.4 / std::sqrt(2.0), 0.02);
  // Clamped at ±1, a 1.6 × sine has an RMS of 0.85, far from the 1.13 of the plain sum. (FFmpeg's
  // AAC encoder scales frames that peak at full scale by about 0.92 to keep the decoder from
  // clipping, so the file reads a little lower.)
  double clamped = rms(s, 1.1, 1.9);
  // The limits come to about 0.765 and 0.876: the lower leaves room for the encoder's scaling, the
  // upper stays well below an unclamped sum.
  EXPECT_GT(clamped, 0.85 * 0.9);
  EXPECT_LT(clamped, 0.85 * 1.03);
  float peak = 0;
  // Leaves out 4800 samples, 0.1 s, at both ends of the second half.
  for (size_t i = 48000 + 4800; i < 2 * 48000 - 4800; ++i) peak = std::max(peak, std::fabs(s[i]));
  // A lossy codec can overshoot a clipped wave slightly, so the limit is above 1; an unclamped sum
  // would peak near 1.6.
  EXPECT_LT(peak, 1.1f);
}

// AAC knows a fixed set of sample rates and 12345 Hz is not among them. The sink does not
// resample, so the odd rate reaches the encoder and fails there. One channel also shows that the
// error path works without a mix-down.
TEST_F(AudioSinkFileTest, EncoderThatCannotStartGivesCode13WithTheFFmpegError) {
  std::string path = (dir_ / "odd.m4a").string();
  auto created = AudioSink::create(factory_, path, audioAt(0), floats(12345, {{0.0f}}, audioAt(0)));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().code, 13);
  EXPECT_EQ(created.error().localizedDescription(),
            "Audio encoder could not start for odd.m4a (12345 Hz, 1 channels).");
  ASSERT_TRUE(created.error().underlying);
  // The domain shows that the cause comes from the real writer, wrapped in the sink's own error.
  EXPECT_EQ(created.error().underlying->domain, "FFmpeg");
  EXPECT_FALSE(fs::exists(path));  // nothing half-made is left behind
}

}  // namespace
}  // namespace norvane
