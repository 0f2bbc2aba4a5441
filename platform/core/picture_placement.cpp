#include "platform/core/picture_placement.h"

namespace norvane {

PicturePlacement placePicture(PictureTrack& track, int64_t ticks) {
  PicturePlacement placement;
  if (track.lastTicks < 0) {
    if (ticks < 0) {
      placement.dropHeld = track.holdsFirst;
      placement.holdThis = true;
      track.holdsFirst = true;
      return placement;
    }
    // A picture at the start itself is encoded at once (a still screen may send no other).
    if (ticks == 0 && track.holdsFirst) placement.dropHeld = true;
    if (ticks > 0 && track.holdsFirst) {
      placement.encodeHeldFirst = true;
    } else {
      ticks = 0;
    }
    track.holdsFirst = false;
    track.lastCaptured = ticks;
  } else {
    // The captured time is kept, not the one a repeat moved it to.
    if (ticks <= track.lastCaptured) return placement;
    track.lastCaptured = ticks;
    if (ticks <= track.lastTicks) ticks = track.lastTicks + 1;
  }
  track.lastTicks = ticks;
  placement.at = ticks;
  return placement;
}

bool startWithHeldFirst(PictureTrack& track) {
  if (!track.holdsFirst || track.lastTicks >= 0) return false;
  track.holdsFirst = false;
  track.lastTicks = 0;
  track.lastCaptured = 0;
  return true;
}

}  // namespace norvane
