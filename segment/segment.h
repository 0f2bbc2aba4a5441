// kestrava-segment's one routine: camera video in, person-matte video out.
#pragma once

#include <cstdio>
#include <string>

#include "segment/partial_output.h"
#include "segment/segment_error.h"

namespace kestrava {

// Reads the camera video at `input`, segments the person in each taken frame (at most one frame per
// 1/60 s of presentation time), refines the mask against the frame and writes the matte, at the
// source frame times, into a new H.264 MPEG-4 file at `output`'s path: 1024 pixels wide, its height
// from the upright picture's aspect. Writes "Processed N seconds" to `progress` after every 30th
// frame (N: the whole seconds of the track processed so far); a failed write there (a reader that
// went away) fails the run. Something at the output path already is refused before any work. The
// matte is written under `output`'s temporary name and takes the output's name only when whole;
// on failure nothing is left at the output path, nor a temporary file.
Status segment(const std::string& input, PartialOutput& output, std::FILE* progress);

}  // namespace kestrava
