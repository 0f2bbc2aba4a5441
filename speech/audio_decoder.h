#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace norvane::speech {

// Mono 16-bit PCM at a fixed sample rate: what the recognizers take.
struct PcmAudio {
  int sampleRateHz = 0;
  std::vector<int16_t> samples;

  double durationSeconds() const {
    return sampleRateHz > 0 ? static_cast<double>(samples.size()) / sampleRateHz : 0.0;
  }
};

// The domain of errors in reading the audio file.
inline constexpr const char* kAudioErrorDomain = "Speech.Audio";

// Codes of errors in kAudioErrorDomain.
enum class AudioErrorCode : int64_t {
  kOpenFailed = 1,
  kNoAudioTrack = 2,
  kDecoderUnavailable = 3,
  kDecodeFailed = 4,
  kCancelled = 5,
};

// Reads the first audio track of any file FFmpeg can open (M4A/AAC, WAV, MP3, MOV, ...), decodes it
// and resamples it to mono at `sampleRateHz`. Times in the result start at the first decoded sample
// after the container's priming trim, so they match the times a player shows. `cancelled` is polled
// between packets; when it turns true the decode stops with kCancelled. `progress`, when given, is
// called on the calling thread after each decoded frame.
// Thread-safe: every call uses its own FFmpeg contexts.
Result<PcmAudio> decodeAudioFile(const std::string& path, int sampleRateHz,
                                 const std::atomic<bool>* cancelled = nullptr,
                                 const std::function<void()>& progress = {});

}  // namespace norvane::speech
