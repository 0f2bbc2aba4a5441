#include "platform/pulse/audio_clock_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tests/support/drifting_audio_source.h"

namespace norvane::pulse {
namespace {

using M = AudioClockLock::Measurement;
using test::DriftingAudioSource;
constexpr int kRate = 48000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kStartNs = 1000 * kMs;

// What came out of a lock: the buffers, and their samples laid end to end.
struct Output {
  std::vector<SampleBuffer> buffers;
  std::vector<float> left, right;
  std::function<void(SampleBuffer)> deliver() {
    return [this](SampleBuffer b) {
      const auto* f = reinterpret_cast<const float*>(b.audio->planes[0].data());
      for (int64_t i = 0; i < b.audio->frames; ++i) {
        left.push_back(f[2 * i]);
        right.push_back(f[2 * i + 1]);
      }
      buffers.push_back(std::move(b));
    };
  }
  int64_t frames() const { return static_cast<int64_t>(left.size()); }
  // The host time of output frame `i`, from the buffer that holds it.
  int64_t timeOf(int64_t i) const {
    for (const SampleBuffer& b : buffers) {
      if (i < b.audio->frames) return b.pts.nanoseconds() + i * 1'000'000'000 / kRate;
      i -= b.audio->frames;
    }
    return -1;
  }
  // Onsets of the beeps in the right channel (first sample over a quarter of the amplitude after
  // at least 50 ms of quiet), moved back to where the sine started.
  std::vector<int64_t> beepOnsetsNs() const {
    std::vector<int64_t> onsets;
    const double threshold = DriftingAudioSource::kAmplitude / 4;
    const double shiftNs = std::asin(0.25) / (2 * M_PI * DriftingAudioSource::kBeepHz) * 1e9;
    int64_t quiet = 0;
    for (int64_t i = 0; i < frames(); ++i) {
      if (std::fabs(right[static_cast<size_t>(i)]) > threshold) {
        if (quiet >= kRate / 20) onsets.push_back(timeOf(i) - std::llround(shiftNs));
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    return onsets;
  }
  // The largest change between neighbouring frames of the steady tone, after `skip` frames.
  double largestToneStep(int64_t skip) const {
    double step = 0;
    for (size_t i = static_cast<size_t>(skip) + 1; i < left.size(); ++i) {
      step = std::max(step, static_cast<double>(std::fabs(left[i] - left[i - 1])));
    }
    return step;
  }
};

// Runs a device for `seconds` of simulated time in fragments of 5 ms, as the server hands them.
void run(DriftingAudioSource& device, AudioClockLock& lock, double seconds) {
  std::vector<float> data;
  const int64_t fragments = std::llround(seconds * 200);
  for (int64_t k = 0; k < fragments; ++k) {
    const int64_t measuredNs = device.next(240, data);
    lock.push(data.data(), 240, measuredNs, M::kMeasured);
  }
}

// The core promise, over minutes of drift: every beep lands at its true host time, the steady
// tone has no jump (no cut, no repeat), and the stamps run on without a break.
TEST(AudioClockLockTest, FollowsTheDeviceClockWithoutJumps) {
  struct Case {
    double ppm;
    double seconds;
    double outlierMs = 0;  // a timing answer this far off every 5 s
    double beepToleranceMs = 1.0;
  };
  // An outlier taken whole would move the audio by about a millisecond each time. A device a
  // thousand ppm off (further than sound cards go) gathers 1.5 ms while the loop settles and
  // locks with a capped proportional step, so that the first sounds of a stream keep their pitch.
  const Case cases[] = {{+300, 120}, {-250, 60}, {+1000, 80, 0, 2.0}, {0, 30}, {+150, 60, 10, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ppm << " ppm, outliers of " << c.outlierMs << " ms");
    DriftingAudioSource device(kRate, c.ppm, kStartNs, c.outlierMs);
    Output out;
    AudioClockLock lock(AudioFormat::float32Interleaved(kRate, 2), 480, out.deliver());
    run(device, lock, c.seconds);

    EXPECT_EQ(lock.reanchors(), 0);
    for (size_t k = 0; k + 1 < out.buffers.size(); ++k) {
      const SampleBuffer& b = out.buffers[k];
      // The next buffer starts exactly where this one ends (to the nanosecond rounding).
      ASSERT_NEAR(out.buffers[k + 1].pts.nanoseconds() - b.pts.nanoseconds(),
                  b.audio->frames * 1'000'000'000 / kRate, 1)
          << "buffer " << k;
    }
    // Uncorrected, the last beep would be off by ppm × seconds (36 ms at 300 ppm over 2 min).
    const std::vector<int64_t> onsets = out.beepOnsetsNs();
    ASSERT_EQ(onsets.size(), static_cast<size_t>(c.seconds / 10)) << "beeps found";
    double worstMs = 0;
    for (size_t k = 0; k < onsets.size(); ++k) {
      const double offMs = (onsets[k] - device.beepNs(static_cast<int>(k))) / 1e6;
      worstMs = std::max(worstMs, std::fabs(offMs));
      EXPECT_NEAR(offMs, 0.0, c.beepToleranceMs) << "beep " << k;
    }
    // The tone's own largest step, plus the resampler's ripple; a cut or a repeat of even one
    // frame jumps by far more. The first 10 ms are the resampler starting from silence.
    const double slope = DriftingAudioSource::toneSlope(kRate);
    const double step = out.largestToneStep(kRate / 100);
    EXPECT_LT(step, slope * 1.02);
    // The ratio the lock settled on is the device's rate.
    EXPECT_NEAR((lock.rateRatio() - 1) * 1e6, c.ppm, 30);
    std::printf(
        "%+.0f ppm over %.0f s: ratio %+.1f ppm, worst beep %.3f ms, tone step %.5f (own %.5f)\n",
        c.ppm, c.seconds, (lock.rateRatio() - 1) * 1e6, worstMs, step, slope);
  }
}

// A device whose clock matches the host's comes out frame for frame: as many frames as went in,
// at their own times.
TEST(AudioClockLockTest, MatchingClockKeepsTheFrameCount) {
  DriftingAudioSource device(kRate, 0, kStartNs);
  Output out;
  AudioClockLock lock(AudioFormat::float32Interleaved(kRate, 2), 480, out.deliver());
  run(device, lock, 30);
  const int64_t in = 30 * kRate;
  // The resampler holds back a few milliseconds at the end; the rest matches.
  EXPECT_LE(out.frames(), in);
  EXPECT_GE(out.frames(), in - kRate / 100);
  // Anchored on the first measurement, which is off by at most the simulated half millisecond.
  EXPECT_NEAR((out.buffers.front().pts.nanoseconds() - kStartNs) / 1e6, 0.0, 0.5);
  EXPECT_NEAR((lock.rateRatio() - 1) * 1e6, 0.0, 30);
}

// Real discontinuities move the anchor: a hole in the stream leaves a gap of its length, and a
// measurement far from where the audio was placed (a stall) re-anchors on it.
TEST(AudioClockLockTest, DiscontinuitiesMoveTheAnchor) {
  std::vector<float> data(480 * 2, 0.25f);
  Output out;
  AudioClockLock lock(AudioFormat::float32Interleaved(kRate, 2), 480, out.deliver(), 20 * kMs);
  int64_t t = kStartNs;
  for (int k = 0; k < 100; ++k, t += 10 * kMs) lock.push(data.data(), 480, t, M::kMeasured);
  const int64_t beforeHole = out.frames();
  lock.lose(4800);  // 100 ms lost
  t += 100 * kMs;
  const size_t firstAfterHole = out.buffers.size();
  for (int k = 0; k < 100; ++k, t += 10 * kMs) lock.push(data.data(), 480, t, M::kMeasured);
  EXPECT_EQ(lock.reanchors(), 0);
  // What was pushed before the hole came out whole, and what follows starts 100 ms after it.
  EXPECT_NEAR(static_cast<double>(beforeHole), 100 * 480, 480);
  const SampleBuffer& afterHole = out.buffers[firstAfterHole];
  EXPECT_NEAR((afterHole.pts.nanoseconds() - kStartNs) / 1e6, 1100.0, 0.1);

  // One timing answer 30 ms off, held for a quarter of a second: not a discontinuity.
  for (int k = 0; k < 25; ++k, t += 10 * kMs)
    lock.push(data.data(), 480, t + 30 * kMs, M::kMeasured);
  for (int k = 0; k < 20; ++k, t += 10 * kMs) lock.push(data.data(), 480, t, M::kMeasured);
  EXPECT_EQ(lock.reanchors(), 0);
  // A stall: from here on every fragment was captured 50 ms later than the stream's count says.
  // Once that has held for 0.6 s, the fragment then starts a new anchor at its measured time.
  t += 50 * kMs;
  const int64_t reanchorNs = t + 600 * kMs;
  for (int k = 0; k < 70; ++k, t += 10 * kMs) lock.push(data.data(), 480, t, M::kMeasured);
  EXPECT_EQ(lock.reanchors(), 1);
  const auto at = std::find_if(out.buffers.begin(), out.buffers.end(), [&](const SampleBuffer& b) {
    return b.pts.nanoseconds() == reanchorNs;
  });
  ASSERT_NE(at, out.buffers.end());
  ASSERT_NE(at + 1, out.buffers.end());
  EXPECT_NEAR((at + 1)->pts.nanoseconds() - reanchorNs, at->audio->frames * 1'000'000'000 / kRate,
              1);
}

// Before the server has timing information the stream is anchored on an estimate; the first
// real measurement replaces it, and later estimates never move it.
TEST(AudioClockLockTest, EstimateAnchorsUntilTheFirstMeasurement) {
  std::vector<float> data(480 * 2, 0.25f);
  Output out;
  AudioClockLock lock(AudioFormat::float32Interleaved(kRate, 2), 480, out.deliver());
  lock.push(data.data(), 480, 100 * kMs, M::kEstimated);
  lock.push(data.data(), 480, 500 * kMs, M::kEstimated);
  EXPECT_EQ(lock.nextPlacementNs(), 120 * kMs);
  lock.push(data.data(), 480, 125 * kMs, M::kMeasured);
  EXPECT_EQ(lock.reanchors(), 1);
  EXPECT_EQ(lock.nextPlacementNs(), 135 * kMs);
  ASSERT_FALSE(out.buffers.empty());
  EXPECT_EQ(out.buffers.front().pts.nanoseconds(), 100 * kMs);
}

// Stamps stay exact however long a capture runs.
TEST(AudioClockLockTest, LongCapturesDoNotOverflow) {
  std::vector<float> data(480 * 2, 0.0f);
  Output out;
  AudioClockLock lock(AudioFormat::float32Interleaved(kRate, 2), 480, out.deliver());
  const int64_t day = 86400LL * 1'000'000'000;
  lock.push(data.data(), 480, 0, M::kMeasured);
  lock.lose(48000LL * 86400 * 400);
  lock.push(data.data(), 480, day * 400 + 10 * kMs, M::kMeasured);
  EXPECT_EQ(lock.reanchors(), 0);
  EXPECT_NEAR(static_cast<double>(lock.nextPlacementNs() - day * 400), 20.0 * kMs, 1000.0);
}

}  // namespace
}  // namespace norvane::pulse
