/*
 * Checks the frame gate, the progress lines and the exact time arithmetic. The helper taken() runs
 * a fresh gate over evenly spaced frames and returns the indices that passed, so the rate tests
 * compare counts and positions, while the other gate tests feed hand-picked seconds from either
 * side of the tolerance.
 */
#include "segment/frame_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrava {
namespace {

// Which of `count` frames at `fps` (times i / fps, in a 1/fps time base) pass the gate.
std::vector<int> taken(int fps, int count, int first = 0) {
  FrameGate gate;
  std::vector<int> result;
  for (int i = first; i < first + count; ++i) {
    if (gate.take(MediaTime{i, 1, fps}.seconds())) result.push_back(i);
  }
  return result;
}

// At 24 and 30 per second the frames lie more than 1/60 s apart, so none is held back. At 60 they
// fall exactly one slot apart, where the tolerance absorbs the rounding of i / fps.
TEST(FrameGateTest, ThirtyAndSixtyFramesPerSecondPassWhole) {
  for (int fps : {24, 30, 60}) {
    EXPECT_EQ(taken(fps, 600).size(), 600u) << fps;
  }
}

// Frames lie about 0.0083 s apart: frame 1 comes too early for the slot at 1/60 s, frame 2 meets
// it.
TEST(FrameGateTest, HundredTwentyFramesPerSecondPassEverySecondFrame) {
  const std::vector<int> t = taken(120, 240);
  ASSERT_EQ(t.size(), 120u);
  for (size_t k = 0; k < t.size(); ++k) EXPECT_EQ(t[k], static_cast<int>(2 * k));
}

TEST(FrameGateTest, ToleranceIsATenThousandthOfASecond) {
  FrameGate gate;
  EXPECT_TRUE(gate.take(0.0));
  // A refused frame must leave the gate where it was, or the frame on the next line would be
  // refused too.
  EXPECT_FALSE(gate.take(1.0 / 60 - 0.00011));
  EXPECT_TRUE(gate.take(1.0 / 60 - 0.00009));
  // The next slot counts from the taken frame's own time.
  EXPECT_FALSE(gate.take(2.0 / 60 - 0.0003));
  EXPECT_TRUE(gate.take(2.0 / 60));
}

TEST(FrameGateTest, FramesBeforeZeroAreSkipped) {
  FrameGate gate;
  EXPECT_FALSE(gate.take(-0.5));
  EXPECT_FALSE(gate.take(-0.00011));
  EXPECT_TRUE(gate.take(-0.00009));
}

// Each frame is passed with where it ends: frame i at 30 per second covers i/30 to (i+1)/30.
TEST(ProgressTest, ThreeHundredFramesAtThirtyGiveTenLinesFromOneToTen) {
  Progress progress;
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    // The 30th frame, i = 29, ends at tick 30, exactly 1 s.
    if (auto line = progress.frameWritten(MediaTime{i + 1, 1, 30})) lines.push_back(*line);
  }
  ASSERT_EQ(lines.size(), 10u);
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(lines[n], "Processed " + std::to_string(n + 1) + " seconds\n");
  }
  EXPECT_EQ(progress.count(), 300);
}

TEST(ProgressTest, WholeSecondsTruncateTowardZero) {
  EXPECT_EQ((MediaTime{29, 1, 30}).wholeSeconds(), 0);
  EXPECT_EQ((MediaTime{30, 1, 30}).wholeSeconds(), 1);
  // This is -1.5 s; rounding down would give -2.
  EXPECT_EQ((MediaTime{-45, 1, 30}).wholeSeconds(), -1);
  EXPECT_EQ((MediaTime{15360 * 2 - 1, 1, 15360}).wholeSeconds(), 1);
  EXPECT_EQ((MediaTime{30, 1001, 30000}).wholeSeconds(), 1);  // 1.001 s
  EXPECT_EQ((MediaTime{29, 1001, 30000}).wholeSeconds(), 0);  // 0.967 s
}

TEST(MediaTimeTest, ComparesExactlyAcrossTimeBases) {
  // 512/15360 equals 1/30 exactly, so a single extra tick must tip the result.
  EXPECT_EQ(compare(MediaTime{1, 1, 30}, MediaTime{512, 1, 15360}), 0);
  EXPECT_LT(compare(MediaTime{1, 1, 30}, MediaTime{513, 1, 15360}), 0);
  EXPECT_GT(compare(MediaTime{1500000, 1, 1000000}, MediaTime{178, 1, 120}), 0);
  // 1.5 s against 179/120, about 1.492 s.
  const MediaTime a{1500000, 1, 1000000}, b{179, 1, 120};
  EXPECT_EQ(later(a, b).value, 1500000);
  EXPECT_EQ(later(MediaTime{0, 1, 1}, b).value, 179);
}

}  // namespace
}  // namespace kestrava
