#pragma once

#include <cstdint>

namespace norvane::pulse {

// Stamps consecutive audio buffers of one capture with host-clock times that are exact in sample
// count (buffer k starts at anchor + frames before it / rate) and stay locked to the measured
// capture times: the anchor moves to the measurement only when the two drift apart by more than
// a tolerance. Measurements jitter by up to a source block (a few milliseconds); following each
// one would make consecutive buffers overlap or leave gaps.
//
// Not thread-safe: used from one thread (the capture loop).
class AudioTimestamper {
 public:
  enum class Measurement {
    kMeasured,   // from the server's timing information
    kEstimated,  // a guess made without timing information (the first buffers of a stream)
  };

  explicit AudioTimestamper(int sampleRate, int64_t toleranceNs = 20'000'000)
      : rate_(sampleRate), toleranceNs_(toleranceNs) {}

  // The host time (ns) of the first frame of the next buffer, which holds `frames` frames and
  // whose first frame was captured at `measuredNs` by measurement `kind`. An estimate only anchors
  // a stream that has nothing better, and the first real measurement replaces it.
  int64_t stamp(int64_t measuredNs, Measurement kind, int64_t frames);
  // `frames` frames were lost before the next buffer; the next buffer starts that much later.
  void skip(int64_t frames) { position_ += frames; }
  // How often the anchor moved after the first buffer.
  int64_t reanchors() const { return reanchors_; }

 private:
  int64_t framesToNs(int64_t frames) const;

  int rate_;
  int64_t toleranceNs_;
  bool anchored_ = false;
  bool provisional_ = false;  // anchored on an estimate
  int64_t anchorNs_ = 0;
  int64_t anchorFrame_ = 0;
  int64_t position_ = 0;  // frames stamped or skipped so far
  int64_t reanchors_ = 0;
};

}  // namespace norvane::pulse
