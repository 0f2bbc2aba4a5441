#pragma once

// Reads a written media file back for tests: what a player or ffprobe would see. Built with the
// FFmpeg backend but not part of it.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace norvane::test {

struct MediaFacts {
  std::string codec;    // "h264", "aac"
  std::string profile;  // "High", "LC"
  int width = 0;
  int height = 0;
  int sampleRate = 0;
  int channels = 0;
  std::string channelLayout;  // "mono", "stereo", ...
  bool hasBFrames = false;
  int64_t measuredBitRate = 0;  // what the demuxer reports (from sizes and duration)
  int64_t declaredBitRate = 0;  // the average bit rate stored in the track's sample description
  int timeBaseNum = 0;
  int timeBaseDen = 0;
  int64_t startTicks = 0;
  int64_t durationTicks = 0;  // the track's duration in its time base
  double streamDurationSeconds = 0;
  double formatDurationSeconds = 0;
  // Packets in file order.
  std::vector<int64_t> pts;
  std::vector<int64_t> durations;
  std::vector<bool> keyFrames;
  std::string x264Settings;  // the encoder's settings text from the first H.264 packet
};

Result<MediaFacts> probeMedia(const std::string& path);

// A number from x264's settings text, e.g. x264Setting(text, "keyint"); -1 when absent.
int64_t x264Setting(const std::string& settings, const std::string& key);

// Every decoded audio sample, one vector per channel, from the file's time zero.
Result<std::vector<std::vector<float>>> decodeAudio(const std::string& path);

// Decodes every video frame; returns the presentation times (seconds) of the decoded frames.
Result<std::vector<double>> decodeVideo(const std::string& path);

// A decoded picture: its presentation time (seconds) and a digest of its luma plane, so that
// tests can tell new pictures from repeats of the last one.
struct DecodedPicture {
  double seconds = 0;
  uint64_t lumaDigest = 0;
};
Result<std::vector<DecodedPicture>> decodePictures(const std::string& path);

// ffprobe's own report: format duration and stream duration in seconds, as printed.
Result<std::pair<std::string, std::string>> ffprobeDurations(const std::string& path);

// What an MPEG-4 file's top-level boxes and header say, read from its bytes: what a player that
// trusts the header (GStreamer, a browser reading without range requests) shows as its length.
struct Mp4Header {
  int64_t fileBytes = 0;
  // The top-level boxes end exactly at the end of the file, or in a 'free' box (one the writer
  // was still writing when it was killed, which readers skip): no fragment is cut.
  bool wholeBoxes = false;
  std::vector<std::string> top;  // top-level box types in file order
  // Durations in seconds; -1 when the box is missing.
  double mvhd = -1;
  double tkhd = -1;
  double mdhd = -1;
  double mehd = -1;
  int64_t mdhdTicks = -1;
  int64_t mdhdTimescale = 0;
  // Where the last fragment's samples end (its base decode time and sample durations, in mdhd's
  // timescale): how far the file plays. -1 without fragments.
  double fragmentsEnd = -1;
};
Result<Mp4Header> readMp4Header(const std::string& path);

// Decodes the whole file with `ffmpeg -err_detect explode`: success when nothing is wrong;
// otherwise the error names what ffmpeg printed.
Status decodesWithoutError(const std::string& path);

}  // namespace norvane::test
