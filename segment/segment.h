// kestrava-segment's one routine: camera video in, person-matte video out.
#pragma once

#include <cstdio>
#include <string>

#include "segment/segment_error.h"

namespace kestrava {

// Reads the camera video at `input`, segments the person in each taken frame (at most one frame per
// 1/60 s of presentation time), refines the mask against the frame and writes the matte, at the
// source frame times, into a new H.264 MPEG-4 file at `output`: 1024 pixels wide, its height from
// the upright picture's aspect. Writes "Processed N seconds" to `progress` after every 30th frame.
// On failure the output file, if made, is left as it is; only a file whose header could not be
// written is removed again, and only while the path still names the file this call made.
Status segment(const std::string& input, const std::string& output, std::FILE* progress);

}  // namespace kestrava
