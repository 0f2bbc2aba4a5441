#include "speech/audio_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/support/speech_test_support.h"

namespace norvane::speech {
namespace {

using testing::TempDir;

std::vector<int16_t> rawGoForward() {
  std::ifstream in(testing::kGoForwardRaw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The shift (in samples) at which `decoded` best matches `original`, searched within ±maxLag.
int bestLag(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded, int maxLag) {
  int best = 0;
  double bestScore = -INFINITY;
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    double score = 0;
    for (size_t i = 0; i < original.size(); ++i) {
      const long j = static_cast<long>(i) + lag;
      if (j >= 0 && j < static_cast<long>(decoded.size())) score += original[i] * decoded[j];
    }
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

// AAC at 48 kHz stereo, as the studio writes it: after decoding, downmixing and resampling, the
// audio lies where the original does (the encoder's priming samples are trimmed), so caption times
// match the recording.
TEST(AudioDecoder, StudioAacComesBackAsAlignedMono16k) {
  TempDir dir;
  for (const char* encoding : {"-ar 48000 -ac 2 -c:a aac -b:a 128k", "-ar 44100 -ac 1 -c:a flac",
                               "-ar 16000 -ac 1 -c:a pcm_s16le"}) {
    SCOPED_TRACE(encoding);
    const std::string path = dir.file(
        std::string("clip.") + (std::string(encoding).find("aac") != std::string::npos    ? "m4a"
                                : std::string(encoding).find("flac") != std::string::npos ? "flac"
                                                                                          : "wav"));
    ASSERT_TRUE(testing::makeGoForward(path, encoding));
    auto decoded = decodeAudioFile(path, 16000);
    ASSERT_TRUE(decoded.ok()) << decoded.error().localizedDescription();
    const PcmAudio& audio = decoded.value();
    const std::vector<int16_t> original = rawGoForward();
    EXPECT_EQ(audio.sampleRateHz, 16000);
    EXPECT_NEAR(audio.durationSeconds(), original.size() / 16000.0, 0.03);
    EXPECT_LE(std::abs(bestLag(original, audio.samples, 480)), 16);  // within 1 ms
  }
}

TEST(AudioDecoder, UnreadableFilesAreErrors) {
  TempDir dir;
  std::ofstream(dir.file("text.m4a")) << "hello";
  ASSERT_TRUE(testing::ffmpeg("-f lavfi -i testsrc=size=64x64:rate=5 -t 1 -c:v mpeg4 " +
                              dir.file("video.mp4")));
  struct Case {
    std::string path;
    AudioErrorCode code;
  };
  const Case cases[] = {{dir.file("missing.wav"), AudioErrorCode::kOpenFailed},
                        {dir.file("text.m4a"), AudioErrorCode::kOpenFailed},
                        {dir.file("video.mp4"), AudioErrorCode::kNoAudioTrack}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto decoded = decodeAudioFile(c.path, 16000);
    ASSERT_FALSE(decoded.ok());
    const Error& error = decoded.error();
    EXPECT_EQ(error.domain, kAudioErrorDomain);
    EXPECT_EQ(error.code, static_cast<int64_t>(c.code));
    EXPECT_FALSE(error.localizedDescription().empty());
    EXPECT_EQ(error.localizedDescription().back(), '.');
  }
}

// A WAV file cut short anywhere, also in the middle of a sample (a copy that stopped at an odd
// byte), decodes to exactly the whole samples before the cut: the split sample at the very end is
// the file's end, not a failure of the whole file.
TEST(AudioDecoder, AWavFileCutInsideASampleGivesTheSamplesBeforeIt) {
  TempDir dir;
  const std::string whole = dir.file("whole.wav");
  ASSERT_TRUE(testing::makeGoForward(whole, "-c:a pcm_s16le"));
  const std::vector<int16_t> original = rawGoForward();
  constexpr double kCutSeconds = 1.5;
  const size_t kept = static_cast<size_t>(kCutSeconds * 16000);
  for (size_t extraBytes : {0, 1}) {
    SCOPED_TRACE(std::to_string(extraBytes) + " bytes into the sample");
    const std::string cut = dir.file("cut.wav");
    ASSERT_TRUE(testing::cutWav(whole, cut, kCutSeconds, extraBytes));
    auto decoded = decodeAudioFile(cut, 16000);
    ASSERT_TRUE(decoded.ok()) << decoded.error().localizedDescription();
    ASSERT_EQ(decoded.value().samples.size(), kept);
    EXPECT_TRUE(std::equal(decoded.value().samples.begin(), decoded.value().samples.end(),
                           original.begin()));
  }
}

TEST(AudioDecoder, StopsWhenCancelled) {
  const std::atomic<bool> cancelled{true};
  auto decoded = decodeAudioFile(testing::kLibrivoxClip, 16000, &cancelled);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().code, static_cast<int64_t>(AudioErrorCode::kCancelled));
}

}  // namespace
}  // namespace norvane::speech
