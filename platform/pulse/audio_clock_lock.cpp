#include "platform/pulse/audio_clock_lock.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <utility>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace norvane::pulse {
namespace {

// The loop: a critically damped second-order loop whose natural frequency narrows from
// kStartBandwidth to kEndBandwidth (rad/s) with time constant kNarrowingSeconds. Wide, it locks
// onto a device a thousand ppm off within a few seconds with under a millisecond of error; narrow,
// a millisecond of measurement jitter moves the ratio by a hundred ppm at most (a sixth of a cent
// of pitch) and the audio by a fraction of a millisecond.
constexpr double kStartBandwidth = 0.5;
constexpr double kEndBandwidth = 0.05;
constexpr double kNarrowingSeconds = 20;
constexpr double kDamping = 1.0;
// The most of one measurement's error that the loop takes in. A timing snapshot taken while the
// server is busy can be off by several milliseconds for a quarter of a second; taken whole, it
// would bend the ratio by hundreds of ppm. A real step below the re-anchoring tolerance is still
// worked off, only more slowly.
constexpr double kErrorLimitSeconds = 0.002;
// No real device is further off than this; a ratio beyond it would be following a broken
// measurement, and the tolerance's re-anchor is the better answer then.
constexpr double kMaxDeviation = 0.01;
// The most the proportional term may move the ratio. Wide and fed by a whole 2 ms error, it
// would swing the pitch by 2000 ppm from one timing answer to the next while the loop locks:
// a tone at the start of a stream came out smeared. The integral still follows any device.
constexpr double kMaxProportional = 0.0002;
constexpr double kSettleSeconds = 1.5;

// Host ns of `frames` frames at `rate`, exact for any realistic length (no frames * 1e9 overflow).
int64_t framesToNs(int64_t frames, int64_t rate) {
  const int64_t seconds = frames / rate;
  const int64_t rest = frames % rate;
  return seconds * 1'000'000'000 + (rest * 1'000'000'000 + rate / 2) / rate;
}

// Denormal floats as zero while the resampler runs, on this thread only. The filter's tail after
// a sound decays through denormals, which the CPU handles a hundred times slower than normal
// numbers: with them, silence after a beep costs three times what the sound did.
class FlushDenormals {
 public:
#if defined(__SSE__)
  FlushDenormals() : saved_(_mm_getcsr()) {
    _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
  }
  ~FlushDenormals() {
    _mm_setcsr(saved_);
  }

 private:
  static constexpr unsigned kFlushToZero = 0x8000;
  static constexpr unsigned kDenormalsAreZero = 0x0040;
  unsigned saved_;
#endif
};

}  // namespace

// libsoxr in variable-rate mode, float32 interleaved in and out.
struct AudioClockLock::Resampler {
  soxr_t soxr = nullptr;
  ~Resampler() {
    if (soxr) soxr_delete(soxr);
  }
};

AudioClockLock::AudioClockLock(const AudioFormat& format, int64_t bufferFrames,
                               std::function<void(SampleBuffer)> deliver, int64_t toleranceNs)
    : format_(format),
      rate_(std::max<int64_t>(1, std::llround(format.sampleRate))),
      channels_(std::max<uint32_t>(1, format.channelsPerFrame)),
      bufferFrames_(std::max<int64_t>(1, bufferFrames)),
      toleranceNs_(toleranceNs),
      deliver_(std::move(deliver)),
      resampler_(std::make_unique<Resampler>()) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
  soxr_error_t error = nullptr;
  // In variable-rate mode the rates given here bound the ratio that may be set later.
  resampler_->soxr = soxr_create(1 + 2 * kMaxDeviation, 1, static_cast<unsigned>(channels_), &error,
                                 &io, &quality, nullptr);
  if (error && resampler_->soxr) {
    soxr_delete(resampler_->soxr);
    resampler_->soxr = nullptr;
  }
}

AudioClockLock::~AudioClockLock() = default;

int64_t AudioClockLock::nextPlacementNs() const {
  if (!anchored_) return 0;
  return anchorNs_ + std::llround(placed_ * 1e9 / static_cast<double>(rate_));
}

void AudioClockLock::push(const float* data, int64_t frames, int64_t capturedNs, Measurement kind) {
  if (frames <= 0) return;
  const bool measured = kind == Measurement::kMeasured;
  if (!anchored_) {
    provisional_ = !measured;
    anchor(capturedNs);
  } else if (measured) {
    const int64_t errorNs = nextPlacementNs() - capturedNs;
    const bool beyond = errorNs > toleranceNs_ || errorNs < -toleranceNs_;
    if (!beyond) {
      beyondSinceNs_.reset();
    } else if (!beyondSinceNs_) {
      beyondSinceNs_ = capturedNs;
    }
    if (provisional_ || (beyond && capturedNs - *beyondSinceNs_ >= kConfirmNs)) {
      // A real discontinuity (or the first real measurement): what came before keeps its
      // times, and this fragment starts where it was captured.
      drain();
      ++reanchors_;
      provisional_ = false;
      beyondSinceNs_.reset();
      anchor(capturedNs);
    } else if (resampler_->soxr) {
      updateLoop(static_cast<double>(errorNs) / 1e9,
                 static_cast<double>(frames) / static_cast<double>(rate_));
    }
  }
  placed_ += static_cast<double>(frames) / ioRatio_;
  if (!resampler_->soxr) {
    // Without a resampler (it could not be made) the audio keeps its sample count, and the
    // tolerance's re-anchoring is all that keeps it on the clock.
    gather(data, frames);
    return;
  }
  FlushDenormals flushDenormals;
  soxr_set_io_ratio(resampler_->soxr, ioRatio_, 0);
  const auto room = static_cast<size_t>(static_cast<double>(frames) / ioRatio_) + 64;
  out_.resize(room * channels_);
  size_t doneIn = 0;
  while (doneIn < static_cast<size_t>(frames)) {
    size_t tookIn = 0;
    size_t gaveOut = 0;
    if (soxr_process(resampler_->soxr, data + doneIn * channels_,
                     static_cast<size_t>(frames) - doneIn, &tookIn, out_.data(), room,
                     &gaveOut) != nullptr) {
      break;
    }
    gather(out_.data(), static_cast<int64_t>(gaveOut));
    doneIn += tookIn;
    if (tookIn == 0 && gaveOut == 0) break;
  }
}

void AudioClockLock::lose(int64_t frames) {
  if (!anchored_ || frames <= 0) return;
  drain();
  // The loss is not a measurement: the next fragment goes where the lost ones would have ended.
  const int64_t atNs = anchorNs_ + std::llround((placed_ + static_cast<double>(frames) / ioRatio_) *
                                                1e9 / static_cast<double>(rate_));
  anchor(atNs);
}

void AudioClockLock::anchor(int64_t atNs) {
  anchored_ = true;
  anchorNs_ = atNs;
  placed_ = 0;
  produced_ = 0;
  pendingStart_ = 0;
}

void AudioClockLock::updateLoop(double errorSeconds, double dtSeconds) {
  // errorSeconds > 0: the audio is placed later than it was captured, so more device frames
  // must go into each output frame.
  errorSeconds = std::clamp(errorSeconds, -kErrorLimitSeconds, kErrorLimitSeconds);
  lockedSeconds_ += dtSeconds;
  // The first answers of a new stream carry its start-up latency, not the device's rate; a
  // ratio bent by them is heard as a wobble in the first sounds.
  if (lockedSeconds_ < kSettleSeconds) return;
  const double w = kEndBandwidth + (kStartBandwidth - kEndBandwidth) *
                                       std::exp(-lockedSeconds_ / kNarrowingSeconds);
  integral_ =
      std::clamp(integral_ + w * w * errorSeconds * dtSeconds, -kMaxDeviation, kMaxDeviation);
  ioRatio_ = 1 + std::clamp(integral_ + std::clamp(2 * kDamping * w * errorSeconds,
                                                   -kMaxProportional, kMaxProportional),
                            -kMaxDeviation, kMaxDeviation);
}

// Hands on everything the resampler still holds and everything gathered, then starts the
// resampler afresh: the time line is about to move.
void AudioClockLock::drain() {
  if (resampler_->soxr) {
    FlushDenormals flushDenormals;
    out_.resize(1024 * channels_);
    for (int i = 0; i < 64; ++i) {
      size_t tookIn = 0;
      size_t gaveOut = 0;
      if (soxr_process(resampler_->soxr, nullptr, 0, &tookIn, out_.data(), 1024, &gaveOut) !=
              nullptr ||
          gaveOut == 0) {
        break;
      }
      gather(out_.data(), static_cast<int64_t>(gaveOut));
    }
    soxr_clear(resampler_->soxr);
  }
  flush();
}

void AudioClockLock::gather(const float* data, int64_t frames) {
  if (frames <= 0) return;
  if (pendingFrames_ == 0) pendingStart_ = produced_;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  pending_.insert(pending_.end(), bytes,
                  bytes + static_cast<size_t>(frames) * channels_ * sizeof(float));
  pendingFrames_ += frames;
  produced_ += frames;
  if (pendingFrames_ >= bufferFrames_) flush();
}

void AudioClockLock::flush() {
  if (pendingFrames_ == 0) return;
  auto audio = std::make_shared<AudioData>();
  audio->format = format_;
  audio->frames = pendingFrames_;
  audio->planes.push_back(std::move(pending_));
  pending_.clear();
  pending_.reserve(static_cast<size_t>(bufferFrames_) * channels_ * sizeof(float) * 2);
  pendingFrames_ = 0;
  SampleBuffer buffer;
  buffer.pts = MediaTime::fromNanoseconds(anchorNs_ + framesToNs(pendingStart_, rate_));
  buffer.audio = std::move(audio);
  deliver_(std::move(buffer));
}

}  // namespace norvane::pulse
