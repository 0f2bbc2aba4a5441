// Reads the camera video: its first video track's facts, then its decoded frames, in presentation
// order, from a decoding thread of its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/dispatch/serial_queue.h"
#include "platform/ffmpeg/media_decoding.h"
#include "platform/ffmpeg/video_file_reader.h"
#include "segment/frame_gate.h"
#include "segment/geometry.h"
#include "segment/segment_error.h"

namespace kestrava {

// A decoded or a matte picture: FFmpeg's frame, owned.
using FramePtr = norvane::AVFramePtr;

// A decoded frame and its presentation time, or no frame when its time is unknown.
struct DecodedFrame {
  FramePtr frame;
  std::optional<MediaTime> time;
  // Where the frame's stretch of the track ends: its time plus its duration (its packet's, else
  // one period of the track's frame rate), in the same time base. Set whenever `time` is.
  std::optional<MediaTime> end;
};

// open() and the accessors run on the caller's thread; after start(), decoding runs on the
// reader's own serial queue, ahead of the caller by a short queue of frames that next() hands
// over. When that queue is full the decoding work ends and next() queues it again once it has
// taken a frame, so the decoder never waits on a thread of its own. Destroying the reader stops
// the decoding and joins the queue's thread.
class VideoReader {
 public:
  // Opens the file and picks its first video track (cover pictures do not count). Fails with the
  // FFmpeg error, or with "Mask" code 1 when the file has no video track.
  static Result<std::unique_ptr<VideoReader>> open(const std::string& path);
  ~VideoReader();
  VideoReader(const VideoReader&) = delete;
  VideoReader& operator=(const VideoReader&) = delete;

  Transform preferredTransform() const { return transform_; }
  Size naturalSize() const;
  // The file's duration: the longest of its tracks.
  MediaTime duration() const;

  // The time base of the frame times: num/den seconds per tick.
  int timeBaseNum() const { return file_->facts().timeBaseNum; }
  int timeBaseDen() const { return file_->facts().timeBaseDen; }
  // The track's average frame rate as num/den frames per second; 30/1 when the file does not say.
  int frameRateNum() const { return file_->facts().frameRateNum; }
  int frameRateDen() const { return file_->facts().frameRateDen; }

  // Opens the decoder and starts decoding.
  Status start();
  // The next frame; an empty frame at the end of the track; an error when reading or decoding
  // failed.
  Result<DecodedFrame> next();

 private:
  VideoReader() = default;
  // On worker_: decodes until the queue is full, the track ends or the reader stops.
  void decodeSome();
  void finish(std::optional<Error> error);

  std::unique_ptr<norvane::VideoFileReader> file_;  // on worker_ once started
  Transform transform_;
  std::string path_;

  // On worker_ only.
  std::optional<DecodedFrame> held_;  // decoded, waiting for room in the queue

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<DecodedFrame> queue_;  // guarded by mutex_
  bool decoding_ = false;           // guarded by mutex_: decodeSome() is queued or running
  bool ended_ = false;              // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
  std::optional<Error> error_;      // guarded by mutex_
  std::unique_ptr<norvane::SerialQueue> worker_;
};

}  // namespace kestrava
