#pragma once

// Reading media files with FFmpeg: owning handles and the demux/decode loop that the programs
// which read files (kestrava-segment's camera video, norvane-speech's audio) share. Failures stay
// AVERROR codes with the stage that failed; each program words its own messages around them.

#include <functional>
#include <memory>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;

namespace norvane {

struct InputFormatCloser {
  void operator()(AVFormatContext* context) const;
};
struct CodecContextFreer {
  void operator()(AVCodecContext* context) const;
};
struct PacketFreer {
  void operator()(AVPacket* packet) const;
};
struct FrameFreer {
  void operator()(AVFrame* frame) const;
};
// A demuxer opened with avformat_open_input (closed with avformat_close_input).
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatCloser>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using AVFramePtr = std::unique_ptr<AVFrame, FrameFreer>;

struct DecodeOutcome {
  enum class Kind {
    kEnded,         // the end of the file: every frame of the stream was handed over
    kStopped,       // onFrame or keepGoing said to stop
    kReadFailed,    // av_read_frame (or the packet's allocation) failed: averror says why
    kDecodeFailed,  // the decoder failed (or a frame's allocation): averror says why
  };
  Kind kind = Kind::kEnded;
  int averror = 0;
};

// Reads the packets of stream `streamIndex` from `format` through the open `decoder` and hands
// each decoded frame, in decoding output order, to `onFrame`. The frame belongs to the loop: the
// callback may take its contents (av_frame_move_ref) and the loop resets it afterwards.
// `onFrame` returns false to stop; `keepGoing`, when given, is asked before each packet is read.
// A damaged packet (AVERROR_INVALIDDATA) costs its frames, as in any player; a decoder that is
// full takes a packet once its frames are handed over. At the end of the file the decoder is
// drained. Runs on the calling thread.
DecodeOutcome decodeStream(AVFormatContext* format, int streamIndex, AVCodecContext* decoder,
                           const std::function<bool(AVFrame* frame)>& onFrame,
                           const std::function<bool()>& keepGoing = {});

}  // namespace norvane
