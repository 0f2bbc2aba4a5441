#include "segment/video_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/ffmpeg/media_decoding.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/mathematics.h>
}

namespace kestrava {
namespace {

// Frames decoded ahead of the processing thread: enough to keep both busy, few enough that memory
// stays flat however long the video is.
constexpr size_t kQueueDepth = 4;

// The decoder's own threads; the processing thread and the encoder take the rest of the machine.
constexpr int kDecoderThreads = 2;

// The frame's duration in its time base, as the decoder copied it from the packet; 0 when unknown.
int64_t durationOf(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
  return frame->duration;
#else
  return frame->pkt_duration;
#endif
}

}  // namespace

void FrameDeleter::operator()(AVFrame* f) const {
  av_frame_free(&f);
}

Result<std::unique_ptr<VideoReader>> VideoReader::open(const std::string& path) {
  std::unique_ptr<VideoReader> reader(new VideoReader());
  reader->path_ = path;
  // The path is a file-system path, never a URL, and the file may not make FFmpeg open anything
  // but files (a playlist naming a network address, for instance).
  if (norvane::namesNonRegularFile(path)) {
    return maskError(kMaskInputNotAFile, "Camera video " + path + " is not a regular file.");
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + path;
  int err = avformat_open_input(&reader->format_, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (err < 0) return ffmpegFailure(err, "Could not open the camera video " + path);
  if (norvane::isStillImageFormat(reader->format_)) {
    return maskError(kMaskInputNotAVideo, kNotAVideoMessage);
  }
  err = avformat_find_stream_info(reader->format_, nullptr);
  if (err < 0) return ffmpegFailure(err, "Could not read the tracks of the camera video " + path);

  for (unsigned i = 0; i < reader->format_->nb_streams; ++i) {
    const AVStream* st = reader->format_->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      reader->stream_ = static_cast<int>(i);
      break;
    }
  }
  if (reader->stream_ < 0) return maskError(kMaskNoVideoTrack, kNoVideoTrackMessage);

  const AVStream* st = reader->format_->streams[reader->stream_];
  reader->timeBase_ = MediaTime{0, st->time_base.num, st->time_base.den};
  if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
    reader->frameRateNum_ = st->avg_frame_rate.num;
    reader->frameRateDen_ = st->avg_frame_rate.den;
  }
  reader->framePeriod_ = std::max<int64_t>(
      1, av_rescale_q_rnd(1, AVRational{reader->frameRateDen_, reader->frameRateNum_},
                          st->time_base, AV_ROUND_NEAR_INF));
  size_t size = 0;
  const uint8_t* side = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (side && size >= 9 * sizeof(int32_t)) {
    int32_t m[9];
    std::memcpy(m, side, sizeof m);
    // 16.16 fixed point, laid out as [a b u; c d v; tx ty w].
    constexpr double kOne = 65536.0;
    reader->transform_ =
        Transform{m[0] / kOne, m[1] / kOne, m[3] / kOne, m[4] / kOne, m[6] / kOne, m[7] / kOne};
  }
  if (reader->format_->duration != AV_NOPTS_VALUE && reader->format_->duration > 0) {
    reader->duration_ = MediaTime{reader->format_->duration, 1, AV_TIME_BASE};
  } else if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    reader->duration_ = MediaTime{st->duration, st->time_base.num, st->time_base.den};
  }
  return reader;
}

Size VideoReader::naturalSize() const {
  const AVCodecParameters* p = format_->streams[stream_]->codecpar;
  return Size{static_cast<double>(p->width), static_cast<double>(p->height)};
}

VideoReader::~VideoReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.reset();  // decoding queued or under way sees stopping_ and ends; the thread is joined
  held_.reset();
  frames_.reset();
  avcodec_free_context(&codec_);
  avformat_close_input(&format_);
}

Status VideoReader::start() {
  const AVStream* st = format_->streams[stream_];
  const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
  if (!decoder)
    return ffmpegFailure(AVERROR_DECODER_NOT_FOUND, "Could not decode the camera video " + path_);
  codec_ = avcodec_alloc_context3(decoder);
  if (!codec_) return ffmpegFailure(AVERROR(ENOMEM), "Could not decode the camera video " + path_);
  int err = avcodec_parameters_to_context(codec_, st->codecpar);
  if (err < 0) return ffmpegFailure(err, "Could not decode the camera video " + path_);
  codec_->pkt_timebase = st->time_base;
  codec_->thread_count = kDecoderThreads;
  codec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  err = avcodec_open2(codec_, decoder, nullptr);
  if (err < 0) return ffmpegFailure(err, "Could not decode the camera video " + path_);
  frames_ = std::make_unique<norvane::StreamDecoder>(format_, stream_, codec_);
  worker_ = std::make_unique<norvane::SerialQueue>("kestrava.segment.decoder");
  {
    std::lock_guard lock(mutex_);
    decoding_ = true;
  }
  worker_->async([this] { decodeSome(); });
  return Status::success();
}

void VideoReader::finish(std::optional<Error> error) {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    error_ = std::move(error);
  }
  changed_.notify_all();
}

void VideoReader::decodeSome() {
  for (;;) {
    if (!held_) {
      FramePtr frame(av_frame_alloc());
      if (!frame) {
        return finish(ffmpegFailure(AVERROR(ENOMEM), "Could not decode the camera video " + path_));
      }
      const norvane::DecodeOutcome outcome = frames_->next(frame.get());
      switch (outcome.kind) {
        case norvane::DecodeOutcome::Kind::kFrame:
          break;
        case norvane::DecodeOutcome::Kind::kEnded:
          return finish(std::nullopt);
        case norvane::DecodeOutcome::Kind::kEndedEarly:
          return finish(maskError(kMaskInputCutShort, kCutShortMessage));
        case norvane::DecodeOutcome::Kind::kReadFailed:
          return finish(ffmpegFailure(outcome.averror, "Could not read the camera video " + path_));
        case norvane::DecodeOutcome::Kind::kDecodeFailed:
          return finish(
              ffmpegFailure(outcome.averror, "Could not decode the camera video " + path_));
      }
      DecodedFrame decoded;
      if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
        decoded.time = MediaTime{frame->best_effort_timestamp, timeBase_.num, timeBase_.den};
        const int64_t duration = durationOf(frame.get());
        int64_t end = 0;
        // A damaged file's times may sit at the end of the range: its frame then ends where it
        // starts.
        if (__builtin_add_overflow(frame->best_effort_timestamp,
                                   duration > 0 ? duration : framePeriod_, &end)) {
          end = frame->best_effort_timestamp;
        }
        decoded.end = MediaTime{end, timeBase_.num, timeBase_.den};
      }
      decoded.frame = std::move(frame);
      held_ = std::move(decoded);
    }
    {
      std::lock_guard lock(mutex_);
      // A full queue ends this round, the decoded frame kept; next() starts the next round.
      if (stopping_ || queue_.size() >= kQueueDepth) {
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
