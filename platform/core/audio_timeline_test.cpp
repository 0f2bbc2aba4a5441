#include "platform/core/audio_timeline.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

struct Step {
  int64_t expected;
  int64_t frames;
  int64_t silence;
  int64_t skip;
  int64_t take;
  int64_t positionAfter;
};

struct TimelineCase {
  const char* name;
  int64_t tolerance;
  int64_t start;
  std::vector<Step> steps;
};

class AudioTimelineTest : public testing::TestWithParam<TimelineCase> {};

TEST_P(AudioTimelineTest, PlacesBuffersByTheirTimes) {
  const TimelineCase& c = GetParam();
  AudioTimeline timeline(c.tolerance, c.start);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    AudioTimeline::Placement p = timeline.place(s.expected, s.frames);
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(p.silenceBefore, s.silence);
    EXPECT_EQ(p.skip, s.skip);
    EXPECT_EQ(p.take, s.take);
    EXPECT_EQ(timeline.position(), s.positionAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioTimelineTest,
    testing::Values(
        // The first buffer is placed exactly, even within the tolerance; later ones on time
        // follow on without change.
        TimelineCase{"FirstExact",
                     960,
                     1024,
                     {{1024 + 100, 480, 100, 0, 480, 1604}, {1604, 480, 0, 0, 480, 2084}}},
        // A first buffer at time zero loses the samples that the priming covers.
        TimelineCase{"FirstUnderPriming", 960, 1024, {{0, 4800, 0, 1024, 3776, 4800}}},
        // Jitter within the tolerance is ignored both ways.
        TimelineCase{"Jitter",
                     960,
                     0,
                     {{0, 480, 0, 0, 480, 480},
                      {480 + 900, 480, 0, 0, 480, 960},
                      {960 - 900, 480, 0, 0, 480, 1440}}},
        // A gap beyond the tolerance becomes silence: later audio sits at its own time.
        TimelineCase{"Gap", 960, 0, {{0, 480, 0, 0, 480, 480}, {48000, 480, 47520, 0, 480, 48480}}},
        // An overlap beyond the tolerance is cut from the start of the buffer.
        TimelineCase{"Overlap",
                     960,
                     0,
                     {{0, 4800, 0, 0, 4800, 4800}, {4800 - 2000, 4800, 0, 2000, 2800, 7600}}},
        // A buffer wholly inside audio already placed is dropped; the first placed buffer is
        // still exact afterwards.
        TimelineCase{
            "Swallowed", 960, 0, {{0, 4800, 0, 0, 4800, 4800}, {1000, 1000, 0, 1000, 0, 4800}}},
        TimelineCase{"SkippedFirstStaysExact",
                     960,
                     1024,
                     {{0, 500, 0, 500, 0, 1024}, {1024 + 300, 480, 300, 0, 480, 1804}}}),
    [](const testing::TestParamInfo<TimelineCase>& p) { return std::string(p.param.name); });

TEST(AudioTimeline, DriftIsCorrectedOnlyPastTheTolerance) {
  // A capture clock running 1% slow stamps 10 ms buffers 10.1 ms apart; the time line adds
  // silence each time the error passes 20 ms, so the audio never strays further than that.
  AudioTimeline timeline(960, 0);
  int64_t corrections = 0;
  for (int k = 0; k < 1000; ++k) {
    int64_t expected = k * 485;  // 10.1 ms at 48 kHz, rounded
    AudioTimeline::Placement p = timeline.place(expected, 480);
    if (p.silenceBefore) ++corrections;
    EXPECT_LE(expected - (timeline.position() - 480), 960) << k;
  }
  EXPECT_EQ(corrections, 5);  // 5 samples per buffer: 1000 × 5 / 961 ≈ 5
}

TEST(AudioTimeline, BreaksInExactStampsAreCorrectedWithinTheTolerance) {
  // A stream whose buffers continue each other to the sample: a lost buffer (480 samples, under
  // the 960 tolerance) becomes silence, and a 100-sample overlap is cut, so that what follows
  // keeps its time. A stream that has not shown exact stamps yet keeps the tolerance.
  struct Case {
    const char* name;
    int64_t run;    // contiguous buffers before the break
    int64_t shift;  // the break: positive a gap, negative an overlap
    int64_t silence;
    int64_t skip;
  };
  for (const Case& c : {Case{"lost buffer", 6, 480, 480, 0}, Case{"overlap", 6, -100, 0, 100},
                        Case{"too soon to trust", 2, 480, 0, 0}}) {
    SCOPED_TRACE(c.name);
    AudioTimeline timeline(960, 0);
    int64_t t = 0;
    for (int64_t k = 0; k <= c.run; ++k, t += 480) {
      AudioTimeline::Placement p = timeline.place(t, 480);
      ASSERT_EQ(p.silenceBefore + p.skip, 0);
    }
    AudioTimeline::Placement p = timeline.place(t + c.shift, 480);
    EXPECT_EQ(p.silenceBefore, c.silence);
    EXPECT_EQ(p.skip, c.skip);
    // The stream goes on exactly from the break.
    p = timeline.place(t + c.shift + 480, 480);
    EXPECT_EQ(p.silenceBefore + p.skip, 0);
  }
}

TEST(AudioTimeline, RemainingToTheEnd) {
  AudioTimeline timeline(960, 1024);
  timeline.place(1024, 4800);
  EXPECT_EQ(timeline.remainingTo(9600), 9600 - 5824);
  EXPECT_EQ(timeline.remainingTo(5000), 5000 - 5824);
  timeline.advance(100);
  EXPECT_EQ(timeline.position(), 5924);
}

}  // namespace
}  // namespace norvane
