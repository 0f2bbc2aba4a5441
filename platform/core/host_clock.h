#pragma once

#include "platform/core/media_time.h"

namespace norvane {

// The one time line of a recording: CLOCK_MONOTONIC in nanoseconds. Screen, camera and audio
// capture stamps are all taken on this clock.
int64_t hostClockNowNs();
inline MediaTime hostClockNow() {
  return MediaTime::fromNanoseconds(hostClockNowNs());
}

}  // namespace norvane
