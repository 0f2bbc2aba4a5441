#include "platform/ffmpeg/media_decoding.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace norvane {

void InputFormatCloser::operator()(AVFormatContext* context) const {
  avformat_close_input(&context);
}
void CodecContextFreer::operator()(AVCodecContext* context) const {
  avcodec_free_context(&context);
}
void PacketFreer::operator()(AVPacket* packet) const {
  av_packet_free(&packet);
}
void FrameFreer::operator()(AVFrame* frame) const {
  av_frame_free(&frame);
}

bool namesNonRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

bool isStillImageFormat(const AVFormatContext* format) {
  if (!format->iformat || !format->iformat->name) return false;
  const std::string_view name = format->iformat->name;
  // FFmpeg's image readers: "image2" for numbered files, "<codec>_pipe" for one probed image.
  return name == "image2" || name == "image2pipe" ||
         (name.size() > 5 && name.substr(name.size() - 5) == "_pipe");
}

bool StreamDecoder::endedEarly() const {
  if (format_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return false;
  const AVStream* stream = format_->streams[streamIndex_];
  if (stream->duration == AV_NOPTS_VALUE || stream->duration <= 0) return false;
  if (stream->time_base.num <= 0 || stream->time_base.den <= 0) return false;
  const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
  int64_t declaredEnd = 0;
  if (__builtin_add_overflow(start, stream->duration, &declaredEnd)) return false;
  const int64_t read = readEnd_.value_or(start);
  // Half a second, in the stream's time base.
  const int64_t slack = av_rescale_q(AV_TIME_BASE / 2, AV_TIME_BASE_Q, stream->time_base);
  return read < declaredEnd - slack;
}

bool StreamDecoder::nothingFollows() {
  for (;;) {
    const int read = av_read_frame(format_, packet_.get());
    if (read == AVERROR_EOF) return true;
    if (read < 0) return false;
    const bool ours = packet_->stream_index == streamIndex_;
    av_packet_unref(packet_.get());
    if (ours) return false;
  }
}

StreamDecoder::StreamDecoder(AVFormatContext* format, int streamIndex, AVCodecContext* decoder)
    : format_(format), streamIndex_(streamIndex), decoder_(decoder) {}

DecodeOutcome StreamDecoder::next(AVFrame* frame) {
  using Kind = DecodeOutcome::Kind;
  if (done_) return *done_;
  auto finished = [&](DecodeOutcome outcome) {
    done_ = outcome;
    return outcome;
  };
  if (!packet_) packet_.reset(av_packet_alloc());
  if (!packet_) return finished({Kind::kReadFailed, AVERROR(ENOMEM)});
  av_frame_unref(frame);
  for (;;) {
    // Frames the decoder has ready come first; only when it wants input is a packet read. So the
    // decoder never refuses a packet for being full.
    const int received = avcodec_receive_frame(decoder_, frame);
    if (received == 0) return {Kind::kFrame, 0};
    if (received == AVERROR_EOF) {
      return finished({endedEarly() ? Kind::kEndedEarly : Kind::kEnded, 0});
    }
    if (received != AVERROR(EAGAIN)) {
      // Damaged data at the file's very end is a frame cut by the end (a WAV file cut in the
      // middle of a sample): the stream ends there, judged as any file that ends, by its declared
      // length. Anywhere else, or for another reason, the decoder failed.
      if (received != AVERROR_INVALIDDATA) return finished({Kind::kDecodeFailed, received});
      if (flushing_) return finished({endedEarly() ? Kind::kEndedEarly : Kind::kEnded, 0});
      if (!nothingFollows()) return finished({Kind::kDecodeFailed, received});
      flushing_ = true;
      if (avcodec_send_packet(decoder_, nullptr) < 0) {
        return finished({endedEarly() ? Kind::kEndedEarly : Kind::kEnded, 0});
      }
      continue;
    }
    if (flushing_) return finished({endedEarly() ? Kind::kEndedEarly : Kind::kEnded, 0});
    const int read = av_read_frame(format_, packet_.get());
    if (read == AVERROR_EOF) {
      flushing_ = true;
      if (avcodec_send_packet(decoder_, nullptr) < 0) {
        return finished({endedEarly() ? Kind::kEndedEarly : Kind::kEnded, 0});
      }
      continue;
    }
    if (read < 0) return finished({Kind::kReadFailed, read});
    if (packet_->stream_index != streamIndex_) {
      av_packet_unref(packet_.get());
      continue;
    }
    if (packet_->pts != AV_NOPTS_VALUE) {
      int64_t end = 0;
      if (!__builtin_add_overflow(packet_->pts, std::max<int64_t>(packet_->duration, 0), &end)) {
        readEnd_ = std::max(readEnd_.value_or(end), end);
      }
    }
    const int sent = avcodec_send_packet(decoder_, packet_.get());
    av_packet_unref(packet_.get());
    if (sent < 0 && sent != AVERROR_INVALIDDATA) return finished({Kind::kDecodeFailed, sent});
  }
}

}  // namespace norvane
