/*
 * Draws limited-range grey pictures from a buffer pool and encodes pictures into an H.264 track of
 * a plain MPEG-4 file. A caller takes a picture, fills its luma plane and hands it to encode(),
 * which passes the encoder's packets on to the output. The calls go open(), start(), encode() for
 * each picture, drain(), finish(), close(); everything from encode() on uses the output that
 * start() created, so start() must have succeeded. Frame times are whole-number multiples of the
 * track's tick, fixed in open().
 */
#include "platform/ffmpeg/h264_file_writer.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/mathematics.h>
}

#include "platform/ffmpeg/ffmpeg_error.h"
#include "platform/ffmpeg/video_encoder.h"
#include "platform/mp4/mp4_output.h"

namespace norvane {
namespace {

constexpr int kAlignment = 64;
constexpr uint8_t kNeutralChroma = 128;

// Rounds up to a multiple of 64: 1920 stays 1920, 1921 becomes 1984.
int align(int v) {
  return (v + kAlignment - 1) / kAlignment * kAlignment;
}

}  // namespace

std::unique_ptr<GreyPicturePool> GreyPicturePool::create(int width, int height) {
  std::unique_ptr<GreyPicturePool> pool(new GreyPicturePool());
  pool->width_ = width;
  pool->height_ = height;
  pool->lumaStride_ = align(width);
  pool->chromaStride_ = align((width + 1) / 2);
  const size_t chromaRows = static_cast<size_t>((height + 1) / 2);
  // The extra kAlignment bytes leave room for take() to move the start of the planes up to an
  // aligned address. Odd sizes round the chroma up, so 5 luma rows have 3 chroma rows.
  const size_t bufferSize = static_cast<size_t>(pool->lumaStride_) * static_cast<size_t>(height) +
                            2 * static_cast<size_t>(pool->chromaStride_) * chromaRows + kAlignment;
  pool->pool_ = av_buffer_pool_init(bufferSize, nullptr);
  if (!pool->pool_) return nullptr;
  return pool;
}

GreyPicturePool::~GreyPicturePool() {
  // Buffers still held by pictures stay valid; FFmpeg frees the pool itself once the last of them
  // is returned.
  av_buffer_pool_uninit(&pool_);
}

AVFramePtr GreyPicturePool::take() {
  AVFramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->buf[0] = av_buffer_pool_get(pool_);
  if (!frame->buf[0]) return nullptr;
  uint8_t* base = frame->buf[0]->data;
  // The outer remainder keeps an aligned address where it is: 80 moves by 48 to 128, while 128
  // moves by 0 rather than 64.
  base += (kAlignment - reinterpret_cast<uintptr_t>(base) % kAlignment) % kAlignment;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width_;
  frame->height = height_;
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->linesize[0] = lumaStride_;
  frame->linesize[1] = frame->linesize[2] = chromaStride_;
  const size_t chromaBytes =
      static_cast<size_t>(chromaStride_) * static_cast<size_t>((height_ + 1) / 2);
  frame->data[0] = base;
  frame->data[1] = base + static_cast<size_t>(lumaStride_) * static_cast<size_t>(height_);
  frame->data[2] = frame->data[1] + chromaBytes;
  // One call fills both chroma planes because they lie back to back. It is needed on every take,
  // since a reused buffer keeps its old contents; the luma is left as it was for the caller to
  // overwrite.
  std::memset(frame->data[1], kNeutralChroma, 2 * chromaBytes);
  return frame;
}

namespace {

// The output's system errors as the FFmpeg errors this writer promises (the negated errno).
Status asFFmpegError(Status status) {
  // Errors of other domains pass unchanged, so a code that is already an AVERROR is not negated a
  // second time.
  if (status.ok() || status.error().domain != "NSPOSIXErrorDomain") return status;
  const Error& e = status.error();
  return Error(kFFmpegErrorDomain, AVERROR(static_cast<int>(e.code)),
               e.description.value_or("Could not write the file."));
}

}  // namespace

Result<std::unique_ptr<H264FileWriter>> H264FileWriter::open(const H264FileSettings& s,
                                                             const std::string& path) {
  H264Settings h264;
  h264.width = s.width;
  h264.height = s.height;
  // The track counts in 1/den; frame times count in num/den and are scaled on the way in.
  if (s.timeBaseNum < 1 || s.timeBaseDen < 1) {
    return Error(kFFmpegErrorDomain, AVERROR(EINVAL),
                 "Could not open the H.264 encoder for " + path + ": the time base " +
                     std::to_string(s.timeBaseNum) + "/" + std::to_string(s.timeBaseDen) +
                     " is not a positive fraction.");
  }
  // With a time base of 1001/30000 the track counts in 1/30000 s and tickScale_ is 1001, so tick 2
  // becomes 2002 with no rounding.
  h264.timeBase = AVRational{1, s.timeBaseDen};
  h264.frameRate = AVRational{s.frameRateNum, s.frameRateDen};
  h264.bitRate = s.bitRate;
  h264.keyFrameInterval = s.keyFrameInterval;
  h264.allowFrameReordering = false;
  h264.highProfile = false;
  h264.x264.preset = s.preset;
  h264.x264.tune.clear();
  h264.x264.threads = s.threads;
  h264.colorRange = AVCOL_RANGE_MPEG;
  h264.colorSpace = AVCOL_SPC_BT709;
  h264.colorPrimaries = AVCOL_PRI_BT709;
  h264.colorTransfer = AVCOL_TRC_BT709;
  auto encoder = VideoEncoder::open(h264, path);
  if (!encoder) return encoder.error();
  std::unique_ptr<H264FileWriter> writer(new H264FileWriter());
  writer->encoder_ = std::move(encoder.value());
  writer->tickScale_ = s.timeBaseNum;
  return writer;
}

bool H264FileWriter::isMissingEncoder(const Error& error) {
  return error.code == AVERROR_ENCODER_NOT_FOUND;
}

H264FileWriter::~H264FileWriter() {
  output_.reset();
  encoder_.reset();
}

Status H264FileWriter::start(std::unique_ptr<ExclusiveFile> file) {
  Mp4OutputOptions options;
  options.fragmentDuration = std::chrono::microseconds(0);  // a plain file, indexed when finished
  options.syncOnFinish = false;
  auto output = Mp4Output::open(std::move(file), FileType::kMPEG4, encoder_->format(), options);
  if (!output) return asFFmpegError(output.error());
  output_ = std::move(output.value());
  return Status::success();
}

Status H264FileWriter::encode(const std::shared_ptr<AVFrame>& picture, int64_t ticks) {
  Status status = encoder_->encode(picture, ticks * tickScale_, *output_);
  // The picture is released whether or not encoding succeeded.
  encoder_->releasePicture();
  return asFFmpegError(status);
}

Status H264FileWriter::drain() {
  return asFFmpegError(encoder_->finish(*output_));
}

Status H264FileWriter::finish(int64_t endValue, int64_t endNum, int64_t endDen) {
  // Rounding up keeps the end from falling before the requested time: 100 at 1/30 s in a 1/1000
  // track is 3333.3 ticks and becomes 3334. endNum and endDen must fit in an int.
  const int64_t endTicks =
      av_rescale_q_rnd(endValue, AVRational{static_cast<int>(endNum), static_cast<int>(endDen)},
                       encoder_->settings().timeBase, AV_ROUND_UP);
  // The end has to be set before finish(), which settles the last picture's duration.
  output_->setEnd(endTicks);
  return asFFmpegError(output_->finish());
}

Status H264FileWriter::close() {
  return output_->file().close();
}

}  // namespace norvane
