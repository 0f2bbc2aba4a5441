#pragma once

// VideoSink: one MPEG-4 file with one H.264 track, fed with captured pictures on the recording's
// time line. Built for live capture: append never waits; a picture the encoder cannot take at
// once is dropped and counted. At finish the last picture is repeated into the last frame period,
// so that the track lasts until the end time.
//
// Threads: create and append run on the recording controller's capture queue (a serial queue);
// finish runs in the stop job after the controller has stopped routing pictures here. The sink
// has no lock of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/dispatch/job.h"
#include "platform/core/error.h"
#include "platform/core/image_buffer.h"
#include "platform/core/media_time.h"
#include "platform/media_writer.h"

namespace norvane {

class VideoSink : public std::enable_shared_from_this<VideoSink> {
 public:
  // Creates the file at `path` (never replacing one) for `width` × `height` pictures at `fps`;
  // `origin` becomes time zero of the file; `content` tells the encoder what it records. Fails
  // with the writer's error.
  static Result<std::shared_ptr<VideoSink>> create(
      MediaWriterFactory& factory, const std::string& path, int64_t width, int64_t height,
      int64_t fps, MediaTime origin,
      VideoOutputSettings::Content content = VideoOutputSettings::Content::kScreen);

  // Hands `image` (by reference, never copied here) to the encoder at `at`. Never waits.
  // Pictures not later than the last written one are ignored; pictures the encoder cannot take
  // now are dropped and counted.
  void append(const ImageRef& image, MediaTime at);

  // The end is known before the file is finished (a stop waits a moment for the audio): pictures
  // from `at` on are no longer the recording's, and the writer makes no keep-alive repeat any
  // more, so that nothing reaches the disk past the end, nor a picture not captured, meanwhile.
  void endAt(MediaTime at);

  // Repeats the last picture one frame period before `at` when it is older than that by half a
  // period or more (waiting up to about a second for the encoder to take it), ends the track at
  // `at` and completes the file. Called once; no appends after it. Fails with the writer's error,
  // or "Capture" 12 when the writer gives none.
  Task<Status> finish(MediaTime at, int64_t fps);

  // `handler` runs once, on any thread, when the file cannot be written any more while the
  // recording runs (a full disk): the file keeps what was written before. Set it before the first
  // append.
  void setFailureHandler(std::function<void(const Error&)> handler) {
    writer_->setFailureHandler(std::move(handler));
  }

  // Pictures written, including the repeated last one. Once finished: the pictures the file
  // holds (the writer's keep-alive repeats of a still picture not counted), which leaves out a
  // picture taken after the end.
  int64_t frames() const { return frames_; }
  // Pictures dropped because the encoder was not ready.
  int64_t dropped() const { return dropped_; }

  // Bits per second for a recording: 0.24 bit per pixel per frame, at least 12 Mbit/s and at
  // most 120 Mbit/s.
  static int64_t averageBitsPerSecond(int64_t width, int64_t height, int64_t fps);

 private:
  VideoSink() = default;

  std::unique_ptr<MediaFileWriter> writer_;
  MediaWriterInput* input_ = nullptr;  // owned by writer_
  std::string path_;
  ImageRef last_;
  MediaTime lastPTS_;
  MediaTime end_ = MediaTime::invalid();
  int64_t frames_ = 0;
  int64_t dropped_ = 0;
};

}  // namespace norvane
