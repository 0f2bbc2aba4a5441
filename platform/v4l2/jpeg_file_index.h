#pragma once

// Where the pictures lie in a file of concatenated JPEGs (an MJPEG clip as ffmpeg -f mjpeg writes
// it), so that a player can read one picture at a time instead of holding the whole clip.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/core/error.h"

namespace norvane {

struct JpegSpan {
  uint64_t offset = 0;  // of the SOI marker
  uint64_t length = 0;  // up to and including the EOI marker
};

constexpr size_t kJpegIndexWindowBytes = size_t{1} << 16;

// The whole pictures in the file open on `fd`, in file order, found by walking their markers from
// SOI to EOI (so that an EOI inside an embedded thumbnail or a comment does not end a picture).
// Bytes between pictures are skipped, and so is a picture that does not end (truncated, or broken
// where a marker must be): the search goes on from just after its SOI. The file is read with
// pread through a window of `windowBytes` (at least 1), so memory stays bounded whatever the file
// holds; the descriptor's offset is not used. A read error (a directory, a pipe, EIO) is returned
// as a POSIX error naming the read; a file without a whole picture gives an empty index.
Result<std::vector<JpegSpan>> indexJpegFile(int fd, size_t windowBytes = kJpegIndexWindowBytes);

}  // namespace norvane
