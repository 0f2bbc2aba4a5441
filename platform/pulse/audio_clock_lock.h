#pragma once

// Puts the audio of one capture device on the host clock. A sound card counts samples on its own
// crystal, which runs tens to hundreds of ppm (a Bluetooth or USB device more) off the host
// clock; audio laid out by sample count alone drifts against the picture by that much, and
// pulling it back in steps is heard as a cut or a repeat each time.
//
// So the device's rate against the host clock is followed continuously, and the audio is
// resampled (libsoxr's variable-rate mode) by that ratio to the nominal rate: what comes out has
// exactly `rate` frames per host second, in buffers stamped by their frame count from an anchor,
// each contiguous with the last. The ratio comes from a second-order loop (a PI controller on the
// phase error, as real-time audio stacks do) that compares where each fragment lands on that
// time line with the capture time the server measured for it. The loop starts wide, to lock onto
// a device within seconds, and narrows to a time constant of tens of seconds, so that the
// measurements' jitter moves the ratio by no more than a few ppm. A device whose clock matches
// the host's keeps a ratio of 1 (within that jitter): its audio only passes through the
// resampler's transparent low-pass, at its own times.
//
// Only real discontinuities move the anchor: lost frames (a hole in the stream, or a consumer
// that fell behind) leave a gap of their duration, and measurements more than `toleranceNs` away
// from where the loop put the audio (a stall, the source's clock restarted) re-anchor on them once
// they have stayed that far for kConfirmNs: a single timing answer that far off (seen on a busy
// machine) is not a discontinuity, and re-anchoring on it would move the audio by its error for
// good. The writer's time line then writes silence for a gap and cuts an overlap, as for any
// other source.
//
// Not thread-safe: used from one thread (the capture loop). `deliver` is called from push() and
// lose().

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/sample_buffer.h"

namespace norvane::pulse {

class AudioClockLock {
 public:
  enum class Measurement {
    kMeasured,   // from the server's timing information
    kEstimated,  // a guess made without timing information (the first fragments of a stream)
  };

  // `format`: packed interleaved float32 at the nominal rate, in and out. Buffers of at least
  // `bufferFrames` frames go to `deliver`.
  AudioClockLock(const AudioFormat& format, int64_t bufferFrames,
                 std::function<void(SampleBuffer)> deliver, int64_t toleranceNs = 20'000'000);
  ~AudioClockLock();
  AudioClockLock(const AudioClockLock&) = delete;
  AudioClockLock& operator=(const AudioClockLock&) = delete;

  // `frames` interleaved frames in the device's clock, whose first frame was captured at host
  // time `capturedNs` by measurement `kind`. An estimate only anchors a stream that has nothing
  // better; the first real measurement replaces it.
  void push(const float* data, int64_t frames, int64_t capturedNs, Measurement kind);
  // `frames` frames were lost before the next fragment: what was pushed is handed on, and the
  // next fragment starts that much later.
  void lose(int64_t frames);

  // How often the anchor moved on a measurement after the first fragment (stalls, not losses).
  int64_t reanchors() const { return reanchors_; }
  // The device's rate against the nominal rate, as the loop has estimated it: above 1 for a
  // device faster than the host clock. The ratio applied to each fragment moves around it by the
  // loop's correction of the remaining phase error.
  double rateRatio() const { return 1 + integral_; }
  // Where the next fragment's first frame will be placed, host ns (0 before the first fragment).
  int64_t nextPlacementNs() const;

 private:
  struct Resampler;
  void anchor(int64_t atNs);
  void updateLoop(double errorSeconds, double dtSeconds);
  void drain();
  void gather(const float* data, int64_t frames);
  void flush();

  const AudioFormat format_;
  const int64_t rate_;
  const size_t channels_;
  const int64_t bufferFrames_;
  const int64_t toleranceNs_;
  const std::function<void(SampleBuffer)> deliver_;
  std::unique_ptr<Resampler> resampler_;

  bool anchored_ = false;
  bool provisional_ = false;  // anchored on an estimate
  int64_t anchorNs_ = 0;      // host time of output frame 0 since the anchor
  double placed_ = 0;         // output frames the device frames so far map to, since the anchor
  int64_t produced_ = 0;      // output frames the resampler gave since the anchor
  int64_t reanchors_ = 0;
  // Capture time of the first measurement of the current run beyond the tolerance.
  std::optional<int64_t> beyondSinceNs_;
  // How long measurements must stay beyond the tolerance before they move the anchor: longer
  // than two of the stream's timing answers.
  static constexpr int64_t kConfirmNs = 600'000'000;

  // The loop. Its state outlives anchors: the device's rate does not change with them.
  double ioRatio_ = 1.0;
  double integral_ = 0;       // the rate estimate: device rate / nominal rate - 1
  double lockedSeconds_ = 0;  // time the loop has run, which narrows it

  std::vector<float> out_;        // the resampler's output for one fragment
  std::vector<uint8_t> pending_;  // output gathered for the next buffer
  int64_t pendingFrames_ = 0;
  int64_t pendingStart_ = 0;  // output frame (since the anchor) of the gathered buffer's first
};

}  // namespace norvane::pulse
