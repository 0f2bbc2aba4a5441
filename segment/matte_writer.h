// Writes the matte video: H.264 in an MPEG-4 file, grey pictures at their source times.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/dispatch/serial_queue.h"
#include "segment/frame_gate.h"
#include "segment/segment_error.h"
#include "segment/video_reader.h"

namespace norvane {
class ExclusiveFile;
class GreyPicturePool;
class H264FileWriter;
}  // namespace norvane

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

// Used from one thread. Encoding and writing run on the writer's own serial queue, behind a short
// queue, so that the caller can prepare the next picture meanwhile. Built on the platform's H.264
// file writer (platform/ffmpeg), writing a plain (not fragmented) file.
class MatteWriter {
 public:
  // Opens the encoder for `file`, which the writer takes: H.264 at 6,000,000 bit/s with a key
  // frame at least every 15 frames, no B-frames, 4:2:0 with limited range. `path` is the name
  // the messages give the matte video (the file may be written under another name and take this
  // one when whole).
  static Result<std::unique_ptr<MatteWriter>> create(std::unique_ptr<norvane::ExclusiveFile> file,
                                                     const std::string& path,
                                                     const MatteWriterSettings& s);
  ~MatteWriter();
  MatteWriter(const MatteWriter&) = delete;
  MatteWriter& operator=(const MatteWriter&) = delete;

  // Writes the file header; the file's time zero is time zero of the frame times. A file whose
  // header cannot be written is removed again (if its name still names it).
  Status start();

  // A picture to draw the matte into: its luma plane is to be filled; chroma is already neutral.
  // Fails with "Mask" code 4 when no buffer can be had.
  Result<FramePtr> frameBuffer();

  // Queues a picture shown from `time` on for encoding. Waits while the queue is full. Fails with
  // the writer's error once encoding or writing has failed.
  Status append(FramePtr picture, const MediaTime& time);

  // Ends the file at `end` (the last picture is shown until then), completes it and closes it.
  // Fails with the FFmpeg error of encoding or writing, or the system error of closing the file.
  Status finish(const MediaTime& end);

 private:
  MatteWriter() = default;
  // On queue_.
  void encode(const std::shared_ptr<AVFrame>& picture, int64_t ticks);
  Status finishOnQueue(const MediaTime& end);

  std::string path_;
  std::unique_ptr<norvane::H264FileWriter> encoder_;  // used on queue_ once started
  std::unique_ptr<norvane::ExclusiveFile> file_;      // until start() hands it to the encoder
  std::unique_ptr<norvane::GreyPicturePool> pool_;

  std::mutex mutex_;
  std::condition_variable changed_;
  size_t waiting_ = 0;            // guarded by mutex_: pictures queued and not yet taken up
  bool stopping_ = false;         // guarded by mutex_: queued pictures are dropped
  std::optional<Error> failure_;  // guarded by mutex_: the first encoding or writing error
  // Last: destroyed first, so that no queued work runs on a half-destroyed writer.
  std::unique_ptr<norvane::SerialQueue> queue_;
};

}  // namespace kestrava
