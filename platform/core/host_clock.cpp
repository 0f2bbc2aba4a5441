/*
 * Reads the monotonic clock and folds seconds and nanoseconds into one 64-bit count.
 */
#include "platform/core/host_clock.h"

#include <time.h>

namespace norvane {

int64_t hostClockNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace norvane
