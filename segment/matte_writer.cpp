#include "segment/matte_writer.h"

#include <cerrno>

#include "platform/ffmpeg/ffmpeg_error.h"
#include "platform/ffmpeg/h264_file_writer.h"
#include "platform/mp4/exclusive_file.h"

namespace kestrava {
namespace {

constexpr int64_t kBitRate = 6'000'000;
constexpr int kKeyFrameInterval = 15;
// The fastest x264 preset: a matte is mostly flat and the encoder shares the machine with decoding
// and segmentation.
constexpr const char* kPreset = "ultrafast";
constexpr int kEncoderThreads = 2;
// Pictures waiting for the encoder: enough to ride out an encoder hiccup, few enough to keep memory
// flat.
constexpr size_t kQueueDepth = 4;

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
  const std::string what = "Could not create the matte video " + path;

  norvane::H264FileSettings h264;
  h264.width = s.width;
  h264.height = s.height;
  h264.timeBaseNum = s.timeBaseNum;
  h264.timeBaseDen = s.timeBaseDen;
  h264.frameRateNum = s.frameRateNum;
  h264.frameRateDen = s.frameRateDen;
  h264.bitRate = kBitRate;
  h264.keyFrameInterval = kKeyFrameInterval;
  h264.preset = kPreset;
  h264.threads = kEncoderThreads;
  auto encoder = norvane::H264FileWriter::open(h264, path);
  if (!encoder) {
    const auto code = static_cast<int>(encoder.error().code);
    if (norvane::H264FileWriter::isMissingEncoder(encoder.error())) {
      return ffmpegFailure(code, what + " (no H.264 encoder)");
    }
    return ffmpegFailure(code, what + " (the H.264 encoder did not open)");
  }
  w->encoder_ = std::move(encoder.value());
  // FFmpeg writes through our descriptor, never opening a path itself.
  w->file_ = std::move(file);
  w->pool_ = norvane::GreyPicturePool::create(s.width, s.height);
  if (!w->pool_) return ffmpegFailure(-ENOMEM, what);  // AVERROR(ENOMEM)
  return w;
}

MatteWriter::~MatteWriter() {
  if (queue_) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    queue_.reset();  // runs (and skips) what is queued, then joins its thread
  }
  encoder_.reset();
  file_.reset();
  pool_.reset();
}

Status MatteWriter::start() {
  if (Status s = encoder_->start(std::move(file_)); !s.ok()) {
    return ffmpegFailure(static_cast<int>(s.error().code),
                         "Could not start writing the matte video " + path_);
  }
  queue_ = std::make_unique<norvane::SerialQueue>("kestrava.segment.encoder");
  return Status::success();
}

void MatteWriter::encode(const std::shared_ptr<AVFrame>& picture, int64_t ticks) {
  {
    std::lock_guard lock(mutex_);
    --waiting_;
    changed_.notify_all();
    if (failure_ || stopping_) return;
  }
  Status status = encoder_->encode(picture, ticks);
  if (!status.ok()) {
    std::lock_guard lock(mutex_);
    failure_ = inOurWords(status.error(), path_, "Could not encode the matte video ");
    changed_.notify_all();
  }
}

Result<FramePtr> MatteWriter::frameBuffer() {
  FramePtr frame = pool_->take();
  if (!frame) return maskError(kMaskNoBuffer);
  return frame;
}

Status MatteWriter::append(FramePtr picture, const MediaTime& time) {
  std::shared_ptr<AVFrame> queued(picture.release(), norvane::FrameFreer());
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return failure_ || waiting_ < kQueueDepth; });
    if (failure_) return *failure_;
    ++waiting_;
  }
  // Times arrive in the encoder's time base already.
  queue_->async([this, queued, ticks = time.value] { encode(queued, ticks); });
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
  if (Status s = encoder_->drain(); !s.ok()) {
    return inOurWords(s.error(), path_, "Could not encode the matte video ");
  }
  if (Status s = encoder_->finish(end.value, end.num, end.den); !s.ok()) {
    return inOurWords(s.error(), path_, "Could not finish the matte video ");
  }
  if (Status s = encoder_->close(); !s.ok()) {
    return posixFailure(static_cast<int>(s.error().code),
                        "Could not finish the matte video " + path_);
  }
  return Status::success();
}

}  // namespace kestrava
