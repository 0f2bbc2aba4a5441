#include "platform/ffmpeg/media_decoding.h"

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
    if (received == AVERROR_EOF) return finished({Kind::kEnded, 0});
    if (received != AVERROR(EAGAIN)) return finished({Kind::kDecodeFailed, received});
    if (flushing_) return finished({Kind::kEnded, 0});
    const int read = av_read_frame(format_, packet_.get());
    if (read == AVERROR_EOF) {
      flushing_ = true;
      if (avcodec_send_packet(decoder_, nullptr) < 0) return finished({Kind::kEnded, 0});
      continue;
    }
    if (read < 0) return finished({Kind::kReadFailed, read});
    if (packet_->stream_index != streamIndex_) {
      av_packet_unref(packet_.get());
      continue;
    }
    const int sent = avcodec_send_packet(decoder_, packet_.get());
    av_packet_unref(packet_.get());
    if (sent < 0 && sent != AVERROR_INVALIDDATA) return finished({Kind::kDecodeFailed, sent});
  }
}

}  // namespace norvane
