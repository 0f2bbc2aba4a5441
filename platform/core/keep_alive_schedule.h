#pragma once

// What a video writer does when its media has waited in memory for the keep-alive time: the rule
// that keeps a still or rarely changing screen's file current on the disk, whatever encodes or
// writes it. A pure function of the writer's state; times are ticks of the track's time base.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace norvane {

// A keep-alive picture is stamped this far behind the wall clock, so that a real frame that was
// captured before it but is still on its way keeps its own time.
inline constexpr std::chrono::milliseconds kKeepAliveMargin{100};

// More than an encoder ever holds back with the threads a writer gives it (no look-ahead).
inline constexpr int64_t kMostHeldPictures = 16;

// The time until which the last captured picture is known to be on the screen: its own time
// (`anchorTicks`) plus the wall time since the writer took it, less kKeepAliveMargin.
int64_t stillOnScreenTicks(int64_t anchorTicks, std::chrono::nanoseconds sinceAnchor,
                           int32_t timeBase);

// When the next keep-alive is due: `idle` after the last write to the disk, or half of it before
// any media reached the disk, so that a recording has its first picture there at once.
template <typename TimePoint>
TimePoint keepAliveDue(TimePoint lastWrite, bool wroteMedia, std::chrono::milliseconds idle) {
  return lastWrite + (wroteMedia ? idle : idle / 2);
}

// When to look again after a check at `now`: at the due time, but no sooner than an eighth of
// `idle` from now (a keep-alive that wrote nothing, for a picture that came just now, is looked at
// again a little later rather than at once).
template <typename TimePoint>
TimePoint nextKeepAliveCheck(TimePoint due, TimePoint now, std::chrono::milliseconds idle) {
  return std::max(due, TimePoint(now + idle / 8));
}

// The longest a still picture may last on the disk, in ticks of `timeBase`.
int64_t longestStillTicks(std::chrono::milliseconds longest, int32_t timeBase);

// The writer's state at a keep-alive; it has encoded a picture (lastTicks >= 0).
struct KeepAliveState {
  int64_t lastTicks = 0;         // the last picture encoded, repeats included
  int64_t stillOnScreen = 0;     // see stillOnScreenTicks
  int64_t framePeriodTicks = 1;  // one frame at the expected rate, at least 1
  int64_t encoderDelay = -1;     // pictures the encoder holds back; -1 before its first packet
  int64_t heldPictures = 0;      // pictures inside the encoder now
  bool capturedPictureInEncoder = false;  // a captured picture (no repeat) is still inside it
  bool endKnown = false;                  // the session's end is set: the file is about to end
  bool unwrittenMedia = false;            // the muxer holds media not yet on the disk
  // The file's last sample can be made to last until stillOnScreen in place (within the longest
  // still sample and its duration field).
  bool canExtendLastUntilStill = false;
};

struct KeepAlivePlan {
  // Once every captured picture is out of the encoder, the last one is made to last on the disk
  // until stillOnScreen instead of being encoded again: written in a fragment of its own when
  // the muxer still holds it, or extended in place when it is on the disk already.
  enum class Still { kNone, kWriteHeldAlone, kExtendLast };
  Still still = Still::kNone;
  // The writer's last picture time after the still step (unchanged otherwise; each repeat
  // encoded moves it to its own time): later pictures go after the repeats the encoder holds,
  // which come out at the new end.
  int64_t lastTicks = 0;
  // Repeats of the last picture to encode, in this order, when the still step cannot keep the file
  // current: as many as the encoder holds (at least one), a frame period apart, ending at
  // stillOnScreen; none closer than a frame period to the picture before (players and
  // converters to a constant rate expect that), none once the end is known: the finish pushes out
  // what the encoder holds.
  std::vector<int64_t> repeats;
  // The encoder's delay is unknown: stop repeating once it holds no more pictures than the repeats
  // encoded so far (every picture from before them is out).
  bool stopOnceOut = false;
  // Write the encoder's next packet to the disk in a fragment of its own after the repeats, so
  // that a later keep-alive can make it last instead of encoding again.
  bool writeNextAlone = false;
};

KeepAlivePlan planKeepAlive(const KeepAliveState& state);

}  // namespace norvane
