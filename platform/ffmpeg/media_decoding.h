#pragma once

// Reading media files with FFmpeg: owning handles and the demuxing decoder that the programs which
// read files (kestrava-segment's camera video, norvane-speech's audio) share. Failures stay
// AVERROR codes with the stage that failed; each program words its own messages around them.

#include <memory>
#include <optional>
#include <string>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;

namespace norvane {

// Whether `path` names something that exists but is not a regular file (links followed): a FIFO
// would block the open until a writer comes, a device might never end, a folder is no media.
bool namesNonRegularFile(const std::string& path);

// Whether `format` is one of FFmpeg's readers of still images (PNG, JPEG, ...), which probe a
// single picture as a one-frame "video".
bool isStillImageFormat(const AVFormatContext* format);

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
    kFrame,         // a decoded frame
    kEnded,         // the end of the file: every frame of the stream was handed over
    kReadFailed,    // av_read_frame (or the packet's allocation) failed: averror says why
    kDecodeFailed,  // the decoder failed: averror says why
    // The file ended well before the length its header declares for the stream: it was cut
    // short (a copy or a download that stopped, a full disk). Its frames so far were handed over.
    kEndedEarly,
  };
  Kind kind = Kind::kEnded;
  int averror = 0;
};

// Decodes one stream of an open input, a frame at a time, in the decoder's output order: the
// caller pulls each frame when it wants one, so a loop (norvane-speech) and work items that
// stop when their consumer is full (kestrava-segment) drive it alike. Packets of other streams
// are skipped; a damaged packet (AVERROR_INVALIDDATA) costs its frames, as in any player; at the
// end of the file the decoder is drained, and a stream that stops more than half a second before
// its declared length (when the container declares one it knows, not one guessed from the bit
// rate) is reported as cut short instead of ended. Damaged data (AVERROR_INVALIDDATA from the
// decoder) at the stream's very end, a frame cut by the file's end, counts as that end, not as a
// failure. Used from one thread at a time; the format and decoder stay the caller's and must
// outlive it.
class StreamDecoder {
 public:
  StreamDecoder(AVFormatContext* format, int streamIndex, AVCodecContext* decoder);

  // Decodes the next frame into `frame` (kFrame; the frame is unreferenced first), or tells the
  // end or the failure. After kEnded or a failure it keeps saying so.
  DecodeOutcome next(AVFrame* frame);

 private:
  bool endedEarly() const;
  // After a decoder failure: reads on to the stream's next packet, dropping it. True when the
  // file ends first.
  bool nothingFollows();

  AVFormatContext* format_;
  int streamIndex_;
  AVCodecContext* decoder_;
  PacketPtr packet_;
  bool flushing_ = false;  // the end of the file was read and the decoder told
  // The latest end (pts + duration, in the stream's time base) of the packets read so far.
  std::optional<int64_t> readEnd_;
  std::optional<DecodeOutcome> done_;
};

}  // namespace norvane
