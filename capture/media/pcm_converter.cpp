/*
 * Turns PCM buffers of one fixed layout into float planes in two stages. The factory checks the
 * format once and settles the sample kind; conversion then relies on that choice and checks each
 * buffer only for a matching format and enough bytes. Interleaved and planar input share one loop,
 * because both come down to a start address and a step per channel. All checks come before the
 * first write, so a refused buffer leaves the output as it was.
 */
#include "capture/media/pcm_converter.h"

#include <cstring>

namespace norvane {
namespace {

constexpr uint32_t kAudioFormatFlagIsBigEndian = 2;

// Copies the bytes instead of casting the pointer, since a sample may start at an address not
// aligned for T. The caller guarantees sizeof(T) readable bytes.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

std::optional<PcmConverter> PcmConverter::make(const AudioFormat& source) {
  if (source.formatID != kAudioFormatLinearPCM || source.channelsPerFrame < 1 ||
      (source.formatFlags & kAudioFormatFlagIsBigEndian) || source.bitsPerChannel % 8 != 0) {
    // The test for whole bytes must come before the division below: 20 bits would otherwise become
    // 2 bytes and pass for a 16-bit sample.
    return std::nullopt;
  }
  uint32_t bytes = source.bitsPerChannel / 8;
  // Samples must be packed: each takes exactly its bits.
  uint32_t frameBytes = source.isNonInterleaved() ? bytes : bytes * source.channelsPerFrame;
  // For planar data a frame is one channel's sample. Interleaved 24-bit stereo needs 3 × 2 = 6
  // bytes; 8 would mean padding, which the fixed steps in convert would misread.
  if (source.bytesPerFrame != frameBytes) return std::nullopt;
  bool isFloat = source.formatFlags & kAudioFormatFlagIsFloat;
  bool isSigned = source.formatFlags & kAudioFormatFlagIsSignedInteger;
  Sample sample;
  if (isFloat && bytes == 4) {
    sample = Sample::kF32;
  } else if (isFloat && bytes == 8) {
    sample = Sample::kF64;
  } else if (!isFloat && isSigned && bytes == 2) {
    sample = Sample::kS16;
  } else if (!isFloat && isSigned && bytes == 3) {
    sample = Sample::kS24;
  } else if (!isFloat && isSigned && bytes == 4) {
    sample = Sample::kS32;
  } else if (!isFloat && !isSigned && bytes == 1) {
    sample = Sample::kU8;
  } else {
    // Signed 8-bit, unsigned 16-bit and zero-bit samples, among others, end here.
    return std::nullopt;
  }
  return PcmConverter(source, sample, bytes);
}

// The caller provides room for channels × frames floats; that size cannot be checked here. Zero
// frames succeed without writing, provided the planes exist.
bool PcmConverter::convert(const AudioData& data, float* planes) const {
  if (!(data.format == source_) || data.frames < 0) return false;
  const size_t frames = static_cast<size_t>(data.frames);
  const size_t channels = source_.channelsPerFrame;
  const bool planar = source_.isNonInterleaved();
  const size_t planeCount = planar ? channels : 1;
  // Bytes per plane: 100 frames of 16-bit stereo need 400 in the single interleaved plane, or 200
  // in each of two.
  const size_t needed = frames * bytesPerSample_ * (planar ? 1 : channels);
  if (data.planes.size() < planeCount) return false;
  for (size_t p = 0; p < planeCount; ++p) {
    if (data.planes[p].size() < needed) return false;
  }
  for (size_t c = 0; c < channels; ++c) {
    // In interleaved 16-bit stereo, channel 1 starts at byte 2 and advances 4 bytes per frame.
    const uint8_t* base =
        planar ? data.planes[c].data() : data.planes[0].data() + c * bytesPerSample_;
    const size_t step = planar ? bytesPerSample_ : bytesPerSample_ * channels;
    float* out = planes + c * frames;
    for (size_t j = 0; j < frames; ++j) {
      const uint8_t* p = base + j * step;
      switch (sample_) {
        case Sample::kF32:
          out[j] = load<float>(p);
          break;
        case Sample::kF64:
          out[j] = static_cast<float>(load<double>(p));
          break;
        case Sample::kS16:
          out[j] = static_cast<float>(load<int16_t>(p)) / 32768.0f;
          break;
        case Sample::kS24: {
          uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16);
          // Bytes 00 00 C0 give 0xC00000; shifted up, the top bit becomes the sign, and shifting
          // back gives -4194304, which scales to -0.5.
          int32_t v = static_cast<int32_t>(u << 8) >> 8;  // sign-extend the 24 bits
          out[j] = static_cast<float>(v) / 8388608.0f;
          break;
        }
        case Sample::kS32:
          // Float keeps 24 significant bits, so the largest positive input rounds to 1.0.
          out[j] = static_cast<float>(static_cast<double>(load<int32_t>(p)) / 2147483648.0);
          break;
        case Sample::kU8:
          // The midpoint 128 is silence: 0 becomes -1, 192 becomes 0.5.
          out[j] = (static_cast<float>(p[0]) - 128.0f) / 128.0f;
          break;
      }
    }
  }
  return true;
}

}  // namespace norvane
