// Writes the matte video: H.264 in an MPEG-4 file, grey pictures at their source times.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "segment/frame_gate.h"
#include "segment/segment_error.h"
#include "segment/video_reader.h"

struct AVBufferPool;
struct AVCodecContext;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

namespace kestrava {

struct MatteWriterSettings {
  int width = 0;
  int height = 0;
  // The time base of the frame times that append() gets (the camera track's).
  int timeBaseNum = 1;
  int timeBaseDen = 1;
  // Frames per second to plan the bit rate for.
  int frameRateNum = 30;
  int frameRateDen = 1;
};

// Used from one thread. Encoding and writing run on the writer's own thread, behind a short queue,
// so that the caller can prepare the next picture meanwhile.
class MatteWriter {
 public:
  // Creates the output file and the encoder: H.264 at 6,000,000 bit/s with a key frame at least
  // every 15 frames, no B-frames, 4:2:0 with limited range. An existing file at `path` is refused,
  // never overwritten.
  static Result<std::unique_ptr<MatteWriter>> create(const std::string& path,
                                                     const MatteWriterSettings& s);
  ~MatteWriter();
  MatteWriter(const MatteWriter&) = delete;
  MatteWriter& operator=(const MatteWriter&) = delete;

  // Writes the file header; the file's time zero is time zero of the frame times.
  Status start();

  // A picture to draw the matte into: its luma plane is to be filled; chroma is already neutral.
  // Fails with "Mask" code 4 when no buffer can be had.
  Result<FramePtr> frameBuffer();

  // Queues a picture shown from `time` on for encoding. Waits while the queue is full. Fails with
  // the writer's error once encoding or writing has failed.
  Status append(FramePtr picture, const MediaTime& time);

  // Ends the file at `end` (the last picture is shown until then) and completes it. Fails with the
  // FFmpeg error, or "Mask" code 6 when the file could not be completed without one.
  Status finish(const MediaTime& end);

 private:
  MatteWriter() = default;
  void encodeLoop();
  Status encode(AVFrame* picture);
  Status drainPackets();
  Status writePending(int64_t nextPts);

  std::string path_;
  MatteWriterSettings settings_;
  int fd_ = -1;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVBufferPool* pool_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVPacket* pending_ = nullptr;  // the latest packet, held until its duration is known
  bool hasPending_ = false;
  int lumaStride_ = 0, chromaStride_ = 0;
  size_t bufferSize_ = 0;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FramePtr> queue_;    // guarded by mutex_; an empty frame pointer asks to stop
  std::optional<Error> failure_;  // guarded by mutex_: the first encoding or writing error
};

}  // namespace kestrava
