#include "platform/ffmpeg/video_encoder.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <numeric>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "platform/ffmpeg/ffmpeg_error.h"
#include "platform/ffmpeg/mp4_output.h"

namespace norvane {

X264Choice chooseX264(int64_t width, int64_t height, int64_t fps) {
  // Pixel rates up to 1080p30 get veryfast (about 0.6 of a core here); up to twice that,
  // superfast; above, ultrafast, which still reaches only about 12 frames/s at 2160p on two
  // cores: the writer drops and counts the rest.
  constexpr double k1080p30 = 1920.0 * 1080.0 * 30.0;
  double rate = static_cast<double>(width) * static_cast<double>(height) *
                static_cast<double>(fps > 0 ? fps : 30);
  X264Choice choice;
  if (rate <= k1080p30 * 1.01) {
    choice.preset = "veryfast";
  } else if (rate <= k1080p30 * 2.01) {
    choice.preset = "superfast";
  } else {
    choice.preset = "ultrafast";
  }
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
  std::unique_ptr<VideoEncoder> enc(new VideoEncoder());
  enc->path_ = path;
  if (settings.width < 2 || settings.height < 2 || settings.width % 2 || settings.height % 2 ||
      settings.width > 16384 || settings.height > 16384) {
    return Error(kFFmpegErrorDomain, AVERROR(EINVAL),
                 "Could not open the H.264 encoder for " + path + ": the picture size " +
                     std::to_string(settings.width) + "x" + std::to_string(settings.height) +
                     " is not an even size between 2 and 16384.");
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    return ffmpegError(AVERROR_ENCODER_NOT_FOUND, "find the H.264 encoder (libx264) for " + path);
  }
  AVCodecContext* c = enc->codec_ = avcodec_alloc_context3(codec);
  if (!c) return ffmpegError(AVERROR(ENOMEM), "set up the H.264 encoder for " + path);
  int64_t fps = settings.expectedSourceFrameRate > 0 ? settings.expectedSourceFrameRate : 30;
  c->width = static_cast<int>(settings.width);
  c->height = static_cast<int>(settings.height);
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, videoTimeBase(fps)};
  c->framerate = AVRational{static_cast<int>(fps), 1};
  c->bit_rate = settings.averageBitRate;
  c->gop_size =
      settings.maxKeyFrameInterval > 0 ? settings.maxKeyFrameInterval : static_cast<int>(2 * fps);
  if (!settings.allowFrameReordering) c->max_b_frames = 0;
  c->thread_count = choice.threads;
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // parameter sets in the MP4 sample description
  // libyuv's ARGBToI420 gives BT.601 limited-range YUV; screens are sRGB.
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_SMPTE170M;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_IEC61966_2_1;

  av_opt_set(c->priv_data, "preset", choice.preset.c_str(), 0);
  if (!choice.tune.empty()) av_opt_set(c->priv_data, "tune", choice.tune.c_str(), 0);
  if (settings.highProfile) {
    av_opt_set(c->priv_data, "profile", "high", 0);
    // The fastest presets turn off every High-profile tool, and x264 then signals Constrained
    // Baseline; the 8x8 transform keeps the stream High profile at almost no cost.
    av_opt_set(c->priv_data, "x264-params", "8x8dct=1", 0);
  }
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

// Maps a new frame's pages in one call rather than a fault at a time as the first picture is
// written into it (several times cheaper, far more so under virtualisation). Advice only.
void populate(const AVFrame& frame) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (const AVBufferRef* buffer : frame.buf) {
    if (!buffer) continue;
    const auto begin = (reinterpret_cast<uintptr_t>(buffer->data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<uintptr_t>(buffer->data) + buffer->size) / page * page;
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  }
#else
  (void)frame;
#endif
}

}  // namespace

// The frames of a converter. A released frame goes back to the free list while the converter
// lives, and is freed otherwise.
struct PictureConverter::Pool {
  std::mutex mutex;
  std::vector<AVFrame*> free;  // guarded by mutex
  AVFrame* prototype = nullptr;

  ~Pool() {
    for (AVFrame* frame : free) av_frame_free(&frame);
    av_frame_free(&prototype);
  }
};

PictureConverter::PictureConverter(const VideoEncoder& encoder)
    : path_(encoder.path()), pool_(std::make_shared<Pool>()) {
  const AVCodecContext* c = encoder.context();
  AVFrame* p = pool_->prototype = av_frame_alloc();
  if (!p) return;
  p->format = c->pix_fmt;
  p->width = c->width;
  p->height = c->height;
  p->color_range = c->color_range;
  p->colorspace = c->colorspace;
  p->color_primaries = c->color_primaries;
  p->color_trc = c->color_trc;
}

PictureConverter::~PictureConverter() = default;

Result<PictureRef> PictureConverter::acquire() {
  AVFrame* frame = nullptr;
  {
    std::lock_guard lock(pool_->mutex);
    if (!pool_->free.empty()) {
      frame = pool_->free.back();
      pool_->free.pop_back();
    }
  }
  if (!frame) {
    const AVFrame* p = pool_->prototype;
    if (!p) return ffmpegError(AVERROR(ENOMEM), "allocate a picture for " + path_);
    frame = av_frame_alloc();
    if (!frame) return ffmpegError(AVERROR(ENOMEM), "allocate a picture for " + path_);
    int rc = av_frame_copy_props(frame, p);
    frame->format = p->format;
    frame->width = p->width;
    frame->height = p->height;
    if (rc >= 0) rc = av_frame_get_buffer(frame, 0);
    if (rc < 0) {
      av_frame_free(&frame);
      return ffmpegError(rc, "allocate a picture for " + path_);
    }
    populate(*frame);
  }
  std::weak_ptr<Pool> weak = pool_;
  return PictureRef(frame, [weak](AVFrame* released) {
    if (auto pool = weak.lock()) {
      std::lock_guard lock(pool->mutex);
      pool->free.push_back(released);
      return;
    }
    av_frame_free(&released);
  });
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
  // The encoder may still hold a reference to the buffer of a frame it was given.
  int rc = av_frame_make_writable(picture.get());
  if (rc < 0) return ffmpegError(rc, "allocate a picture for " + path_);
  const uint8_t* src = image->data;
  int srcStride = image->strideBytes;
  const int w = picture->width;
  const int h = picture->height;
  if (image->width != w || image->height != h) {
    scaled_.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    libyuv::ARGBScale(image->data, image->strideBytes, image->width, image->height,
                      scaled_.data(), w * 4, w, h, libyuv::kFilterBilinear);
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
  for (;;) {
    rc = avcodec_receive_packet(codec_, packet_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return Status::success();
    if (rc < 0) return ffmpegError(rc, "encode video for " + path_);
    Status status = out.write(packet_);
    if (!status.ok()) return status;
  }
}

}  // namespace norvane
