#pragma once

// What an MPEG-4 file's one track holds, as its encoder describes it, and the packets that go
// into it. Times are in the track's own timescale.

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace norvane {

struct Mp4TrackFormat {
  enum class Codec { kH264, kAAC };
  Codec codec = Codec::kH264;
  // Ticks per second of the packets' times.
  uint32_t timescale = 90000;
  // H.264: the SPS and PPS NAL units, without start codes or lengths. AAC: the
  // AudioSpecificConfig.
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  std::vector<uint8_t> audioSpecificConfig;
  // Video.
  uint16_t width = 0;
  uint16_t height = 0;
  // The colour description (ISO/IEC 23091-2 code points), written as an 'nclx' colour box.
  struct Colour {
    uint16_t primaries = 1;
    uint16_t transfer = 1;
    uint16_t matrix = 1;
    bool fullRange = false;
  };
  std::optional<Colour> colour;
  // Audio.
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  // The encoder's rate control, in the sample description where players and probes read the
  // bit rate: bytes of decoder buffer, bits per second at most and on average (0: not known).
  uint32_t bufferSizeBytes = 0;
  uint32_t maxBitRate = 0;
  uint32_t averageBitRate = 0;
};

// One encoded picture or audio frame. H.264 data is NAL units, each after its 4-byte big-endian
// length, as MPEG-4 files hold them.
struct Mp4Packet {
  static constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();
  std::vector<uint8_t> data;
  int64_t pts = kNoTime;
  bool keyframe = false;
};

}  // namespace norvane
