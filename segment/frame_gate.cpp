/*
 * Thins a run of frames to about 60 a second, reports progress every 30 written frames, and does
 * the exact time arithmetic for both.
 */
#include "segment/frame_gate.h"

namespace kestrava {
namespace {

constexpr double kFrameInterval = 1.0 / 60.0;
constexpr double kTolerance = 0.0001;
constexpr int64_t kFramesPerProgressLine = 30;

// Ticks times a 32-bit time base fit easily; -Wpedantic needs telling that __int128 is meant.
__extension__ typedef __int128 Int128;

}  // namespace

double MediaTime::seconds() const {
  return static_cast<double>(value) * static_cast<double>(num) / static_cast<double>(den);
}

int64_t MediaTime::wholeSeconds() const {
  const Int128 scaled = static_cast<Int128>(value) * num;
  return static_cast<int64_t>(scaled / den);  // C++ division truncates toward zero
}

int compare(const MediaTime& x, const MediaTime& y) {
  // Cross-multiplied, so no rounding occurs: 1/30 and 2/60 compare equal. Both denominators must
  // be positive.
  const Int128 left = static_cast<Int128>(x.value) * x.num * y.den;
  const Int128 right = static_cast<Int128>(y.value) * y.num * x.den;
  return left < right ? -1 : left > right ? 1 : 0;
}

bool FrameGate::take(double seconds) {
  // The tolerance absorbs rounding: after a frame at 0, one at 0.0166 passes although 0.01667 is
  // due.
  if (seconds + kTolerance < nextFrameTime_) return false;
  nextFrameTime_ = seconds + kFrameInterval;
  return true;
}

std::optional<std::string> Progress::frameWritten(const MediaTime& end) {
  ++count_;
  if (count_ % kFramesPerProgressLine != 0) return std::nullopt;
  return "Processed " + std::to_string(end.wholeSeconds()) + " seconds\n";
}

}  // namespace kestrava
