#pragma once

// Converts linear PCM in any common layout (8-bit unsigned; 16-, 24- or 32-bit signed; 32- or
// 64-bit float; interleaved or one plane per channel; native byte order) into 32-bit float, one
// plane per channel. It stands where the mix-down needs its audio converter; the capture
// backends deliver native-endian PCM only.

#include <cstdint>
#include <optional>

#include "platform/core/sample_buffer.h"

namespace norvane {

class PcmConverter {
 public:
  // Nothing for a format it cannot read (not linear PCM, big-endian, odd sample sizes).
  static std::optional<PcmConverter> make(const AudioFormat& source);

  // Writes `data`'s frames into `planes`: channel k at planes + k × frames. False when the
  // buffer is not in the source format or its planes are too short for its frame count.
  bool convert(const AudioData& data, float* planes) const;

  uint32_t channels() const { return source_.channelsPerFrame; }

 private:
  enum class Sample { kU8, kS16, kS24, kS32, kF32, kF64 };
  PcmConverter(const AudioFormat& source, Sample sample, uint32_t bytesPerSample)
      : source_(source), sample_(sample), bytesPerSample_(bytesPerSample) {}

  AudioFormat source_;
  Sample sample_;
  uint32_t bytesPerSample_;
};

}  // namespace norvane
