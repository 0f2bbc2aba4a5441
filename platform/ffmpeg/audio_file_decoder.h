#pragma once

// Reading the sound of a media file as mono 16-bit PCM at a chosen rate, for tools that take
// speech: the first audio track of any file FFmpeg can open, decoded and resampled.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace norvane {

// Mono 16-bit PCM at a fixed sample rate.
struct MonoPcmAudio {
  int sampleRateHz = 0;
  std::vector<int16_t> samples;

  double durationSeconds() const {
    return sampleRateHz > 0 ? static_cast<double>(samples.size()) / sampleRateHz : 0.0;
  }
};

// Codes of the errors decodeMonoAudioFile returns, in the domain its caller names.
enum class AudioFileErrorCode : int64_t {
  kOpenFailed = 1,
  kNoAudioTrack = 2,
  kDecoderUnavailable = 3,
  kDecodeFailed = 4,
  kCancelled = 5,
};

// Reads the first audio track of any file FFmpeg can open (M4A/AAC, WAV, MP3, MOV, ...), decodes it
// and resamples it to mono at `sampleRateHz`. Times in the result start at the first decoded sample
// after the container's priming trim, so they match the times a player shows. The path is a file,
// never a URL: nothing but files is opened. `cancelled` is polled between packets; when it turns
// true the decode stops with kCancelled. `progress`, when given, is called on the calling thread
// after each decoded frame. Errors carry `errorDomain` and an AudioFileErrorCode.
// Thread-safe: every call uses its own FFmpeg contexts.
Result<MonoPcmAudio> decodeMonoAudioFile(const std::string& path, int sampleRateHz,
                                         const char* errorDomain,
                                         const std::atomic<bool>* cancelled = nullptr,
                                         const std::function<void()>& progress = {});

}  // namespace norvane
