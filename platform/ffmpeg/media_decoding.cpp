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

DecodeOutcome decodeStream(AVFormatContext* format, int streamIndex, AVCodecContext* decoder,
                           const std::function<bool(AVFrame* frame)>& onFrame,
                           const std::function<bool()>& keepGoing) {
  using Kind = DecodeOutcome::Kind;
  PacketPtr packet(av_packet_alloc());
  if (!packet) return {Kind::kReadFailed, AVERROR(ENOMEM)};
  AVFramePtr frame(av_frame_alloc());
  if (!frame) return {Kind::kDecodeFailed, AVERROR(ENOMEM)};

  // Hands over every frame the decoder has ready.
  auto drain = [&]() -> DecodeOutcome {
    for (;;) {
      const int err = avcodec_receive_frame(decoder, frame.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return {Kind::kEnded, 0};
      if (err < 0) return {Kind::kDecodeFailed, err};
      const bool more = onFrame(frame.get());
      av_frame_unref(frame.get());
      if (!more) return {Kind::kStopped, 0};
    }
  };

  for (;;) {
    if (keepGoing && !keepGoing()) return {Kind::kStopped, 0};
    const int err = av_read_frame(format, packet.get());
    if (err == AVERROR_EOF) break;
    if (err < 0) return {Kind::kReadFailed, err};
    if (packet->stream_index != streamIndex) {
      av_packet_unref(packet.get());
      continue;
    }
    int sent = avcodec_send_packet(decoder, packet.get());
    if (sent == AVERROR(EAGAIN)) {
      const DecodeOutcome drained = drain();
      if (drained.kind != Kind::kEnded) {
        av_packet_unref(packet.get());
        return drained;
      }
      sent = avcodec_send_packet(decoder, packet.get());
    }
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR_INVALIDDATA) return {Kind::kDecodeFailed, sent};
    const DecodeOutcome drained = drain();
    if (drained.kind != Kind::kEnded) return drained;
  }
  if (avcodec_send_packet(decoder, nullptr) < 0) return {Kind::kEnded, 0};
  return drain();
}

}  // namespace norvane
