/*
 * Turns a video writer's state into the plan for one keep-alive, with times in ticks of the track.
 * Once no captured picture is inside the encoder, planKeepAlive first tries to make the last one
 * longer without encoding; failing that, it lists repeats to encode. Nothing is kept between
 * calls.
 */
#include "platform/core/keep_alive_schedule.h"

#include <algorithm>

namespace norvane {

int64_t stillOnScreenTicks(int64_t anchorTicks, std::chrono::nanoseconds sinceAnchor,
                           int32_t timeBase) {
  const auto behind = sinceAnchor - kKeepAliveMargin;
  return anchorTicks + std::chrono::duration_cast<std::chrono::microseconds>(behind).count() *
                           timeBase / 1'000'000;
}

int64_t longestStillTicks(std::chrono::milliseconds longest, int32_t timeBase) {
  return std::chrono::duration_cast<std::chrono::microseconds>(longest).count() * timeBase /
         1'000'000;
}

KeepAlivePlan planKeepAlive(const KeepAliveState& state) {
  KeepAlivePlan plan;
  plan.lastTicks = state.lastTicks;
  const int64_t ticks = state.stillOnScreen;
  if (!state.capturedPictureInEncoder) {
    // Nothing to do once the end is known or the picture already lasts until now.
    if (state.endKnown || ticks <= state.lastTicks) return plan;
    if (state.unwrittenMedia) {
      plan.still = KeepAlivePlan::Still::kWriteHeldAlone;
    } else if (state.canExtendLastUntilStill) {
      plan.still = KeepAlivePlan::Still::kExtendLast;
    }
    if (plan.still != KeepAlivePlan::Still::kNone) {
      // Leaves a tick for each held repeat: at 171,000 with three held, the last time becomes
      // 171,002.
      plan.lastTicks = ticks + std::max<int64_t>(0, state.heldPictures - 1);
      return plan;
    }
  }
  plan.writeNextAlone = true;
  if (state.endKnown) return plan;
  const int64_t delay = state.encoderDelay;
  const int64_t wanted =
      delay >= 0 ? std::clamp<int64_t>(delay, 1, kMostHeldPictures) : kMostHeldPictures;
  // Rounds down, so 2,999 ticks at a period of 3,000 leave room for no repeat.
  const int64_t room =
      ticks > state.lastTicks ? (ticks - state.lastTicks) / state.framePeriodTicks : 0;
  const int64_t count = std::min(wanted, room);
  if (count <= 0) return plan;
  // A known delay counts back from the still time (three repeats up to 171,000 start at 165,000),
  // an unknown one forward from the last picture.
  const int64_t first = delay >= 0 ? ticks - (count - 1) * state.framePeriodTicks
                                   : state.lastTicks + state.framePeriodTicks;
  for (int64_t k = 0; k < count; ++k) plan.repeats.push_back(first + k * state.framePeriodTicks);
  plan.stopOnceOut = delay < 0;
  return plan;
}

}  // namespace norvane
