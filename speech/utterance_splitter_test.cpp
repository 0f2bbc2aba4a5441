#include "speech/utterance_splitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace norvane::speech {
namespace {

constexpr int kRate = 16000;

// Builds audio from (seconds, level) pieces: level 0 is digital silence, otherwise a 220 Hz tone
// with that peak amplitude over faint noise.
PcmAudio makeAudio(std::initializer_list<std::pair<double, double>> pieces, double noise = 30) {
  PcmAudio audio;
  audio.sampleRateHz = kRate;
  std::mt19937 random(7);
  std::normal_distribution<double> hiss(0.0, noise);
  for (const auto& [seconds, level] : pieces) {
    const size_t count = static_cast<size_t>(seconds * kRate);
    for (size_t i = 0; i < count; ++i) {
      const double tone = level * std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / kRate);
      const double value = level == 0 && noise == 0 ? 0.0 : tone + hiss(random);
      audio.samples.push_back(static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0)));
    }
  }
  return audio;
}

double seconds(size_t sample) {
  return static_cast<double>(sample) / kRate;
}

TEST(UtteranceSplitter, SilenceHasNoUtterances) {
  EXPECT_TRUE(splitUtterances(makeAudio({{3.0, 0.0}}, 0)).empty());
  EXPECT_TRUE(splitUtterances(makeAudio({{3.0, 0.0}}, 10)).empty());  // -70 dBFS hiss
  EXPECT_TRUE(splitUtterances(PcmAudio{kRate, {}}).empty());
}

TEST(UtteranceSplitter, PausesSeparateUtterancesAndShortDipsDoNot) {
  // speech 1 s | pause 0.8 s | speech 0.5 s, dip 0.1 s, speech 0.5 s | 1 s quiet
  const PcmAudio audio =
      makeAudio({{0.5, 0}, {1.0, 8000}, {0.8, 0}, {0.5, 8000}, {0.1, 0}, {0.5, 8000}, {1.0, 0}});
  const std::vector<SampleRange> utterances = splitUtterances(audio);
  ASSERT_EQ(utterances.size(), 2u);
  // Each covers its speech with some quiet on both sides, and they do not overlap.
  EXPECT_NEAR(seconds(utterances[0].begin), 0.25, 0.03);
  EXPECT_NEAR(seconds(utterances[0].end), 1.75, 0.03);
  EXPECT_NEAR(seconds(utterances[1].begin), 2.05, 0.03);
  EXPECT_NEAR(seconds(utterances[1].end), 3.65, 0.03);
  EXPECT_LE(utterances[0].end, utterances[1].begin);
}

TEST(UtteranceSplitter, CloseUtterancesShareTheirPauseWithoutOverlap) {
  const PcmAudio audio = makeAudio({{1.0, 8000}, {0.35, 0}, {1.0, 8000}});
  const std::vector<SampleRange> utterances = splitUtterances(audio);
  ASSERT_EQ(utterances.size(), 2u);
  EXPECT_EQ(utterances[0].begin, 0u);
  EXPECT_EQ(utterances[0].end, utterances[1].begin);
  EXPECT_NEAR(seconds(utterances[0].end), 1.175, 0.02);
  EXPECT_EQ(utterances[1].end, audio.samples.size());
}

// Joined clips, a muted microphone: digital silence is neither the background level nor padding.
TEST(UtteranceSplitter, DigitalSilenceIsNotPadding) {
  PcmAudio audio = makeAudio({{1.0, 0}}, 0);
  const PcmAudio clip = makeAudio({{0.5, 0}, {1.0, 8000}, {0.2, 0}, {0.6, 8000}, {0.5, 0}});
  audio.samples.insert(audio.samples.end(), clip.samples.begin(), clip.samples.end());
  const PcmAudio tail = makeAudio({{1.0, 0}}, 0);
  audio.samples.insert(audio.samples.end(), tail.samples.begin(), tail.samples.end());
  const std::vector<SampleRange> utterances = splitUtterances(audio);
  ASSERT_EQ(utterances.size(), 1u);
  // Padding reaches 0.25 s into the clip's own quiet, not into the zeros around it.
  EXPECT_NEAR(seconds(utterances[0].begin), 1.25, 0.02);
  EXPECT_NEAR(seconds(utterances[0].end), 3.55, 0.02);
}

TEST(UtteranceSplitter, LongSpeechIsCutAtItsQuietestMoment) {
  // 30 s of speech with one quieter stretch at 12 s that is too short to be a pause.
  const PcmAudio audio = makeAudio({{12.0, 8000}, {0.15, 300}, {18.0, 8000}});
  UtteranceSplitOptions options;
  options.maxUtteranceSeconds = 20.0;
  const std::vector<SampleRange> utterances = splitUtterances(audio, options);
  ASSERT_EQ(utterances.size(), 2u);
  EXPECT_NEAR(seconds(utterances[0].end), 12.07, 0.1);
  EXPECT_EQ(utterances[0].end, utterances[1].begin);
  EXPECT_EQ(utterances[1].end, audio.samples.size());
}

TEST(UtteranceSplitter, SpeechWithoutAnyPauseIsOneUtterance) {
  const PcmAudio audio = makeAudio({{2.0, 8000}});
  const std::vector<SampleRange> utterances = splitUtterances(audio);
  ASSERT_EQ(utterances.size(), 1u);
  EXPECT_EQ(utterances[0].begin, 0u);
  EXPECT_EQ(utterances[0].end, audio.samples.size());
}

}  // namespace
}  // namespace norvane::speech
