#pragma once

// What the fragmented writer edits in place, and the reading of fragments back.
//
// A fragmented file's header is written before any media, so its durations cannot be known then.
// The writer makes room for them once (every duration field 64 bits wide, and a movie extends
// header `mehd` in `mvex`), and then fills them in place whenever a fragment reaches the disk and
// when the file is finished: players that trust the header (GStreamer, a browser reading without
// range requests) show the real length, and nothing of the media is ever rewritten.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core/error.h"

namespace norvane {

// Where the durations of a fragmented file's header are, as byte offsets into the header (and
// so into the file, which starts with it). Every field is 64 bits, big-endian.
struct HeaderDurations {
  uint32_t movieTimescale = 0;         // of mvhd, tkhd and mehd
  uint32_t trackTimescale = 0;         // of mdhd
  uint32_t trackId = 0;                // the one track's id
  uint32_t defaultSampleDuration = 0;  // trex: for fragments that give no durations
  std::vector<size_t> movieFields;     // mvhd, tkhd, mehd durations
  std::vector<size_t> trackFields;     // mdhd duration
};

// The length of the longest prefix of `data` made of whole top-level boxes.
size_t wholeBoxesPrefix(const uint8_t* data, size_t size);

// The time (in the track's timescale) at which the last fragment (moof) among the whole top-level
// boxes in `data` ends for track `trackId`: its base media decode time plus its sample durations.
// Nothing when `data` holds no fragment of that track.
std::optional<int64_t> fragmentsEnd(const uint8_t* data, size_t size,
                                    const HeaderDurations& header);

// The last sample on the disk when it is alone in its fragment and gives its duration itself:
// where that 32-bit field is in the file, and when the sample starts (in the track's timescale).
// A writer can then make the sample last longer, or shorter, in place.
struct LoneSample {
  size_t durationField = 0;
  int64_t start = 0;
  uint32_t duration = 0;
};
// Big-endian 32-bit value, as a sample duration holds it.
void putBigEndian32(uint8_t* at, uint32_t value);

// Big-endian 64-bit value, as the duration fields hold it.
void putBigEndian64(uint8_t* at, uint64_t value);

}  // namespace norvane
