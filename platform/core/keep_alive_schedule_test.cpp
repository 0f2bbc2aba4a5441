#include "platform/core/keep_alive_schedule.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

using namespace std::chrono_literals;
using Still = KeepAlivePlan::Still;

// 90 kHz, 30 fps: a frame period is 3000 ticks.
constexpr int32_t kTrackTimeBase = 90'000;
constexpr int64_t kFrameTicks = 3000;

TEST(KeepAliveScheduleTest, StillOnScreenTrailsTheWallClockByTheMargin) {
  EXPECT_EQ(stillOnScreenTicks(3000, 1s, kTrackTimeBase), 3000 + 81'000);
  EXPECT_EQ(stillOnScreenTicks(3000, 100ms, kTrackTimeBase), 3000);
  EXPECT_EQ(stillOnScreenTicks(3000, 50ms, kTrackTimeBase), 3000 - 4500);
  EXPECT_EQ(stillOnScreenTicks(0, 8100ms, 1000), 8000);
}

struct KeepAliveCase {
  const char* name;
  int64_t lastTicks;
  int64_t stillOnScreen;
  int64_t delay;
  int64_t held;
  bool capturedInEncoder;
  bool endKnown;
  bool unwritten;
  bool canExtend;
  Still still;
  int64_t lastTicksAfter;
  std::vector<int64_t> repeats;
  bool stopOnceOut;
  bool writeNextAlone;
};

const KeepAliveCase kKeepAliveCases[] = {
    // Every captured picture is out of x264: the last lasts until the still time, in place.
    {"held packet written alone",
     90'000,
     171'000,
     1,
     0,
     false,
     false,
     true,
     false,
     Still::kWriteHeldAlone,
     171'000,
     {},
     false,
     false},
    {"sample on disk extended",
     90'000,
     171'000,
     1,
     1,
     false,
     false,
     false,
     true,
     Still::kExtendLast,
     171'000,
     {},
     false,
     false},
    {"extension behind the repeats x264 holds",
     90'000,
     171'000,
     1,
     3,
     false,
     false,
     false,
     true,
     Still::kExtendLast,
     171'002,
     {},
     false,
     false},
    {"too long to extend: a repeat at the still time",
     90'000,
     900'000,
     1,
     0,
     false,
     false,
     false,
     false,
     Still::kNone,
     90'000,
     {900'000},
     false,
     true},
    {"end known: nothing more",
     90'000,
     171'000,
     1,
     0,
     false,
     true,
     true,
     true,
     Still::kNone,
     90'000,
     {},
     false,
     false},
    {"already lasts until now",
     171'000,
     171'000,
     1,
     0,
     false,
     false,
     true,
     true,
     Still::kNone,
     171'000,
     {},
     false,
     false},
    // A captured picture is inside x264: repeats push it out, ending at the still time.
    {"one repeat for one held",
     90'000,
     171'000,
     1,
     1,
     true,
     false,
     true,
     true,
     Still::kNone,
     90'000,
     {171'000},
     false,
     true},
    {"a delay of 0 still repeats once",
     90'000,
     171'000,
     0,
     0,
     true,
     false,
     false,
     false,
     Still::kNone,
     90'000,
     {171'000},
     false,
     true},
    {"as many as x264 holds, a frame period apart",
     90'000,
     171'000,
     3,
     3,
     true,
     false,
     false,
     false,
     Still::kNone,
     90'000,
     {165'000, 168'000, 171'000},
     false,
     true},
    {"no more than fit after the last picture",
     90'000,
     97'000,
     3,
     3,
     true,
     false,
     false,
     false,
     Still::kNone,
     90'000,
     {94'000, 97'000},
     false,
     true},
    {"less than a frame period after the last: none",
     90'000,
     92'999,
     1,
     1,
     true,
     false,
     true,
     false,
     Still::kNone,
     90'000,
     {},
     false,
     true},
    {"delay unknown: one at a time after the last",
     90'000,
     99'500,
     -1,
     2,
     true,
     false,
     false,
     false,
     Still::kNone,
     90'000,
     {93'000, 96'000, 99'000},
     true,
     true},
    {"delay unknown: at most the most x264 holds",
     0,
     900'000,
     -1,
     2,
     true,
     false,
     false,
     false,
     Still::kNone,
     0,
     {3000, 6000, 9000, 12000, 15000, 18000, 21000, 24000, 27000, 30000, 33000, 36000, 39000, 42000,
      45000, 48000},
     true,
     true},
    {"end known: no repeat, the next packet written alone",
     90'000,
     171'000,
     1,
     1,
     true,
     true,
     true,
     true,
     Still::kNone,
     90'000,
     {},
     false,
     true},
};

TEST(KeepAliveScheduleTest, PlansWhatToWrite) {
  for (const KeepAliveCase& c : kKeepAliveCases) {
    SCOPED_TRACE(c.name);
    KeepAliveState state;
    state.lastTicks = c.lastTicks;
    state.stillOnScreen = c.stillOnScreen;
    state.framePeriodTicks = kFrameTicks;
    state.encoderDelay = c.delay;
    state.heldPictures = c.held;
    state.capturedPictureInEncoder = c.capturedInEncoder;
    state.endKnown = c.endKnown;
    state.unwrittenMedia = c.unwritten;
    state.canExtendLastUntilStill = c.canExtend;
    const KeepAlivePlan plan = planKeepAlive(state);
    EXPECT_EQ(plan.still, c.still);
    EXPECT_EQ(plan.lastTicks, c.lastTicksAfter);
    EXPECT_EQ(plan.repeats, c.repeats);
    EXPECT_EQ(plan.stopOnceOut, c.stopOnceOut);
    EXPECT_EQ(plan.writeNextAlone, c.writeNextAlone);
  }
}

}  // namespace
}  // namespace norvane
