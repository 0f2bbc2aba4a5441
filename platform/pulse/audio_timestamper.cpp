/*
 * Stamps each buffer with the anchor's host time plus the duration of the frames counted since, so
 * measurement jitter within the tolerance never reaches the result.
 */
#include "platform/pulse/audio_timestamper.h"

namespace norvane::pulse {

int64_t AudioTimestamper::framesToNs(int64_t frames) const {
  // Split so that frames * 1e9 cannot overflow however long the capture runs.
  const int64_t seconds = frames / rate_;
  const int64_t rest = frames % rate_;
  // Half of rate_ rounds to the nearest nanosecond: 2 frames at 48000 give 41667, not 41666.
  return seconds * 1'000'000'000 + (rest * 1'000'000'000 + rate_ / 2) / rate_;
}

int64_t AudioTimestamper::stamp(int64_t measuredNs, Measurement kind, int64_t frames) {
  const bool measured = kind == Measurement::kMeasured;
  bool reanchor = !anchored_ || (provisional_ && measured);
  if (!reanchor && measured) {
    const int64_t predicted = anchorNs_ + framesToNs(position_ - anchorFrame_);
    const int64_t drift = predicted - measuredNs;
    reanchor = drift > toleranceNs_ || drift < -toleranceNs_;
  }
  if (reanchor && (measured || !anchored_)) {
    if (anchored_) ++reanchors_;
    anchored_ = true;
    provisional_ = !measured;
    anchorNs_ = measuredNs;
    // position_ runs on across anchors, so the difference below becomes 0 and this buffer gets
    // exactly measuredNs.
    anchorFrame_ = position_;
  }
  const int64_t pts = anchorNs_ + framesToNs(position_ - anchorFrame_);
  position_ += frames;
  return pts;
}

}  // namespace norvane::pulse
