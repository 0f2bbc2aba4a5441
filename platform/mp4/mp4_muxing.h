#pragma once

// The boxes of an MPEG-4 file with one H.264 or AAC track (ISO/IEC 14496-12 and -14, the H.264
// and AAC sample descriptions of 14496-15 and -3), as Mp4Output writes them: the header of a
// fragmented file, its fragments and the fragment index at its end, or the start and the index of
// a plain file. The track's id is 1. Pure functions: they build bytes, the caller writes them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/media_writer.h"
#include "platform/mp4/mp4_boxes.h"
#include "platform/mp4/mp4_track.h"

namespace norvane {

inline constexpr uint32_t kMp4TrackId = 1;

// The start of a fragmented file: ftyp and a movie box without samples, with a movie extends box.
// Its durations are zero and 64 bits wide (mvhd, tkhd and mdhd in version 1, and an mehd), so
// that they can be filled in place as the file grows; `fields` says where they are.
std::vector<uint8_t> fragmentedFileHeader(const Mp4TrackFormat& track, FileType type,
                                          HeaderDurations& fields);

struct Mp4Sample {
  uint32_t size = 0;
  uint32_t duration = 0;
  bool sync = false;
};

// Appends one fragment to `out`: a moof (sequence number `sequence`, the track's samples from
// `baseTime`) and the mdat with `data`, the samples' bytes one after the other. A fragment that
// holds one sample gives its duration in its tfhd; where that 32-bit field is in `out` comes
// back, so that the sample can be made to last longer in place.
std::optional<size_t> appendFragment(std::vector<uint8_t>& out, uint32_t sequence,
                                     uint64_t baseTime, const Mp4TrackFormat& track,
                                     const std::vector<Mp4Sample>& samples, const uint8_t* data,
                                     size_t size);

// A fragment that starts with a sync sample: where its moof is in the file, and its time.
struct Mp4RandomAccess {
  uint64_t time = 0;
  uint64_t moofOffset = 0;
};

// Appends the fragment index (mfra with the track's tfra and the mfro that ends the file).
void appendFragmentIndex(std::vector<uint8_t>& out, const std::vector<Mp4RandomAccess>& points);

// A plain file: ftyp, then the header of an mdat with a 64-bit size, whose samples follow it.
// The size field is the last 8 bytes of what this returns; the mdat's size counts its 16 header
// bytes.
std::vector<uint8_t> plainFileStart(FileType type);

struct Mp4PlacedSample {
  uint64_t offset = 0;  // in the file
  uint32_t size = 0;
  uint32_t duration = 0;
  bool sync = false;
};

// The movie box of a plain file whose samples are where `samples` says, ending the file.
std::vector<uint8_t> plainMovieBox(const Mp4TrackFormat& track,
                                   const std::vector<Mp4PlacedSample>& samples);

}  // namespace norvane
