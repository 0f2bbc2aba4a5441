#pragma once

// Writing a video of 4:2:0 pictures that a program draws itself (kestrava-segment's matte) as H.264
// in a plain MPEG-4 file, on the recording's encoder and MPEG-4 output. Failures are FFmpeg
// errors (domain "FFmpeg", the AVERROR code) as the encoder and the output give them, so that a
// program can word its own messages around them.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/ffmpeg/media_decoding.h"
#include "platform/mp4/exclusive_file.h"

struct AVBufferPool;
struct AVFrame;

namespace norvane {

class Mp4Output;
class VideoEncoder;

// 4:2:0 limited-range pictures of one size whose chroma is neutral grey, for a grey video: the
// caller fills the luma plane. Plane rows are 64-byte aligned; memory comes from a pool that grows
// to the most pictures in flight at once. Thread-safe; pictures may be freed on any thread.
class GreyPicturePool {
 public:
  // Null when there is no memory.
  static std::unique_ptr<GreyPicturePool> create(int width, int height);
  ~GreyPicturePool();
  GreyPicturePool(const GreyPicturePool&) = delete;
  GreyPicturePool& operator=(const GreyPicturePool&) = delete;

  // A picture, or null when no memory can be had.
  AVFramePtr take();

 private:
  GreyPicturePool() = default;

  int width_ = 0, height_ = 0;
  int lumaStride_ = 0, chromaStride_ = 0;
  AVBufferPool* pool_ = nullptr;
};

struct H264FileSettings {
  int width = 0;
  int height = 0;
  // The time base of the frame times given to encode(): num/den seconds per tick.
  int timeBaseNum = 1;
  int timeBaseDen = 1;
  // Frames per second that x264 plans its rate control for.
  int frameRateNum = 30;
  int frameRateDen = 1;
  int64_t bitRate = 0;       // bits per second
  int keyFrameInterval = 0;  // frames
  std::string preset;        // x264's, without a tuning
  int threads = 0;
};

// The profile x264 picks for the preset (Constrained Baseline at ultrafast), no B-frames, limited
// range BT.709 colours in the stream's usability information. Used from one thread at a time.
class H264FileWriter {
 public:
  // Opens the encoder; `path` names the file in the encoder's messages.
  static Result<std::unique_ptr<H264FileWriter>> open(const H264FileSettings& settings,
                                                      const std::string& path);
  // Whether an error of open() says that there is no H.264 encoder at all.
  static bool isMissingEncoder(const Error& error);
  ~H264FileWriter();
  H264FileWriter(const H264FileWriter&) = delete;
  H264FileWriter& operator=(const H264FileWriter&) = delete;

  // Takes the file and writes its header; time zero of the frame times is the file's time zero.
  Status start(std::unique_ptr<ExclusiveFile> file);
  // Encodes `picture` shown from `ticks` on (in the settings' time base).
  Status encode(const std::shared_ptr<AVFrame>& picture, int64_t ticks);
  // Drains the encoder into the file.
  Status drain();
  // Ends the track at endValue * endNum / endDen seconds (rounded up to a tick; the last picture
  // lasts until then) and writes the file's index. The file is not synced.
  Status finish(int64_t endValue, int64_t endNum, int64_t endDen);
  // Closes the file: the system error (errno) when that fails.
  Status close();

 private:
  H264FileWriter() = default;

  std::unique_ptr<VideoEncoder> encoder_;
  int64_t tickScale_ = 1;              // the track's ticks in one of the settings' time base
  std::unique_ptr<Mp4Output> output_;  // from start() on
};

}  // namespace norvane
