/*
 * Encodes grey pictures as H.264 and writes them to an MPEG-4 file, doing the slow work on one
 * serial queue while the caller prepares the next picture. The order of calls is create(),
 * start(), then frameBuffer() and append() for each picture, and finish() at the end. append()
 * stamps a picture and passes it to encode() on the queue. The count of waiting pictures, the stop
 * flag and the first error are shared under mutex_, which is how a failure on the queue reaches a
 * later append() or finish().
 */
#include "segment/matte_writer.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/mathematics.h>
}

#include "platform/ffmpeg/exclusive_file.h"
#include "platform/ffmpeg/ffmpeg_error.h"
#include "platform/ffmpeg/mp4_output.h"
#include "platform/ffmpeg/video_encoder.h"

namespace kestrava {
namespace {

constexpr int64_t kBitRate = 6'000'000;
constexpr int kKeyFrameInterval = 15;
// The fastest x264 preset: a matte is mostly flat and the encoder shares the machine with decoding
// and segmentation.
constexpr const char* kPreset = "ultrafast";
constexpr int kEncoderThreads = 2;
constexpr int kAlignment = 64;
constexpr uint8_t kNeutralChroma = 128;
// Pictures waiting for the encoder: enough to ride out an encoder hiccup, few enough to keep memory
// flat.
constexpr size_t kQueueDepth = 4;

// Rounds up to a multiple of 64: 1080 becomes 1088, while 1920 stays 1920.
int align(int v) {
  return (v + kAlignment - 1) / kAlignment * kAlignment;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned. An absent text counts as no match.
bool startsWith(const std::optional<std::string>& text, const char* prefix) {
  return text && text->rfind(prefix, 0) == 0;
}

// The platform writer's FFmpeg errors in this tool's words: "Could not write the matte video
// <path>: <av_strerror>" for a failed write, `otherwise` for the rest.
Error inOurWords(const Error& error, const std::string& path, const char* otherwise) {
  // The code of an error from another domain is not an FFmpeg error number, so that error is
  // passed on unchanged.
  if (error.domain != norvane::kFFmpegErrorDomain) return error;
  // The choice rests on the wording of the description: a write failure phrased differently would
  // be reported with `otherwise`.
  const char* context = startsWith(error.description, "Could not write to")
                            ? "Could not write the matte video "
                            : otherwise;
  return ffmpegFailure(static_cast<int>(error.code), context + path);
}

}  // namespace

Result<std::unique_ptr<MatteWriter>> MatteWriter::create(
    std::unique_ptr<norvane::ExclusiveFile> file, const std::string& path,
    const MatteWriterSettings& s) {
  std::unique_ptr<MatteWriter> w(new MatteWriter());
  w->path_ = path;
  w->settings_ = s;
  const std::string what = "Could not create the matte video " + path;

  norvane::H264Settings h264;
  h264.width = s.width;
  h264.height = s.height;
  // The encoder counts in the same units as the frame times, which lets append() use a time's
  // value as the timestamp without rescaling.
  h264.timeBase = AVRational{s.timeBaseNum, s.timeBaseDen};
  h264.frameRate = AVRational{s.frameRateNum, s.frameRateDen};
  h264.bitRate = kBitRate;
  h264.keyFrameInterval = kKeyFrameInterval;
  h264.allowFrameReordering = false;
  h264.highProfile = false;
  h264.x264.preset = kPreset;
  h264.x264.tune.clear();
  h264.x264.threads = kEncoderThreads;
  h264.colorRange = AVCOL_RANGE_MPEG;
  h264.colorSpace = AVCOL_SPC_BT709;
  h264.colorPrimaries = AVCOL_PRI_BT709;
  h264.colorTransfer = AVCOL_TRC_BT709;
  auto encoder = norvane::VideoEncoder::open(h264, path);
  if (!encoder) {
    const auto code = static_cast<int>(encoder.error().code);
    if (code == AVERROR_ENCODER_NOT_FOUND) return ffmpegFailure(code, what + " (no H.264 encoder)");
    return ffmpegFailure(code, what + " (the H.264 encoder did not open)");
  }
  w->encoder_ = std::move(encoder.value());
  // FFmpeg writes through our descriptor, never opening a path itself.
  w->file_ = std::move(file);

  w->lumaStride_ = align(s.width);
  // Half the width, rounded up so that an odd last column still has chroma: a width of 1081 needs
  // 541 bytes, which gives a stride of 576.
  w->chromaStride_ = align((s.width + 1) / 2);
  const size_t chromaRows = static_cast<size_t>((s.height + 1) / 2);
  // One buffer holds all three planes. The extra 64 bytes let frameBuffer() move the start up to
  // an aligned address. For 1920x1080 that is 2,073,600 + 1,036,800 + 64 = 3,110,464 bytes.
  w->bufferSize_ = static_cast<size_t>(w->lumaStride_) * static_cast<size_t>(s.height) +
                   2 * static_cast<size_t>(w->chromaStride_) * chromaRows + kAlignment;
  w->pool_ = av_buffer_pool_init(w->bufferSize_, nullptr);
  if (!w->pool_) return ffmpegFailure(AVERROR(ENOMEM), what);
  return w;
}

MatteWriter::~MatteWriter() {
  // There is a queue only after a successful start(); before that no work can be pending.
  if (queue_) {
    {
      std::lock_guard lock(mutex_);
      // Set before the queue is torn down, so that encode() returns early for the pictures still
      // in it.
      stopping_ = true;
    }
    queue_.reset();  // runs (and skips) what is queued, then joins its thread
  }
  // The output was opened with the encoder's context, so it goes before the encoder.
  output_.reset();
  encoder_.reset();
  file_.reset();
  // Buffers still referenced by frames elsewhere stay valid; the pool's memory goes when the last
  // of them is returned.
  av_buffer_pool_uninit(&pool_);
}

// To be called once, before append() and finish(): it moves file_ away, and those two use queue_
// without checking that it exists.
Status MatteWriter::start() {
  norvane::Mp4OutputOptions options;
  options.fragmentDuration = std::chrono::microseconds(0);  // a plain file, indexed when finished
  options.syncOnFinish = false;
  auto output = norvane::Mp4Output::open(std::move(file_), norvane::FileType::kMPEG4,
                                         encoder_->context(), options);
  if (!output) {
    return ffmpegFailure(static_cast<int>(output.error().code),
                         "Could not start writing the matte video " + path_);
  }
  output_ = std::move(output.value());
  queue_ = std::make_unique<norvane::SerialQueue>("kestrava.segment.encoder");
  return Status::success();
}

void MatteWriter::encode(const std::shared_ptr<AVFrame>& picture) {
  {
    std::lock_guard lock(mutex_);
    // Counted down when the picture is taken up, not when it is encoded, so four pictures can wait
    // while a fifth is in the encoder.
    --waiting_;
    changed_.notify_all();
    // After a failure the remaining pictures still pass through here, uncounted one by one but not
    // encoded.
    if (failure_ || stopping_) return;
  }
  // Runs without the lock, so that append() can queue more pictures during the encoding.
  Status status = encoder_->encode(picture, picture->pts, *output_);
  encoder_->releasePicture();
  if (!status.ok()) {
    std::lock_guard lock(mutex_);
    // Later pictures return at the check above, so this first error is not overwritten.
    failure_ = inOurWords(status.error(), path_, "Could not encode the matte video ");
    changed_.notify_all();
  }
}

Result<FramePtr> MatteWriter::frameBuffer() {
  FramePtr frame(av_frame_alloc());
  if (!frame) return maskError(kMaskNoBuffer);
  // The frame holds the reference to the pooled buffer, so freeing the frame gives the buffer back
  // for reuse.
  frame->buf[0] = av_buffer_pool_get(pool_);
  if (!frame->buf[0]) return maskError(kMaskNoBuffer);
  uint8_t* base = frame->buf[0]->data;
  // Moves up to the next multiple of 64: a remainder of 16 adds 48. The outer modulo makes a
  // remainder of 0 add nothing instead of 64.
  base += (kAlignment - reinterpret_cast<uintptr_t>(base) % kAlignment) % kAlignment;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = settings_.width;
  frame->height = settings_.height;
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->linesize[0] = lumaStride_;
  frame->linesize[1] = frame->linesize[2] = chromaStride_;
  const size_t chromaBytes =
      static_cast<size_t>(chromaStride_) * static_cast<size_t>((settings_.height + 1) / 2);
  frame->data[0] = base;
  frame->data[1] = base + static_cast<size_t>(lumaStride_) * static_cast<size_t>(settings_.height);
  frame->data[2] = frame->data[1] + chromaBytes;
  // The two chroma planes lie back to back, so one fill covers both. It is repeated for each frame
  // because a recycled buffer keeps its old content; the luma plane is left as it was.
  std::memset(frame->data[1], kNeutralChroma, 2 * chromaBytes);
  return frame;
}

Status MatteWriter::append(FramePtr picture, const MediaTime& time) {
  // Times arrive in the encoder's time base already.
  picture->pts = time.value;
  std::shared_ptr<AVFrame> queued(picture.release(), FrameDeleter());
  {
    std::unique_lock lock(mutex_);
    // A failure ends the wait too, so the caller gets the error instead of queuing another
    // picture.
    changed_.wait(lock, [this] { return failure_ || waiting_ < kQueueDepth; });
    if (failure_) return *failure_;
    // Counted before the work is queued: otherwise encode() could run first and take the unsigned
    // count below zero.
    ++waiting_;
  }
  queue_->async([this, queued] { encode(queued); });
  return Status::success();
}

Status MatteWriter::finish(const MediaTime& end) {
  Status result;
  // After the pictures queued before it, on the queue that owns the encoder and the file.
  queue_->sync([&] { result = finishOnQueue(end); });
  return result;
}

Status MatteWriter::finishOnQueue(const MediaTime& end) {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return *failure_;
  }
  if (Status s = encoder_->finish(*output_); !s.ok()) {
    return inOurWords(s.error(), path_, "Could not encode the matte video ");
  }
  // Rounded up so that the last picture is not cut short: an end of 1001/30000 s in a time base of
  // 1/1000 is 33.37 and becomes 34.
  const int64_t endPts =
      av_rescale_q_rnd(end.value, AVRational{static_cast<int>(end.num), static_cast<int>(end.den)},
                       encoder_->context()->time_base, AV_ROUND_UP);
  output_->setEnd(endPts);
  if (Status s = output_->finish(); !s.ok()) {
    return inOurWords(s.error(), path_, "Could not finish the matte video ");
  }
  // Closing can itself report a failed write, so its result counts. The code is a system error
  // number here, not an FFmpeg one.
  if (Status s = output_->file().close(); !s.ok()) {
    return posixFailure(static_cast<int>(s.error().code),
                        "Could not finish the matte video " + path_);
  }
  return Status::success();
}

}  // namespace kestrava
