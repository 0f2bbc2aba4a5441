// Frame selection and progress reporting of the matte writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrava {

// A presentation time: `value` ticks of `num`/`den` seconds each (0 < num, den < 2^31).
struct MediaTime {
  int64_t value = 0;
  int64_t num = 1;
  int64_t den = 1;

  double seconds() const;
  // Whole seconds, truncated toward zero, computed exactly.
  int64_t wholeSeconds() const;
  // Exact comparison across time bases: negative, zero or positive.
  friend int compare(const MediaTime& x, const MediaTime& y);
  friend MediaTime later(const MediaTime& x, const MediaTime& y) {
    return compare(x, y) >= 0 ? x : y;
  }
};

// Lets through at most one frame per 1/60 s of presentation time, with a tolerance of 0.0001 s,
// starting at time zero: a 30 or 60 frames per second source passes whole, a 120 frames per
// second source every second frame, and frames more than 0.0001 s before zero never.
class FrameGate {
 public:
  // Whether a frame at `seconds` is taken. A taken frame moves the gate on.
  bool take(double seconds);

 private:
  double nextFrameTime_ = 0.0;
};

// Counts written frames; every 30th yields the line "Processed N seconds\n", N being the whole
// seconds of media processed: up to the end of that frame (its time plus its duration), so that
// 30 frames at 30 per second report 1 second, not the 0.967 s at which the 30th frame starts.
class Progress {
 public:
  // `end`: where the written frame's stretch of the track ends.
  std::optional<std::string> frameWritten(const MediaTime& end);
  int64_t count() const { return count_; }

 private:
  int64_t count_ = 0;
};

}  // namespace kestrava
