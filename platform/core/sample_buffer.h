#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/image_buffer.h"
#include "platform/core/media_time.h"

namespace norvane {

// Status of a screen frame. Only kComplete carries a new picture; the others mark a frame that
// repeats the previous one (idle) or carries nothing usable.
enum class FrameStatus : int64_t {
  kComplete = 0,
  kIdle = 1,
  kBlank = 2,
  kSuspended = 3,
  kStarted = 4,
  kStopped = 5,
};

// Audio format constants, as the writers and the capture backends describe audio.
inline constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
inline constexpr uint32_t kAudioFormatMPEG4AAC = 0x61616320;   // 'aac '
inline constexpr uint32_t kAudioFormatFlagIsFloat = 1;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 4;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 8;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 32;

// Describes one stream of audio frames. Linear PCM is either interleaved (one buffer, frames of
// `channelsPerFrame` samples) or non-interleaved (one plane per channel).
struct AudioFormat {
  double sampleRate = 0;
  uint32_t formatID = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;

  // Packed interleaved 32-bit float, the form the capture backends deliver.
  static AudioFormat float32Interleaved(double rate, uint32_t channels);
  bool isFloat32() const {
    return formatID == kAudioFormatLinearPCM && (formatFlags & kAudioFormatFlagIsFloat) &&
           bitsPerChannel == 32;
  }
  bool isNonInterleaved() const { return formatFlags & kAudioFormatFlagIsNonInterleaved; }
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// A block of audio frames in one format. `planes` holds one buffer for interleaved audio and one
// per channel for non-interleaved audio. Immutable once made; shared by reference.
struct AudioData {
  AudioFormat format;
  int64_t frames = 0;
  std::vector<std::vector<uint8_t>> planes;
};

// One captured buffer: a presentation time on the host clock and either a picture or audio.
// `frameStatus` is the frame-information attachment of a screen buffer; a buffer without it is
// not a usable picture. Cheap to copy (shared references inside).
struct SampleBuffer {
  MediaTime pts;
  ImageRef image;
  std::optional<int64_t> frameStatus;
  std::shared_ptr<const AudioData> audio;

  bool isValid() const { return pts.isValid() && (image || audio); }
};

inline AudioFormat AudioFormat::float32Interleaved(double rate, uint32_t channels) {
  AudioFormat f;
  f.sampleRate = rate;
  f.formatID = kAudioFormatLinearPCM;
  f.formatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.bytesPerFrame = 4 * channels;
  f.bytesPerPacket = f.bytesPerFrame;
  f.framesPerPacket = 1;
  f.channelsPerFrame = channels;
  f.bitsPerChannel = 32;
  return f;
}

}  // namespace norvane
