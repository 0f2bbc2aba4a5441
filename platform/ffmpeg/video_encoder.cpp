#include "platform/ffmpeg/video_encoder.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <numeric>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "platform/ffmpeg/ffmpeg_error.h"
#include "platform/ffmpeg/mp4_output.h"

namespace norvane {

X264Choice chooseX264(int64_t width, int64_t height, int64_t fps, double othersPixelRate) {
  constexpr double k1080p30 = 1920.0 * 1080.0 * 30.0;
  const double rate = static_cast<double>(width) * static_cast<double>(height) *
                      static_cast<double>(fps > 0 ? fps : 30);
  const double total = rate + std::max(0.0, othersPixelRate);
  X264Choice choice;
  choice.params = kRecordingX264Params;
  choice.threads = kRecordingX264Threads;
  if (othersPixelRate <= 0) {
    // Alone: pixel rates up to 1080p30 get veryfast (about 0.6 of a core here on screen
    // content); up to twice that, superfast; above, ultrafast, which still reaches only about 12
    // frames/s at 2160p on two cores: the writer drops and counts the rest.
    if (total <= k1080p30 * 1.01) {
      choice.preset = "veryfast";
    } else if (total <= k1080p30 * 2.01) {
      choice.preset = "superfast";
    } else {
      choice.preset = "ultrafast";
    }
  } else {
    // Beside another encoder (a camera beside the screen): the two share the cores with the
    // capture, the camera's decoding and its previews, and a camera sends a new picture every
    // frame, where a screen sends only its changes. A 1080p30 camera costs about 0.7 of a core
    // at ultrafast here and twice that at superfast, so a pair up to one and a half 1080p30
    // streams gets superfast and a larger one ultrafast.
    if (total <= k1080p30 * 1.01) {
      choice.preset = "veryfast";
    } else if (total <= k1080p30 * 1.51) {
      choice.preset = "superfast";
    } else {
      choice.preset = "ultrafast";
    }
  }
  if (choice.preset != "ultrafast") choice.params += std::string(":") + kRecordingX264Analysis;
  return choice;
}

int32_t videoTimeBase(int64_t fps) {
  constexpr int64_t kBase = 90000;
  if (fps <= 0 || fps > 1'000'000) return kBase;
  int64_t lcm = std::lcm(kBase, fps);
  return lcm <= 2'000'000'000 ? static_cast<int32_t>(lcm) : kBase;
}

Result<std::unique_ptr<VideoEncoder>> VideoEncoder::open(const VideoOutputSettings& settings,
                                                         const X264Choice& choice,
                                                         const std::string& path) {
  if (settings.width < 2 || settings.height < 2 || settings.width % 2 || settings.height % 2 ||
      settings.width > 16384 || settings.height > 16384) {
    return Error(kFFmpegErrorDomain, AVERROR(EINVAL),
                 "Could not open the H.264 encoder for " + path + ": the picture size " +
                     std::to_string(settings.width) + "x" + std::to_string(settings.height) +
                     " is not an even size between 2 and 16384.");
  }
  const int64_t fps = settings.expectedSourceFrameRate > 0 ? settings.expectedSourceFrameRate : 30;
  H264Settings h264;
  h264.width = static_cast<int>(settings.width);
  h264.height = static_cast<int>(settings.height);
  h264.timeBase = AVRational{1, videoTimeBase(fps)};
  h264.frameRate = AVRational{static_cast<int>(fps), 1};
  h264.bitRate = settings.averageBitsPerSecond;
  h264.keyFrameInterval =
      settings.maxKeyFrameInterval > 0 ? settings.maxKeyFrameInterval : static_cast<int>(2 * fps);
  h264.allowFrameReordering = settings.allowFrameReordering;
  h264.highProfile = settings.highProfile;
  h264.x264 = choice;
  // libyuv's ARGBToI420 gives BT.601 limited-range YUV; screens are sRGB (the defaults).
  return open(h264, path);
}

Result<std::unique_ptr<VideoEncoder>> VideoEncoder::open(const H264Settings& settings,
                                                         const std::string& path) {
  std::unique_ptr<VideoEncoder> enc(new VideoEncoder());
  enc->path_ = path;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    return ffmpegError(AVERROR_ENCODER_NOT_FOUND, "find the H.264 encoder (libx264) for " + path);
  }
  AVCodecContext* c = enc->codec_ = avcodec_alloc_context3(codec);
  if (!c) return ffmpegError(AVERROR(ENOMEM), "set up the H.264 encoder for " + path);
  c->width = settings.width;
  c->height = settings.height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = settings.timeBase;
  c->framerate = settings.frameRate;
  c->bit_rate = settings.bitRate;
  c->gop_size = settings.keyFrameInterval;
  if (!settings.allowFrameReordering) c->max_b_frames = 0;
  c->thread_count = settings.x264.threads;
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // parameter sets in the MP4 sample description
  c->color_range = settings.colorRange;
  c->colorspace = settings.colorSpace;
  c->color_primaries = settings.colorPrimaries;
  c->color_trc = settings.colorTransfer;

  const X264Choice& choice = settings.x264;
  av_opt_set(c->priv_data, "preset", choice.preset.c_str(), 0);
  if (!choice.tune.empty()) av_opt_set(c->priv_data, "tune", choice.tune.c_str(), 0);
  std::string params = choice.params;
  if (settings.highProfile) {
    av_opt_set(c->priv_data, "profile", "high", 0);
    // The fastest presets turn off every High-profile tool, and x264 then signals Constrained
    // Baseline; the 8x8 transform keeps the stream High profile at almost no cost.
    params = params.empty() ? "8x8dct=1" : "8x8dct=1:" + params;
  }
  if (!params.empty()) av_opt_set(c->priv_data, "x264-params", params.c_str(), 0);
  int rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) return ffmpegError(rc, "open the H.264 encoder for " + path);

  enc->packet_ = av_packet_alloc();
  if (!enc->packet_) return ffmpegError(AVERROR(ENOMEM), "set up the H.264 encoder for " + path);
  return enc;
}

VideoEncoder::~VideoEncoder() {
  last_.reset();
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
}

Status VideoEncoder::encode(const PictureRef& picture, int64_t ticks, Mp4Output& out) {
  if (!picture) return Status::success();
  last_ = picture;
  return encodeAgain(ticks, out);
}

Status VideoEncoder::encodeAgain(int64_t ticks, Mp4Output& out) {
  if (!last_) return Status::success();
  last_->pts = ticks;
  return send(last_.get(), out);
}

namespace {

// I420 rows aligned for the SIMD code of libyuv and x264.
constexpr int kAlign = 64;

// A new pool buffer with its pages mapped in one call rather than a fault at a time as the first
// picture is written into it (several times cheaper, far more so under virtualisation).
AVBufferRef* allocatePopulated(size_t size) {
  AVBufferRef* buffer = av_buffer_alloc(size);
#ifdef MADV_POPULATE_WRITE
  if (buffer) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<uintptr_t>(buffer->data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<uintptr_t>(buffer->data) + buffer->size) / page * page;
    if (end > begin)
      (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  }
#endif
  return buffer;
}

}  // namespace

PictureConverter::PictureConverter(const VideoEncoder& encoder) : path_(encoder.path()) {
  const AVCodecContext* c = encoder.context();
  AVFrame* p = prototype_ = av_frame_alloc();
  if (!p) return;
  p->format = c->pix_fmt;
  p->width = c->width;
  p->height = c->height;
  p->color_range = c->color_range;
  p->colorspace = c->colorspace;
  p->color_primaries = c->color_primaries;
  p->color_trc = c->color_trc;
  const int size = av_image_get_buffer_size(c->pix_fmt, c->width, c->height, kAlign);
  if (size > 0) pool_ = av_buffer_pool_init(static_cast<size_t>(size), allocatePopulated);
}

PictureConverter::~PictureConverter() {
  // Pictures still out keep their buffers; the pool goes when the last comes back.
  av_buffer_pool_uninit(&pool_);
  av_frame_free(&prototype_);
}

Result<PictureRef> PictureConverter::acquire() {
  AVBufferRef* buffer = pool_ ? av_buffer_pool_get(pool_) : nullptr;
  if (!buffer) return ffmpegError(AVERROR(ENOMEM), "allocate a picture for " + path_);
  PictureRef picture(av_frame_alloc(), [](AVFrame* frame) { av_frame_free(&frame); });
  if (!picture) {
    av_buffer_unref(&buffer);
    return ffmpegError(AVERROR(ENOMEM), "allocate a picture for " + path_);
  }
  picture->buf[0] = buffer;
  int rc = av_frame_copy_props(picture.get(), prototype_);
  picture->format = prototype_->format;
  picture->width = prototype_->width;
  picture->height = prototype_->height;
  if (rc >= 0) {
    rc = av_image_fill_arrays(picture->data, picture->linesize, buffer->data,
                              static_cast<AVPixelFormat>(prototype_->format), prototype_->width,
                              prototype_->height, kAlign);
  }
  if (rc < 0) return ffmpegError(rc, "allocate a picture for " + path_);
  return picture;
}

Result<PictureRef> PictureConverter::convert(const ImageRef& image) {
  if (!image || !image->data || image->width < 1 || image->height < 1) {
    return Error(kFFmpegErrorDomain, AVERROR(EINVAL), "An empty picture came for " + path_ + ".");
  }
  std::lock_guard lock(mutex_);
  // An image is never written while anyone holds it, so what it became still stands.
  if (lastImage_.lock() == image) {
    if (PictureRef again = lastPicture_.lock()) return again;
  }
  auto acquired = acquire();
  if (!acquired.ok()) return acquired.error();
  PictureRef picture = std::move(acquired.value());
  const uint8_t* src = image->data;
  int srcStride = image->strideBytes;
  const int w = picture->width;
  const int h = picture->height;
  if (image->width != w || image->height != h) {
    scaled_.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    libyuv::ARGBScale(image->data, image->strideBytes, image->width, image->height, scaled_.data(),
                      w * 4, w, h, libyuv::kFilterBilinear);
    src = scaled_.data();
    srcStride = w * 4;
  }
  // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
  libyuv::ARGBToI420(src, srcStride, picture->data[0], picture->linesize[0], picture->data[1],
                     picture->linesize[1], picture->data[2], picture->linesize[2], w, h);
  lastImage_ = image;
  lastPicture_ = picture;
  return picture;
}

Status VideoEncoder::finish(Mp4Output& out) {
  return send(nullptr, out);
}

Status VideoEncoder::send(AVFrame* frame, Mp4Output& out) {
  int rc = avcodec_send_frame(codec_, frame);
  if (rc < 0 && rc != AVERROR_EOF) return ffmpegError(rc, "encode video for " + path_);
  if (rc >= 0 && frame) {
    ++picturesIn_;
    inFlight_.push_back(frame->pts);
  }
  for (;;) {
    rc = avcodec_receive_packet(codec_, packet_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return Status::success();
    if (rc < 0) return ffmpegError(rc, "encode video for " + path_);
    if (packetsOut_++ == 0) delay_ = picturesIn_ - 1;
    if (!inFlight_.empty()) inFlight_.pop_front();
    Status status = out.write(packet_);
    if (!status.ok()) return status;
  }
}

}  // namespace norvane
