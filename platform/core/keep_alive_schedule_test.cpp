#include "platform/core/keep_alive_schedule.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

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

TEST(KeepAliveScheduleTest, IsDueAKeepAliveAfterTheLastWriteAndHalfOfItForTheFirstPicture) {
  const std::chrono::steady_clock::time_point written{10s};
  EXPECT_EQ(keepAliveDue(written, true, 1000ms), written + 1000ms);
  EXPECT_EQ(keepAliveDue(written, false, 1000ms), written + 500ms);
  // Looked at again at the due time, but no sooner than an eighth of a keep-alive from now.
  EXPECT_EQ(nextKeepAliveCheck(written + 1000ms, written + 200ms, 1000ms), written + 1000ms);
  EXPECT_EQ(nextKeepAliveCheck(written + 1000ms, written + 1000ms, 1000ms), written + 1125ms);
  EXPECT_EQ(longestStillTicks(8000ms, kTrackTimeBase), 720'000);
}

// The writer's state: `flags` holds C (a captured picture inside the encoder), E (the end is
// known), U (the muxer holds unwritten media), X (the last sample can be extended until the still
// time).
struct KeepAliveIn {
  int64_t lastTicks, stillOnScreen, delay, held;
  const char* flags;
};
// The plan: `flags` holds S (stop once out) and W (write the next packet alone).
struct KeepAliveOut {
  Still still;
  int64_t lastTicks;
  std::vector<int64_t> repeats;
  const char* flags;
};
struct KeepAliveCase {
  const char* name;
  KeepAliveIn in;
  KeepAliveOut out;
};

bool has(const char* flags, char flag) {
  return std::string_view(flags).find(flag) != std::string_view::npos;
}

KeepAlivePlan plan(const KeepAliveIn& in) {
  KeepAliveState state;
  state.lastTicks = in.lastTicks;
  state.stillOnScreen = in.stillOnScreen;
  state.framePeriodTicks = kFrameTicks;
  state.encoderDelay = in.delay;
  state.heldPictures = in.held;
  state.capturedPictureInEncoder = has(in.flags, 'C');
  state.endKnown = has(in.flags, 'E');
  state.unwrittenMedia = has(in.flags, 'U');
  state.canExtendLastUntilStill = has(in.flags, 'X');
  return planKeepAlive(state);
}

const KeepAliveCase kKeepAliveCases[] = {
    // Every captured picture is out of x264: the last lasts until the still time, in place.
    {"held packet alone", {90'000, 171'000, 1, 0, "U"}, {Still::kWriteHeldAlone, 171'000, {}, ""}},
    {"sample extended", {90'000, 171'000, 1, 1, "X"}, {Still::kExtendLast, 171'000, {}, ""}},
    {"behind held repeats", {90'000, 171'000, 1, 3, "X"}, {Still::kExtendLast, 171'002, {}, ""}},
    {"too long to extend", {90'000, 900'000, 1, 0, ""}, {Still::kNone, 90'000, {900'000}, "W"}},
    {"end known", {90'000, 171'000, 1, 0, "EUX"}, {Still::kNone, 90'000, {}, ""}},
    {"lasts until now", {171'000, 171'000, 1, 0, "UX"}, {Still::kNone, 171'000, {}, ""}},
    // A captured picture is inside x264: repeats push it out, ending at the still time.
    {"one held", {90'000, 171'000, 1, 1, "CUX"}, {Still::kNone, 90'000, {171'000}, "W"}},
    {"delay 0", {90'000, 171'000, 0, 0, "C"}, {Still::kNone, 90'000, {171'000}, "W"}},
    {"three held",
     {90'000, 171'000, 3, 3, "C"},
     {Still::kNone, 90'000, {165'000, 168'000, 171'000}, "W"}},
    {"room for two", {90'000, 97'000, 3, 3, "C"}, {Still::kNone, 90'000, {94'000, 97'000}, "W"}},
    {"no room", {90'000, 92'999, 1, 1, "CU"}, {Still::kNone, 90'000, {}, "W"}},
    {"delay unknown",
     {90'000, 99'500, -1, 2, "C"},
     {Still::kNone, 90'000, {93'000, 96'000, 99'000}, "SW"}},
    {"end known, held", {90'000, 171'000, 1, 1, "CEUX"}, {Still::kNone, 90'000, {}, "W"}},
};

TEST(KeepAliveScheduleTest, PlansWhatToWrite) {
  for (const KeepAliveCase& c : kKeepAliveCases) {
    SCOPED_TRACE(c.name);
    const KeepAlivePlan p = plan(c.in);
    EXPECT_EQ(p.still, c.out.still);
    EXPECT_EQ(p.lastTicks, c.out.lastTicks);
    EXPECT_EQ(p.repeats, c.out.repeats);
    EXPECT_EQ(p.stopOnceOut, has(c.out.flags, 'S'));
    EXPECT_EQ(p.writeNextAlone, has(c.out.flags, 'W'));
  }
}

TEST(KeepAliveScheduleTest, AnUnknownDelayRepeatsAtMostTheMostAnEncoderHolds) {
  const KeepAlivePlan p = plan({0, 900'000, -1, 2, "C"});
  std::vector<int64_t> expected;
  for (int64_t k = 1; k <= kMostHeldPictures; ++k) expected.push_back(k * kFrameTicks);
  EXPECT_EQ(p.repeats, expected);
  EXPECT_TRUE(p.stopOnceOut);
}

}  // namespace
}  // namespace norvane
