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
#include "segment/frame_gate.h"
#include "segment/geometry.h"
#include "segment/segment_error.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;

namespace kestrava {

struct FrameDeleter {
  void operator()(AVFrame* f) const;
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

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
  MediaTime duration() const { return duration_; }

  // The time base of the frame times: num/den seconds per tick.
  int timeBaseNum() const { return static_cast<int>(timeBase_.num); }
  int timeBaseDen() const { return static_cast<int>(timeBase_.den); }
  // The track's average frame rate as num/den frames per second; 30/1 when the file does not say.
  int frameRateNum() const { return frameRateNum_; }
  int frameRateDen() const { return frameRateDen_; }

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

  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  int stream_ = -1;
  Transform transform_;
  MediaTime duration_;
  MediaTime timeBase_;  // value unused: num/den of the track's time base
  int frameRateNum_ = 30, frameRateDen_ = 1;
  int64_t framePeriod_ = 1;  // one frame at frameRateNum_/frameRateDen_, in time-base ticks
  std::string path_;

  // On worker_ only.
  std::unique_ptr<norvane::StreamDecoder> frames_;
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
