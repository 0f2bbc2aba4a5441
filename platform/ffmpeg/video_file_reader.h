#pragma once

// Reading the first video track of a media file with FFmpeg, for programs that process a video
// frame by frame (kestrava-segment's camera video). Failures stay AVERROR codes with the stage
// that failed; each program words its own messages around them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ffmpeg/media_decoding.h"

namespace norvane {

// What the file says of its first video track, known once it is open.
struct VideoTrackFacts {
  int width = 0;
  int height = 0;
  // num/den seconds per tick of the frame times.
  int timeBaseNum = 1;
  int timeBaseDen = 1;
  // The average frame rate as num/den frames per second; 30/1 when the file does not say.
  int frameRateNum = 30;
  int frameRateDen = 1;
  // The display matrix's affine part {a, b, c, d, tx, ty}, when the file carries one: a point
  // (x, y) of the stored picture is shown at (a x + c y + tx, b x + d y + ty).
  std::optional<std::array<double, 6>> displayMatrix;
  // The file's duration (the longest of its tracks) as value * num / den seconds; 0 when the
  // file does not say.
  int64_t durationValue = 0;
  int durationNum = 1;
  int durationDen = 1;
};

// A decoded frame with its times in the track's time base, or the end or the failure.
struct VideoFrameOutcome {
  DecodeOutcome outcome;
  AVFramePtr frame;  // set for DecodeOutcome::Kind::kFrame
  // The frame's presentation time; unset when the file gives none.
  std::optional<int64_t> pts;
  // Where the frame's stretch of the track ends: pts plus its packet's duration, else one period
  // of the frame rate (pts itself where that sum would overflow). Set whenever pts is.
  std::optional<int64_t> end;
};

// open() and next() may run on different threads, one at a time.
class VideoFileReader {
 public:
  enum class OpenFailure {
    kNone,
    kNotAFile,          // a FIFO, a device or a folder: nothing was opened
    kOpenFailed,        // avformat_open_input: averror says why
    kStillImage,        // one of FFmpeg's still-image readers took it
    kTracksUnreadable,  // avformat_find_stream_info: averror says why
    kNoVideoTrack,      // no video track besides cover pictures
  };
  struct Opened {
    std::unique_ptr<VideoFileReader> reader;  // set when failure is kNone
    OpenFailure failure = OpenFailure::kNone;
    int averror = 0;
  };

  // `path` is a file-system path, never a URL: FFmpeg may open nothing but files for it (a
  // playlist naming a network address, for instance, is refused).
  static Opened open(const std::string& path);
  ~VideoFileReader();
  VideoFileReader(const VideoFileReader&) = delete;
  VideoFileReader& operator=(const VideoFileReader&) = delete;

  const VideoTrackFacts& facts() const { return facts_; }

  // Opens the track's decoder with `threads` threads of its own: 0, or the AVERROR code.
  int start(int threads);
  // After start(): the next frame in presentation order, the end of the track, or a failure
  // (kept from then on), as StreamDecoder tells them.
  VideoFrameOutcome next();

 private:
  VideoFileReader() = default;

  InputFormatPtr format_;
  CodecContextPtr codec_;
  int stream_ = -1;
  VideoTrackFacts facts_;
  int64_t framePeriod_ = 1;  // one frame at the frame rate, in time-base ticks
  std::unique_ptr<StreamDecoder> frames_;
};

}  // namespace norvane
