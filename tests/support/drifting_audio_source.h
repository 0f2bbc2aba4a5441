#pragma once

// A capture device whose sample clock runs off the host clock, simulated without waiting: it
// produces fragments of what a room sounds like at the host times its frames are captured, and
// the capture times a sound server would measure for them (with a server's jitter). Minutes of
// drift take a fraction of a second.
//
// The room: channel 0 holds a steady 440 Hz tone; channel 1 a 1 kHz beep of 100 ms every
// `beepPeriodSeconds`, the first at `firstBeepSeconds` (host time from the start). Both at
// amplitude 0.5, starting at phase 0 on their true host time.

#include <cmath>
#include <cstdint>
#include <vector>

namespace norvane::test {

class DriftingAudioSource {
 public:
  static constexpr double kToneHz = 440;
  static constexpr double kBeepHz = 1000;
  static constexpr double kAmplitude = 0.5;
  static constexpr double kBeepSeconds = 0.1;

  // `ppm`: how much faster than `rate` per host second the device counts frames.
  // `outlierMs`: every twentieth snapshot (one each 5 s) is off by this much instead, as a
  // server's timing answer taken while the machine is busy can be.
  DriftingAudioSource(int rate, double ppm, int64_t startNs, double outlierMs = 0,
                      double beepPeriodSeconds = 10, double firstBeepSeconds = 1)
      : deviceRate_(rate * (1 + ppm * 1e-6)),
        startNs_(startNs),
        outlierNs_(std::llround(outlierMs * 1e6)),
        beepPeriod_(beepPeriodSeconds),
        firstBeep_(firstBeepSeconds) {}

  // The next `frames` frames, stereo interleaved, into `data`; returns the host time the server
  // would report for the first one (true capture time plus its jitter).
  int64_t next(int64_t frames, std::vector<float>& data) {
    data.resize(static_cast<size_t>(frames) * 2);
    for (int64_t i = 0; i < frames; ++i) {
      const double t = secondsOf(position_ + i);
      data[static_cast<size_t>(2 * i)] = static_cast<float>(tone(t));
      data[static_cast<size_t>(2 * i + 1)] = static_cast<float>(beep(t));
    }
    const int64_t trueNs =
        startNs_ + static_cast<int64_t>(std::llround(secondsOf(position_) * 1e9));
    position_ += frames;
    return trueNs + jitterNs(trueNs);
  }
  // Frames that the device captured but nobody received (a hole in the stream).
  void skip(int64_t frames) { position_ += frames; }

  // The true host time of beep k, ns.
  int64_t beepNs(int k) const {
    return startNs_ + std::llround((firstBeep_ + k * beepPeriod_) * 1e9);
  }
  static double tone(double t) { return kAmplitude * std::sin(2 * M_PI * kToneHz * t); }
  // The largest change of the tone from one frame to the next at `rate`.
  static double toneSlope(int rate) { return kAmplitude * 2 * M_PI * kToneHz / rate; }

 private:
  double secondsOf(int64_t frame) const { return static_cast<double>(frame) / deviceRate_; }
  double beep(double t) const {
    if (t < firstBeep_) return 0;
    const double into = std::fmod(t - firstBeep_, beepPeriod_);
    return into < kBeepSeconds ? kAmplitude * std::sin(2 * M_PI * kBeepHz * into) : 0;
  }
  // A server's timing snapshot is refreshed now and then and each is off by up to half a
  // millisecond; between snapshots the error holds. Deterministic, so a failure repeats.
  int64_t jitterNs(int64_t trueNs) {
    const int64_t snapshot = (trueNs - startNs_) / 250'000'000;
    if (snapshot != snapshot_) {
      snapshot_ = snapshot;
      seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
      snapshotErrorNs_ = static_cast<int64_t>((seed_ >> 33) % 1'000'001) - 500'000;
      if (outlierNs_ != 0 && snapshot % 20 == 19) snapshotErrorNs_ = outlierNs_;
    }
    return snapshotErrorNs_;
  }

  double deviceRate_;
  int64_t startNs_;
  int64_t outlierNs_;
  double beepPeriod_;
  double firstBeep_;
  int64_t position_ = 0;
  int64_t snapshot_ = -1;
  uint64_t seed_ = 12345;
  int64_t snapshotErrorNs_ = 0;
};

}  // namespace norvane::test
