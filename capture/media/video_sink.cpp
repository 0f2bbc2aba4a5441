#include "capture/media/video_sink.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "capture/capture_error.h"
#include "capture/media/writer_finish.h"
#include "platform/core/log.h"

namespace norvane {
namespace {

constexpr int64_t kMinBitRate = 12'000'000;
constexpr int64_t kMaxBitRate = 120'000'000;
constexpr int kReadinessChecks = 100;
constexpr std::chrono::milliseconds kReadinessPause{10};

bool fitsInt32(int64_t v) {
  return v >= 1 && v <= std::numeric_limits<int32_t>::max();
}

// A frame rate that the encoder's 32-bit fields cannot hold is refused as bad input.
Error frameRateError(int64_t fps, const std::string& path) {
  return Error("NSPOSIXErrorDomain", EINVAL,
               "The frame rate " + std::to_string(fps) + " cannot be written to " + path + ".");
}

}  // namespace

int64_t VideoSink::averageBitsPerSecond(int64_t width, int64_t height, int64_t fps) {
  int64_t area = 0;
  int64_t product = 0;
  // A product too large for 64 bits is far above the ceiling.
  if (__builtin_mul_overflow(width, height, &area) || __builtin_mul_overflow(area, fps, &product)) {
    bool negative = (width < 0) ^ (height < 0) ^ (fps < 0);
    return negative ? kMinBitRate : kMaxBitRate;
  }
  auto rate = static_cast<int64_t>(static_cast<double>(product) * 0.24);
  if (rate < kMinBitRate) return kMinBitRate;
  if (rate > kMaxBitRate) return kMaxBitRate;
  return rate;
}

Result<std::shared_ptr<VideoSink>> VideoSink::create(MediaWriterFactory& factory,
                                                     const std::string& path, int64_t width,
                                                     int64_t height, int64_t fps, MediaTime origin,
                                                     VideoOutputSettings::Content content) {
  // The frame rate goes to the encoder as a 32-bit count.
  if (!fitsInt32(fps)) return frameRateError(fps, path);
  std::shared_ptr<VideoSink> sink(new VideoSink());
  sink->path_ = path;
  auto writer = factory.createWriter(path, FileType::kMPEG4);
  if (!writer.ok()) return writer.error();
  sink->writer_ = std::move(writer.value());

  VideoOutputSettings settings;
  settings.width = width;
  settings.height = height;
  settings.averageBitsPerSecond = averageBitsPerSecond(width, height, fps);
  settings.expectedSourceFrameRate = static_cast<int32_t>(fps);
  // A key frame every 2 s at least (every 2^31 - 1 frames at absurd rates, which the field holds).
  settings.maxKeyFrameInterval =
      static_cast<int32_t>(std::min<int64_t>(2 * fps, std::numeric_limits<int32_t>::max()));
  settings.allowFrameReordering = false;
  settings.highProfile = true;
  settings.content = content;
  sink->input_ = sink->writer_->addVideoInput(settings);
  if (!sink->input_) {
    return sink->writer_->error().value_or(
        Error(kCaptureErrorDomain, kVideoWriterNotCreated,
              "The video track of " + path + " could not be made."));
  }
  sink->input_->setExpectsMediaDataInRealTime(true);
  if (!sink->writer_->startWriting()) {
    return sink->writer_->error().value_or(Error(kCaptureErrorDomain, kVideoWriterNotCreated,
                                                 "Writing " + path + " could not start."));
  }
  sink->writer_->startSession(origin);
  return sink;
}

void VideoSink::endAt(MediaTime at) {
  end_ = at;
  writer_->endSession(at);
}

void VideoSink::append(const ImageRef& image, MediaTime at) {
  if (lastPTS_.isValid() && at <= lastPTS_) return;
  if (end_.isValid() && at >= end_) return;
  if (!input_->isReadyForMoreMediaData()) {
    ++dropped_;
    // The first of a file at info, every one at debug: a long run of them would fill the log.
    if (dropped_ == 1 || log::enabled(log::Level::kDebug)) {
      NORVANE_LOG(kInfo, "writer")
          << path_ << ": picture at " << at.seconds() << " s dropped, the encoder's queue is full ("
          << dropped_ << " so far)";
    }
    return;
  }
  if (!input_->appendImage(image, at)) {
    NORVANE_LOG(kInfo, "writer") << path_ << ": picture at " << at.seconds()
                                 << " s refused by the writer";
    return;
  }
  last_ = image;
  lastPTS_ = at;
  ++frames_;
}

Task<Status> VideoSink::finish(MediaTime at, int64_t fps) {
  auto self = shared_from_this();  // the sink outlives its own finish
  if (!fitsInt32(fps)) co_return frameRateError(fps, path_);
  MediaTime tail = at - MediaTime::make(1, static_cast<int32_t>(fps));
  // A last picture less than half a frame period before the repeat's place already fills the last
  // period (the writer makes it last until the end): a repeat would be a picture of a fraction of
  // a millisecond that players and frame counters drop.
  const MediaTime period = MediaTime::make(1, static_cast<int32_t>(fps));
  if (last_ && (tail - lastPTS_) + (tail - lastPTS_) >= period) {
    for (int check = 0; check < kReadinessChecks; ++check) {
      if (input_->isReadyForMoreMediaData()) break;
      co_await sleepFor(kReadinessPause);
    }
    append(last_, tail);
  }
  Status finished = co_await finishWriter(
      *writer_, *input_, at,
      Error(kCaptureErrorDomain, kVideoWriterFailed, "Video writer did not finish."));
  if (!finished.ok()) co_return finished;
  // A picture taken after the end (between the stop instant and the close of the routing) is cut
  // from the file; the count says what the file holds.
  if (auto written = writer_->mediaWritten()) frames_ = *written;
  co_return Status::success();
}

}  // namespace norvane
