/*
 * Opens a video through norvane::VideoFileReader and turns its frames into a short queue that one
 * thread fills and another drains. open() maps each way of failing to an error and copies the
 * display matrix, start() queues the first decoding round, and next() takes frames out. A round,
 * decodeSome(), runs until the queue is full, the track ends or the reader is being destroyed. The
 * two sides share the queue and its flags under mutex_, while held_ and, once started, the frame
 * reading in file_ belong to the round. Call next() only after start() has succeeded: before that
 * nothing would ever wake it.
 */
#include "segment/video_reader.h"

namespace kestrava {
namespace {

// Frames decoded ahead of the processing thread: enough to keep both busy, few enough that memory
// stays flat however long the video is.
constexpr size_t kQueueDepth = 4;

// The decoder's own threads; the processing thread and the encoder take the rest of the machine.
constexpr int kDecoderThreads = 2;

}  // namespace

Result<std::unique_ptr<VideoReader>> VideoReader::open(const std::string& path) {
  using Failure = norvane::VideoFileReader::OpenFailure;
  norvane::VideoFileReader::Opened opened = norvane::VideoFileReader::open(path);
  switch (opened.failure) {
    case Failure::kNone:
      break;
    case Failure::kNotAFile:
      return maskError(kMaskInputNotAFile, "Camera video " + path + " is not a regular file.");
    case Failure::kOpenFailed:
      return ffmpegFailure(opened.averror, "Could not open the camera video " + path);
    case Failure::kStillImage:
      return maskError(kMaskInputNotAVideo, kNotAVideoMessage);
    case Failure::kTracksUnreadable:
      return ffmpegFailure(opened.averror, "Could not read the tracks of the camera video " + path);
    case Failure::kNoVideoTrack:
      return maskError(kMaskNoVideoTrack, kNoVideoTrackMessage);
  }
  std::unique_ptr<VideoReader> reader(new VideoReader());
  reader->path_ = path;
  reader->file_ = std::move(opened.reader);
  // Without a display matrix, transform_ keeps its default value.
  if (const auto& m = reader->file_->facts().displayMatrix) {
    reader->transform_ = Transform{(*m)[0], (*m)[1], (*m)[2], (*m)[3], (*m)[4], (*m)[5]};
  }
  return reader;
}

Size VideoReader::naturalSize() const {
  const norvane::VideoTrackFacts& facts = file_->facts();
  return Size{static_cast<double>(facts.width), static_cast<double>(facts.height)};
}

MediaTime VideoReader::duration() const {
  const norvane::VideoTrackFacts& facts = file_->facts();
  return MediaTime{facts.durationValue, facts.durationNum, facts.durationDen};
}

VideoReader::~VideoReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined without holding mutex_, which a running round needs in order to see stopping_. held_
  // and file_ go only afterwards, since that round may still be using them.
  worker_.reset();  // decoding queued or under way sees stopping_ and ends; the thread is joined
  held_.reset();
  file_.reset();
}

Status VideoReader::start() {
  if (const int err = file_->start(kDecoderThreads); err < 0) {
    return ffmpegFailure(err, "Could not decode the camera video " + path_);
  }
  worker_ = std::make_unique<norvane::SerialQueue>("kestrava.segment.decoder");
  {
    std::lock_guard lock(mutex_);
    // Set before the round is queued, so that next() can't queue a second one beside it.
    decoding_ = true;
  }
  worker_->async([this] { decodeSome(); });
  return Status::success();
}

void VideoReader::finish(std::optional<Error> error) {
  {
    std::lock_guard lock(mutex_);
    // decoding_ stays true here; ended_ alone already keeps next() from queueing another round.
    ended_ = true;
    error_ = std::move(error);
  }
  changed_.notify_all();
}

void VideoReader::decodeSome() {
  for (;;) {
    // A frame left over from a round that met a full queue goes in first, which keeps the order.
    if (!held_) {
      norvane::VideoFrameOutcome next = file_->next();
      switch (next.outcome.kind) {
        case norvane::DecodeOutcome::Kind::kFrame:
          break;
        case norvane::DecodeOutcome::Kind::kEnded:
          return finish(std::nullopt);
        case norvane::DecodeOutcome::Kind::kEndedEarly:
          return finish(maskError(kMaskInputCutShort, kCutShortMessage));
        case norvane::DecodeOutcome::Kind::kReadFailed:
          return finish(
              ffmpegFailure(next.outcome.averror, "Could not read the camera video " + path_));
        case norvane::DecodeOutcome::Kind::kDecodeFailed:
          return finish(
              ffmpegFailure(next.outcome.averror, "Could not decode the camera video " + path_));
      }
      const int num = timeBaseNum(), den = timeBaseDen();
      DecodedFrame decoded;
      if (next.pts) decoded.time = MediaTime{*next.pts, num, den};
      if (next.end) decoded.end = MediaTime{*next.end, num, den};
      decoded.frame = std::move(next.frame);
      held_ = std::move(decoded);
    }
    {
      std::lock_guard lock(mutex_);
      // A full queue ends this round, the decoded frame kept; next() starts the next round.
      if (stopping_ || queue_.size() >= kQueueDepth) {
        // Cleared under the same lock as the size check, so next() can't take a frame in between
        // and miss that a new round is due. With four frames queued, the fifth is decoded and
        // held; next() leaves three and starts a round, which queues the held frame, decodes one
        // more and stops again.
        decoding_ = false;
        return;
      }
      queue_.push_back(std::move(*held_));
    }
    held_.reset();
    changed_.notify_all();
  }
}

Result<DecodedFrame> VideoReader::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !queue_.empty() || ended_; });
  // Queued frames go out before the outcome: with three queued and an error set, three calls
  // return frames and the fourth the error, as do later ones, because error_ is never cleared.
  if (!queue_.empty()) {
    DecodedFrame frame = std::move(queue_.front());
    queue_.pop_front();
    const bool resume = !decoding_ && !ended_ && !stopping_;
    if (resume) decoding_ = true;
    lock.unlock();
    if (resume) worker_->async([this] { decodeSome(); });
    return frame;
  }
  if (error_) return *error_;
  return DecodedFrame{};
}

}  // namespace kestrava
