/*
 * Checks how stamp() turns jittery capture times into buffer times. Each call passes a host time,
 * its kind and a frame count, and gets a stamp that runs on from the frames counted so far until a
 * measurement leaves the tolerance and moves the anchor. The calls within a test build on each
 * other, so changing one shifts the later expectations.
 */
#include "platform/pulse/audio_timestamper.h"

#include <gtest/gtest.h>

namespace norvane::pulse {
namespace {

using M = AudioTimestamper::Measurement;
constexpr int64_t kMs = 1'000'000;

TEST(AudioTimestamperTest, ConsecutiveBuffersAreContiguousInSampleCount) {
  AudioTimestamper t(48000);
  EXPECT_EQ(t.stamp(1000 * kMs, M::kMeasured, 480), 1000 * kMs);
  // Measurements jitter within the tolerance: the stamps follow the sample count, not them.
  EXPECT_EQ(t.stamp(1012 * kMs, M::kMeasured, 480), 1010 * kMs);
  EXPECT_EQ(t.stamp(1009 * kMs, M::kMeasured, 441), 1020 * kMs);
  // 441 frames at 48 kHz are 9.1875 ms.
  EXPECT_EQ(t.stamp(1030 * kMs, M::kMeasured, 480), 1029 * kMs + 187'500);
  EXPECT_EQ(t.reanchors(), 0);
}

TEST(AudioTimestamperTest, ReanchorsWhenMeasurementsDriftBeyondTolerance) {
  AudioTimestamper t(48000, 20 * kMs);
  t.stamp(0, M::kMeasured, 480);
  EXPECT_EQ(t.stamp(31 * kMs, M::kMeasured, 480), 31 * kMs);  // 21 ms late: re-anchored
  EXPECT_EQ(t.stamp(40 * kMs, M::kMeasured, 480), 41 * kMs);
  EXPECT_EQ(t.stamp(30 * kMs, M::kMeasured, 480), 30 * kMs);  // 21 ms early: re-anchored
  // The re-anchor at 30 ms predicts 40 ms here; 60 is 20 ms off, and only a larger gap re-anchors.
  EXPECT_EQ(t.stamp(60 * kMs, M::kMeasured, 480), 40 * kMs);  // exactly at tolerance: kept
  EXPECT_EQ(t.reanchors(), 2);
}

TEST(AudioTimestamperTest, EstimateAnchorsUntilTheFirstMeasurement) {
  AudioTimestamper t(48000);
  EXPECT_EQ(t.stamp(100 * kMs, M::kEstimated, 480), 100 * kMs);
  EXPECT_EQ(t.stamp(500 * kMs, M::kEstimated, 480), 110 * kMs);  // estimates never re-anchor
  EXPECT_EQ(t.stamp(125 * kMs, M::kMeasured, 480), 125 * kMs);   // first measurement does
  EXPECT_EQ(t.stamp(139 * kMs, M::kMeasured, 480), 135 * kMs);
}

TEST(AudioTimestamperTest, SkippedFramesMoveTheStamps) {
  AudioTimestamper t(48000);
  t.stamp(0, M::kMeasured, 480);
  t.skip(4800);  // 100 ms lost
  // 480 + 4800 frames are 110 ms, so this measurement is just 1 ms off.
  EXPECT_EQ(t.stamp(111 * kMs, M::kMeasured, 480), 110 * kMs);
  EXPECT_EQ(t.reanchors(), 0);
}

TEST(AudioTimestamperTest, LongCapturesDoNotOverflow) {
  AudioTimestamper t(48000);
  t.stamp(0, M::kMeasured, 0);
  const int64_t day = 48000LL * 86400;
  // 400 days are about 1.66e12 frames; multiplied by 1e9 in one step, that would pass the int64_t
  // limit of about 9.2e18.
  t.skip(day * 400);
  EXPECT_EQ(t.stamp(86400LL * 400 * 1'000'000'000, M::kMeasured, 480),
            86400LL * 400 * 1'000'000'000);
}

}  // namespace
}  // namespace norvane::pulse
