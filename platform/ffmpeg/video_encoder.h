#pragma once

// H.264 encoding of BGRA pictures with libx264, called directly (libavcodec's wrapper can change
// only the rate control of a running encoder), so that a recording can lower and raise the
// encoder's effort while it runs (see VideoEncoder::setEffort). The BGRA-to-I420 conversion
// (libyuv) runs when a picture is handed to the writer, so that a captured image goes back to its
// pool within a few milliseconds and a queued picture holds 12 bits a pixel instead of 32; the
// encoding runs on the writer's worker thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/image_buffer.h"
#include "platform/media_writer.h"
#include "platform/mp4/mp4_track.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

struct AVBufferPool;
struct AVFrame;
typedef struct x264_t x264_t;

namespace norvane {

class Mp4Output;

// How x264 runs. The preset is picked from the pixel rate so that a 1080p30 recording encodes in
// real time on two cores with room to spare, while larger pictures fall back to faster presets
// (and then to dropping frames) rather than to unbounded queues.
struct X264Choice {
  std::string preset;
  std::string tune;    // none by default (see kRecordingX264Params)
  int threads = 0;     // 0: x264 decides from the core count
  std::string params;  // more x264 options, "key=value:key=value"
};

// A recording's x264 options: two frame threads, with the rest of what the zero-latency tuning
// sets: no look-ahead (so no macroblock tree) and rate control for a constant frame rate. Frame
// threads cost less CPU than sliced ones for the same pictures (bench/NOTES-encoder.md), but x264
// gives a picture's packet out only when the next one comes in, so two threads keep one picture
// in flight: on a still screen the writer's keep-alive pushes it out.
inline constexpr const char* kRecordingX264Params =
    "rc-lookahead=0:sync-lookahead=0:mbtree=0:force-cfr=1";
inline constexpr int kRecordingX264Threads = 2;
// How x264 analyses a picture, on top of veryfast and superfast: no intra 4x4 blocks in P-frames
// (key frames keep them) and no variance adaptive quantisation, which moves bits from text and
// edges to plain backgrounds. Less CPU for the same or slightly higher SSIM on screen content
// (bench/NOTES-encoder.md); ultrafast does neither already.
inline constexpr const char* kRecordingX264Analysis = "partitions=i8x8:aq-mode=0";
// `othersPixelRate`: pixels per second that the process's other running encoders take already
// (the screen's, when the camera's encoder is opened beside it).
X264Choice chooseX264(int64_t width, int64_t height, int64_t fps, double othersPixelRate = 0);

// The effort levels of a running encoder, cheapest last. Level 0 is the configuration it was
// opened with; each next level adds one saving that x264_encoder_reconfig can make without a new
// SPS or PPS (the stream keeps its one sample description): a cheaper motion search, no intra
// blocks in P-frames, no 8x8 transform, no deblocking. A saving the opening configuration already
// makes is no level of its own (an encoder opened at ultrafast has fewer levels). `cost`: CPU per
// picture against level 0's, measured at 1080p30 on busy screen content (bench/media_bench
// --table): the controller predicts from it whether the level above would fit.
struct X264Effort {
  const char* name;
  int subme;        // subpixel refinement; never 0 (x264 cannot leave subme 0 again)
  int meMethod;     // X264_ME_*
  bool interIntra;  // intra blocks tried in P-frames (as opened)
  bool transform8x8;
  bool deblock;
  double cost;
};
const std::vector<X264Effort>& x264EffortTable();

// The track's time base for a recording at `fps`: 1/90000, or a multiple of it when needed for
// every frame period to be a whole number of ticks.
int32_t videoTimeBase(int64_t fps);

// Everything the H.264 encoder is opened with. The screen writer derives it from its
// VideoOutputSettings; kestrava-segment fills it for its matte (the camera track's time base and
// frame rate, BT.709 colours, its own x264 preset and threads).
struct H264Settings {
  int width = 0;
  int height = 0;
  AVRational timeBase{1, 90000};  // of the frame times given to encode(): 1/N s
  AVRational frameRate{30, 1};    // what x264 plans its rate control for
  int64_t bitRate = 0;            // bits per second
  int keyFrameInterval = 0;       // frames
  bool allowFrameReordering = true;
  bool highProfile = false;
  X264Choice x264;
  // Written into the stream's video usability information (the encoder takes 4:2:0 pictures
  // with these colours as they are).
  AVColorRange colorRange = AVCOL_RANGE_MPEG;
  AVColorSpace colorSpace = AVCOL_SPC_SMPTE170M;
  AVColorPrimaries colorPrimaries = AVCOL_PRI_BT709;
  AVColorTransferCharacteristic colorTransfer = AVCOL_TRC_IEC61966_2_1;
};

// A picture converted for the encoder (I420 at the track's size). Its memory comes from a pool
// that grows to the most pictures in flight at once and then reuses them.
using PictureRef = std::shared_ptr<AVFrame>;

class VideoEncoder;

// Converts BGRA images into pooled I420 frames. Thread-safe; the frames may be released on any
// thread.
class PictureConverter {
 public:
  explicit PictureConverter(const VideoEncoder& encoder);
  ~PictureConverter();
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;

  // A picture of another size (a window that changed size) is scaled to the track's size. The
  // same image handed over again (the last picture repeated at the end) is not converted again.
  Result<PictureRef> convert(const ImageRef& image);

 private:
  Result<PictureRef> acquire();

  std::string path_;
  AVFrame* prototype_ = nullptr;  // size, format and colours of every picture
  AVBufferPool* pool_ = nullptr;  // FFmpeg's: buffers come back to it from any thread
  std::mutex mutex_;              // one conversion at a time: `scaled_` is shared
  std::vector<uint8_t> scaled_;   // BGRA at the encoded size, for pictures of another size
  std::weak_ptr<const ImageBuffer> lastImage_;  // guarded by mutex_, with ...
  std::weak_ptr<AVFrame> lastPicture_;          // ... what it became
};

class VideoEncoder {
 public:
  // A screen recording's encoder: the picture size must be even, from 2 to 16384.
  static Result<std::unique_ptr<VideoEncoder>> open(const VideoOutputSettings& settings,
                                                    const X264Choice& choice,
                                                    const std::string& path);
  // An encoder opened exactly as `settings` say (x264 itself judges the picture size).
  static Result<std::unique_ptr<VideoEncoder>> open(const H264Settings& settings,
                                                    const std::string& path);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // The track's description for the file (size, timescale, colours, parameter sets, bit rate).
  const Mp4TrackFormat& format() const { return format_; }
  // What the encoder was opened with (its size, time base and colours).
  const H264Settings& settings() const { return settings_; }
  const std::string& path() const { return path_; }
  // Encodes `picture` at `ticks` (track time base); packets go to `out`. The encoder keeps the
  // picture for encodeAgain.
  Status encode(const PictureRef& picture, int64_t ticks, Mp4Output& out);
  // Encodes the last picture again at `ticks`; false when there is none.
  bool hasPicture() const { return last_ != nullptr; }
  Status encodeAgain(int64_t ticks, Mp4Output& out);
  // Lets go of the picture kept for encodeAgain (x264 has its own copy), so that its memory can
  // serve the next picture.
  void releasePicture() { last_.reset(); }
  // Drains the encoder into `out`.
  Status finish(Mp4Output& out);
  // Pictures taken in whose packets have not come out yet: with frame threads, x264 holds the
  // last few (one fewer than its threads) until later pictures push them through.
  int64_t heldPictures() const { return static_cast<int64_t>(inFlight_.size()); }
  // The time of the packet that comes out next, when x264 holds any: it gives pictures back in
  // the order and with the times they went in (no frame reordering in a recording).
  std::optional<int64_t> nextPacketTicks() const {
    if (inFlight_.empty()) return std::nullopt;
    return inFlight_.front();
  }
  // How many pictures x264 holds back once it runs: known (0 or more) from its first packet on,
  // -1 before.
  int64_t delay() const { return delay_; }

  // Effort levels this encoder has (1 or more; see x264EffortTable), and the one it runs at.
  int effortLevels() const { return static_cast<int>(levels_.size()); }
  int effort() const { return effort_; }
  // Relative CPU per picture of each of this encoder's levels (level 0: 1).
  std::vector<double> effortCosts() const;
  // The pictures encoded from now on use `level` (clamped to the levels there are). The stream's
  // parameter sets do not change.
  Status setEffort(int level);

 private:
  struct Level {
    int subme;
    int meMethod;
    unsigned inter;
    unsigned intra;
    bool transform8x8;
    bool deblock;
    double cost;
  };
  VideoEncoder() = default;
  Status send(AVFrame* frame, Mp4Output& out);

  std::string path_;
  H264Settings settings_;
  Mp4TrackFormat format_;
  x264_t* x264_ = nullptr;
  Mp4Packet packet_;
  std::vector<uint8_t> sei_;  // x264's settings record, put before the first picture's slices
  std::vector<Level> levels_;
  int effort_ = 0;
  PictureRef last_;
  std::deque<int64_t> inFlight_;  // times of the pictures taken in whose packets are not out
  int64_t picturesIn_ = 0;
  int64_t packetsOut_ = 0;
  int64_t delay_ = -1;
};

}  // namespace norvane
