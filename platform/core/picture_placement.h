#pragma once

// Where each captured picture goes on a video track, the rule of every video writer: the track
// starts at the session start and its pictures keep their order. Times are ticks of the track's
// time base from the session start. Pure: the writer keeps the pictures, this keeps their times.

#include <cstdint>
#include <optional>

namespace norvane {

struct PictureTrack {
  int64_t lastTicks = -1;     // the last picture encoded (repeats included); -1 before the first
  int64_t lastCaptured = -1;  // the time of the last captured picture that was placed
  bool holdsFirst = false;    // a picture from before the session start waits to start the track
};

struct PicturePlacement {
  bool holdThis = false;         // keep this picture as the first, in place of one held before
  bool dropHeld = false;         // the held first picture is superseded and goes
  bool encodeHeldFirst = false;  // encode the held first picture at 0 before this one
  std::optional<int64_t> at;     // encode this picture at this time; none: not now
};

// A picture from before the start stands in from time zero until a later one comes; one at the
// start supersedes it; a first picture after the start is shown from zero. Later, a picture less
// than a tick after the one before is dropped, and one that comes after a keep-alive repeat
// stamped later than it was taken follows the repeat at once rather than being lost.
PicturePlacement placePicture(PictureTrack& track, int64_t ticks);

// The held first picture starts the track at 0 now (a keep-alive, or the finish, with no later
// picture): true when one was held.
bool startWithHeldFirst(PictureTrack& track);

// The session end cuts every picture at or after it; the last one before it lasts until it.
inline bool cutByEnd(int64_t ticks, int64_t endTicks) {
  return ticks >= endTicks;
}

}  // namespace norvane
