#pragma once

// H.264 encoding of BGRA pictures with libx264: the BGRA-to-I420 conversion (libyuv) and the
// encoding both run on the writer's worker thread, never on the capture path. Used from one
// thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/image_buffer.h"
#include "platform/media_writer.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace norvane {

class Mp4Output;

// How x264 runs. The preset is picked from the pixel rate so that a 1080p30 recording encodes in
// real time on two cores with room to spare, while larger pictures fall back to faster presets
// (and then to dropping frames) rather than to unbounded queues.
struct X264Choice {
  std::string preset;
  std::string tune = "zerolatency";  // no look-ahead: a frame's packet comes out at once
  int threads = 0;                   // 0: x264 decides from the core count
};
X264Choice chooseX264(int64_t width, int64_t height, int64_t fps);

// The track's time base for a recording at `fps`: 1/90000, or a multiple of it when needed for
// every frame period to be a whole number of ticks.
int32_t videoTimeBase(int64_t fps);

class VideoEncoder {
 public:
  static Result<std::unique_ptr<VideoEncoder>> open(const VideoOutputSettings& settings,
                                                    const X264Choice& choice,
                                                    const std::string& path);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  const AVCodecContext* context() const { return codec_; }
  // Converts `image` and encodes it at `ticks` (track time base); packets go to `out`.
  Status encode(const ImageBuffer& image, int64_t ticks, Mp4Output& out);
  // Encodes the last converted picture again at `ticks`; false when there is none.
  bool hasPicture() const { return hasPicture_; }
  Status encodeAgain(int64_t ticks, Mp4Output& out);
  // Drains the encoder into `out`.
  Status finish(Mp4Output& out);

 private:
  VideoEncoder() = default;
  Status convert(const ImageBuffer& image);
  Status send(AVFrame* frame, Mp4Output& out);

  std::string path_;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> scaled_;  // BGRA at the encoded size, for pictures of another size
  bool hasPicture_ = false;
};

}  // namespace norvane
