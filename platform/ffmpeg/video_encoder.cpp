/*
 * Turns BGRA images into H.264 packets with libx264 and hands them to an Mp4Output. chooseX264()
 * picks a preset and options; open() applies them, stores the parameter sets in the track's format
 * and prepares the effort levels that setEffort() switches between mid-stream. A PictureConverter,
 * built from an open encoder, produces I420 pictures of that encoder's size in pooled buffers.
 * encode() remembers such a picture and encodeAgain() repeats it at a new time; both go through
 * send(), which finish() also uses to drain x264, so finish() comes after the last picture and
 * before the output is closed. The converter works under its own mutex, while the encoder's
 * methods here take no lock.
 */
#include "platform/ffmpeg/video_encoder.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <sys/mman.h>
#include <unistd.h>
#include <x264.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <numeric>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "platform/ffmpeg/encoder_probe.h"
#include "platform/ffmpeg/ffmpeg_error.h"
#include "platform/mp4/mp4_output.h"

namespace norvane {

// Compares the summed pixel rate with 1080p30, 62,208,000 pixels a second. 2560x1440 at 30 is
// 110,592,000, or 1.78 times that: alone it gets superfast (up to 2.01), beside another encoder
// ultrafast (above 1.51). The extra hundredth in each limit lets sizes and rates just over a round
// multiple stay in the cheaper class.
X264Choice chooseX264(int64_t width, int64_t height, int64_t fps, double othersPixelRate) {
  constexpr double k1080p30 = 1920.0 * 1080.0 * 30.0;
  const double rate = static_cast<double>(width) * static_cast<double>(height) *
                      static_cast<double>(fps > 0 ? fps : 30);
  const double total = rate + std::max(0.0, othersPixelRate);
  X264Choice choice;
  choice.params = kRecordingX264Params;
  choice.threads = kRecordingX264Threads;
  if (othersPixelRate <= 0) {
    // Alone: pixel rates up to 1080p30 get veryfast, up to twice that superfast, above it
    // ultrafast; where even that cannot keep up, the writer drops and counts the rest.
    if (total <= k1080p30 * 1.01) {
      choice.preset = "veryfast";
    } else if (total <= k1080p30 * 2.01) {
      choice.preset = "superfast";
    } else {
      choice.preset = "ultrafast";
    }
  } else {
    // Beside another encoder (a camera beside the screen): the two share the cores with the
    // capture, the camera's decoding and its previews, and a camera sends a new picture every
    // frame, so a pair up to one and a half 1080p30 streams gets superfast and a larger one
    // ultrafast (bench/NOTES-encoder.md has the costs behind the thresholds).
    if (total <= k1080p30 * 1.01) {
      choice.preset = "veryfast";
    } else if (total <= k1080p30 * 1.51) {
      choice.preset = "superfast";
    } else {
      choice.preset = "ultrafast";
    }
  }
  // Appended last because open() applies options from left to right, so these win over an earlier
  // option of the same name. Ultrafast goes without them.
  if (choice.preset != "ultrafast") choice.params += std::string(":") + kRecordingX264Analysis;
  return choice;
}

// Nothing is tried at run time: the version is the build number of the x264 header compiled
// against.
EncoderProbe probeVideoEncoders() {
  EncoderProbe probe;
  probe.h264 = true;  // linked in
  probe.versions = "libx264 " + std::to_string(X264_BUILD);
  return probe;
}

// The least common multiple makes every frame of a constant rate a whole number of ticks. 30 fps
// divides 90000 and keeps it (3000 ticks a frame); 7 fps gives 630000 (90000 ticks a frame).
int32_t videoTimeBase(int64_t fps) {
  constexpr int64_t kBase = 90000;
  if (fps <= 0 || fps > 1'000'000) return kBase;
  int64_t lcm = std::lcm(kBase, fps);
  // Keeps the result inside int32_t. 999,983 fps shares no factor with 90000, so the multiple
  // would be about 90 billion and the plain 90000 is used, with frame times rounded to it.
  return lcm <= 2'000'000'000 ? static_cast<int32_t>(lcm) : kBase;
}

Result<std::unique_ptr<VideoEncoder>> VideoEncoder::open(const VideoOutputSettings& settings,
                                                         const X264Choice& choice,
                                                         const std::string& path) {
  // I420 stores chroma at half the width and height, so both sides must be even.
  if (settings.width < 2 || settings.height < 2 || settings.width % 2 || settings.height % 2 ||
      settings.width > 16384 || settings.height > 16384) {
    return Error(kFFmpegErrorDomain, AVERROR(EINVAL),
                 "Could not open the H.264 encoder for " + path + ": the picture size " +
                     std::to_string(settings.width) + "x" + std::to_string(settings.height) +
                     " is not an even size between 2 and 16384.");
  }
  // An unknown frame rate counts as 30, the same fallback as in chooseX264(), so the preset and
  // the encoder assume the same load.
  const int64_t fps = settings.expectedSourceFrameRate > 0 ? settings.expectedSourceFrameRate : 30;
  H264Settings h264;
  h264.width = static_cast<int>(settings.width);
  h264.height = static_cast<int>(settings.height);
  h264.timeBase = AVRational{1, videoTimeBase(fps)};
  h264.frameRate = AVRational{static_cast<int>(fps), 1};
  h264.bitRate = settings.averageBitsPerSecond;
  // Without a limit from the settings, a key frame comes at least every two seconds' worth of
  // frames: 60 at 30 fps.
  h264.keyFrameInterval =
      settings.maxKeyFrameInterval > 0 ? settings.maxKeyFrameInterval : static_cast<int>(2 * fps);
  h264.allowFrameReordering = settings.allowFrameReordering;
  h264.highProfile = settings.highProfile;
  h264.x264 = choice;
  // libyuv's ARGBToI420 gives BT.601 limited-range YUV; screens are sRGB (the defaults).
  return open(h264, path);
}

namespace {

// x264's messages go to FFmpeg's log, which keeps the last error for the error's description.
void logX264(void*, int level, const char* format, va_list args) {
  const int avLevel = level <= X264_LOG_ERROR ? AV_LOG_ERROR : AV_LOG_WARNING;
  av_vlog(nullptr, avLevel, format, args);
}

// `what` is a verb phrase such as "encode video", since " for " and the path follow it. x264
// returns no error codes of its own kind, so the code is always AVERROR_EXTERNAL and the detail
// has to come from the log.
Error x264Error(const std::string& what, const std::string& path) {
  return ffmpegError(AVERROR_EXTERNAL, what + " for " + path);
}

}  // namespace

// Rows are ceilings, not settings: open() lowers the opening configuration to them and never
// raises it. The 99 and X264_ME_TESA of the first row therefore limit nothing. A new row must keep
// each limit at or below the row before, or the levels stop getting cheaper in order.
const std::vector<X264Effort>& x264EffortTable() {
  // Each level keeps the savings of those above it.
  static const std::vector<X264Effort> table = {
      {"as opened", 99, X264_ME_TESA, true, true, true, 1.0},
      {"diamond search, subme 1", 1, X264_ME_DIA, true, true, true, 0.84},
      {"no intra blocks in P-frames", 1, X264_ME_DIA, false, true, true, 0.79},
      {"no 8x8 transform", 1, X264_ME_DIA, false, false, true, 0.78},
      {"no deblocking", 1, X264_ME_DIA, false, false, false, 0.77},
  };
  return table;
}

Result<std::unique_ptr<VideoEncoder>> VideoEncoder::open(const H264Settings& settings,
                                                         const std::string& path) {
  // The MP4 timescale is a single integer, taken from the denominator below, so a numerator other
  // than 1 could not be expressed.
  if (settings.timeBase.num != 1 || settings.timeBase.den < 1) {
    return Error(kFFmpegErrorDomain, AVERROR(EINVAL),
                 "Could not open the H.264 encoder for " + path +
                     ": the time base must be 1/N of a second.");
  }
  // From here the encoder object owns whatever is opened, so each early return below also closes
  // x264 through the destructor.
  std::unique_ptr<VideoEncoder> enc(new VideoEncoder());
  enc->path_ = path;
  enc->settings_ = settings;
  const X264Choice& choice = settings.x264;
  x264_param_t p;
  // The preset and tune fill the whole structure, so they must come before the individual fields,
  // which would otherwise be overwritten.
  if (x264_param_default_preset(&p, choice.preset.empty() ? nullptr : choice.preset.c_str(),
                                choice.tune.empty() ? nullptr : choice.tune.c_str()) < 0) {
    return Error(kFFmpegErrorDomain, AVERROR(EINVAL),
                 "Could not open the H.264 encoder for " + path + ": no x264 preset \"" +
                     choice.preset + "\" or tune \"" + choice.tune + "\".");
  }
  p.pf_log = logX264;
  p.i_log_level = X264_LOG_WARNING;
  p.i_csp = X264_CSP_I420;
  p.i_bitdepth = 8;
  p.i_width = settings.width;
  p.i_height = settings.height;
  // x264 counts in kilobits: 6,000,000 bit/s becomes 6000. With zero, the rate control stays as
  // the preset left it, unless an option in the params changes it.
  if (settings.bitRate > 0) {
    p.rc.i_bitrate = static_cast<int>(settings.bitRate / 1000);
    p.rc.i_rc_method = X264_RC_ABR;
  }
  p.i_fps_num = static_cast<uint32_t>(settings.frameRate.num);
  p.i_fps_den = static_cast<uint32_t>(settings.frameRate.den);
  p.i_timebase_num = static_cast<uint32_t>(settings.timeBase.num);
  p.i_timebase_den = static_cast<uint32_t>(settings.timeBase.den);
  if (settings.keyFrameInterval > 0) p.i_keyint_max = settings.keyFrameInterval;
  // Without B-frames packets leave in the order the pictures went in. When reordering is allowed,
  // the preset's number of B-frames stands.
  if (!settings.allowFrameReordering) p.i_bframe = 0;
  if (choice.threads > 0) p.i_threads = choice.threads;
  p.b_repeat_headers = 0;  // parameter sets in the MP4 sample description, once
  p.b_annexb = 0;          // NAL units after their 4-byte lengths, as MPEG-4 holds them
  p.vui.b_fullrange = settings.colorRange == AVCOL_RANGE_JPEG;
  p.vui.i_colorprim = settings.colorPrimaries;
  p.vui.i_transfer = settings.colorTransfer;
  p.vui.i_colmatrix = settings.colorSpace;
  p.vui.i_sar_width = 0;
  p.vui.i_sar_height = 1;
  std::string params = choice.params;
  // The fastest presets turn off every High-profile tool, and x264 then signals Constrained
  // Baseline; the 8x8 transform keeps the stream High profile at almost no cost.
  if (settings.highProfile) params = params.empty() ? "8x8dct=1" : "8x8dct=1:" + params;
  // Splits "name=value" pairs at colons. "a=2::b" sets a to 2, skips the empty piece and sets b to
  // "1", as a bare name is a switch turned on. Values cannot contain a colon themselves.
  for (size_t at = 0; at < params.size();) {
    size_t colon = params.find(':', at);
    if (colon == std::string::npos) colon = params.size();
    const std::string option = params.substr(at, colon - at);
    at = colon + 1;
    if (option.empty()) continue;
    const size_t equals = option.find('=');
    const std::string name = option.substr(0, equals);
    const std::string value = equals == std::string::npos ? "1" : option.substr(equals + 1);
    if (x264_param_parse(&p, name.c_str(), value.c_str()) != 0) {
      return Error(kFFmpegErrorDomain, AVERROR(EINVAL),
                   "Could not open the H.264 encoder for " + path + ": the x264 option \"" +
                       option + "\" is not understood.");
    }
  }
  // Comes after the options because it restricts whatever they chose to what the profile permits.
  if (settings.highProfile && x264_param_apply_profile(&p, "high") < 0) {
    return x264Error("apply the High profile to the H.264 encoder", path);
  }
  enc->x264_ = x264_encoder_open(&p);
  if (!enc->x264_) return x264Error("open the H.264 encoder (libx264)", path);

  // The track's description: size, timescale, colours, parameter sets and rate control.
  x264_encoder_parameters(enc->x264_, &p);
  // The parameters were read back from the open encoder, so the rates below and the opening effort
  // level reflect what x264 settled on, not what was asked for.
  Mp4TrackFormat& f = enc->format_;
  f.codec = Mp4TrackFormat::Codec::kH264;
  f.timescale = static_cast<uint32_t>(settings.timeBase.den);
  f.width = static_cast<uint16_t>(settings.width);
  f.height = static_cast<uint16_t>(settings.height);
  f.colour = Mp4TrackFormat::Colour{
      static_cast<uint16_t>(settings.colorPrimaries), static_cast<uint16_t>(settings.colorTransfer),
      static_cast<uint16_t>(settings.colorSpace), settings.colorRange == AVCOL_RANGE_JPEG};
  // x264 gives the buffer in kilobits and the rates in kilobits a second: a buffer of 8000 becomes
  // 1,000,000 bytes. Zeros stay zero when no limit is set.
  f.bufferSizeBytes = static_cast<uint32_t>(p.rc.i_vbv_buffer_size) * 1000 / 8;
  f.maxBitRate = static_cast<uint32_t>(p.rc.i_vbv_max_bitrate) * 1000;
  f.averageBitRate = static_cast<uint32_t>(p.rc.i_bitrate) * 1000;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int size = x264_encoder_headers(enc->x264_, &nals, &count);
  if (size < 0) return x264Error("write the H.264 parameter sets", path);
  for (int i = 0; i < count; ++i) {
    const x264_nal_t& nal = nals[i];
    if (nal.i_type == NAL_SEI) {
      // Kept with its length, as it goes before the first picture's slices.
      enc->sei_.assign(nal.p_payload, nal.p_payload + nal.i_payload);
      continue;
    }
    if (nal.i_payload < 4) continue;
    // With b_annexb off each payload starts with its 4-byte length. The track format takes the
    // bare unit, so the length is cut off here.
    std::vector<uint8_t> unit(nal.p_payload + 4, nal.p_payload + nal.i_payload);
    if (nal.i_type == NAL_SPS) f.sps = std::move(unit);
    if (nal.i_type == NAL_PPS) f.pps = std::move(unit);
  }
  // An SPS holds its NAL header byte followed by the profile, constraint and level bytes, so fewer
  // than four bytes cannot be one.
  if (f.sps.size() < 4 || f.pps.empty()) {
    return x264Error("write the H.264 parameter sets (none came)", path);
  }

  // The levels: the table's, each as far as the opening configuration allows, without repeats.
  Level opened{p.analyse.i_subpel_refine,
               p.analyse.i_me_method,
               p.analyse.inter,
               p.analyse.intra,
               p.analyse.b_transform_8x8 != 0,
               p.b_deblocking_filter != 0,
               1.0};
  for (const X264Effort& e : x264EffortTable()) {
    Level level = opened;
    // A subme of 0 is already below every row and stays 0; any other value is lowered to the row's
    // but not under 1.
    if (level.subme > 0) level.subme = std::min(level.subme, std::max(1, e.subme));
    // Works because x264 numbers its search methods from the cheapest, diamond, upwards.
    level.meMethod = std::min(level.meMethod, e.meMethod);
    // Only intra blocks inside P-frames are given up here; key frames keep theirs through the
    // separate intra mask.
    if (!e.interIntra) level.inter &= ~(X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8);
    level.transform8x8 = level.transform8x8 && e.transform8x8;
    // Intra 8x8 blocks need the 8x8 transform, so they go from both masks together with it.
    if (!level.transform8x8) {
      level.inter &= ~X264_ANALYSE_I8x8;
      level.intra &= ~X264_ANALYSE_I8x8;
    }
    level.deblock = level.deblock && e.deblock;
    level.cost = e.cost;
    // Drops a row that changes nothing. An encoder opened with diamond search, subme 1, no intra
    // blocks in P-frames and no deblocking, but with the 8x8 transform, keeps two levels: as
    // opened at 1.0 and without the transform at 0.78. The first row always enters, so level 0 is
    // the opening configuration.
    if (!enc->levels_.empty()) {
      const Level& last = enc->levels_.back();
      if (last.subme == level.subme && last.meMethod == level.meMethod &&
          last.inter == level.inter && last.intra == level.intra &&
          last.transform8x8 == level.transform8x8 && last.deblock == level.deblock) {
        continue;
      }
    }
    enc->levels_.push_back(level);
  }
  // Costs relative to the opening level, which the table's first row may not be.
  const double first = enc->levels_.front().cost;
  for (Level& level : enc->levels_) level.cost /= first;

  return enc;
}

// x264_ is still null when open() failed before creating the encoder.
VideoEncoder::~VideoEncoder() {
  last_.reset();
  if (x264_) x264_encoder_close(x264_);
}

// The index of a cost is the level number setEffort() takes.
std::vector<double> VideoEncoder::effortCosts() const {
  std::vector<double> costs;
  for (const Level& level : levels_) costs.push_back(level.cost);
  return costs;
}

// Out-of-range levels are clamped to the nearest one.
Status VideoEncoder::setEffort(int level) {
  level = std::clamp(level, 0, effortLevels() - 1);
  if (level == effort_) return Status::success();
  const Level& l = levels_[static_cast<size_t>(level)];
  x264_param_t p;
  // Starts from the current parameters so that the reconfiguration touches only the six effort
  // fields and leaves rate control and the rest as they are.
  x264_encoder_parameters(x264_, &p);
  p.analyse.i_subpel_refine = l.subme;
  p.analyse.i_me_method = l.meMethod;
  p.analyse.inter = l.inter;
  p.analyse.intra = l.intra;
  p.analyse.b_transform_8x8 = l.transform8x8;
  p.b_deblocking_filter = l.deblock;
  if (x264_encoder_reconfig(x264_, &p) < 0) {
    return x264Error("change the H.264 encoder's effort", path_);
  }
  // Set only after x264 accepted the change, so a failed call leaves the old level recorded and
  // can be repeated.
  effort_ = level;
  return Status::success();
}

// A null picture is ignored and leaves the remembered one in place for encodeAgain().
Status VideoEncoder::encode(const PictureRef& picture, int64_t ticks, Mp4Output& out) {
  if (!picture) return Status::success();
  last_ = picture;
  return encodeAgain(ticks, out);
}

// Does nothing until encode() has had a picture. The time is written into the remembered frame
// merely to carry it to send(), which reads it at once; a picture has no lasting time of its own,
// as convert() may return the same one again.
Status VideoEncoder::encodeAgain(int64_t ticks, Mp4Output& out) {
  if (!last_) return Status::success();
  last_->pts = ticks;
  return send(last_.get(), out);
}

namespace {

// I420 rows aligned for the SIMD code of libyuv and x264.
constexpr int kAlign = 64;

// A new pool buffer with its pages mapped in one call rather than a fault at a time as the first
// picture is written into it (several times cheaper, far more so under virtualisation).
AVBufferRef* allocatePopulated(size_t size) {
  AVBufferRef* buffer = av_buffer_alloc(size);
#ifdef MADV_POPULATE_WRITE
  if (buffer) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounds the start up and the end down so that only whole pages inside the buffer are touched.
    // With 4096-byte pages, data at 4160 and 20,000 bytes, this gives 8192 to 20480, three pages;
    // the partial ones at the ends fault in normally.
    const auto begin = (reinterpret_cast<uintptr_t>(buffer->data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<uintptr_t>(buffer->data) + buffer->size) / page * page;
    // The result is ignored because this only saves time: where the kernel refuses the advice,
    // pages are mapped on first write as usual.
    if (end > begin)
      (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  }
#endif
  return buffer;
}

}  // namespace

// A constructor cannot return an error, so a failed allocation leaves no pool and acquire()
// reports it. The pool is made only after the prototype exists, so having a pool implies having a
// prototype.
PictureConverter::PictureConverter(const VideoEncoder& encoder) : path_(encoder.path()) {
  const H264Settings& c = encoder.settings();
  AVFrame* p = prototype_ = av_frame_alloc();
  if (!p) return;
  p->format = AV_PIX_FMT_YUV420P;
  p->width = c.width;
  p->height = c.height;
  p->color_range = c.colorRange;
  p->colorspace = c.colorSpace;
  p->color_primaries = c.colorPrimaries;
  p->color_trc = c.colorTransfer;
  const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, c.width, c.height, kAlign);
  if (size > 0) pool_ = av_buffer_pool_init(static_cast<size_t>(size), allocatePopulated);
}

PictureConverter::~PictureConverter() {
  // Pictures still out keep their buffers; the pool goes when the last comes back.
  av_buffer_pool_uninit(&pool_);
  av_frame_free(&prototype_);
}

// Returns a frame over a pooled buffer whose pixels are whatever its last user left; the caller
// must fill all three planes.
Result<PictureRef> PictureConverter::acquire() {
  AVBufferRef* buffer = pool_ ? av_buffer_pool_get(pool_) : nullptr;
  if (!buffer) return ffmpegError(AVERROR(ENOMEM), "allocate a picture for " + path_);
  PictureRef picture(av_frame_alloc(), [](AVFrame* frame) { av_frame_free(&frame); });
  if (!picture) {
    // The frame does not own the buffer yet, so it must be given back by hand. Once it is in
    // buf[0], the frame's deleter does this on every later return.
    av_buffer_unref(&buffer);
    return ffmpegError(AVERROR(ENOMEM), "allocate a picture for " + path_);
  }
  picture->buf[0] = buffer;
  int rc = av_frame_copy_props(picture.get(), prototype_);
  // av_frame_copy_props() brings the colour description but not the format or size.
  picture->format = prototype_->format;
  picture->width = prototype_->width;
  picture->height = prototype_->height;
  if (rc >= 0) {
    // Must use the same alignment as the size computed in the constructor, or the planes would not
    // fit the buffer as laid out.
    rc = av_image_fill_arrays(picture->data, picture->linesize, buffer->data,
                              static_cast<AVPixelFormat>(prototype_->format), prototype_->width,
                              prototype_->height, kAlign);
  }
  if (rc < 0) return ffmpegError(rc, "allocate a picture for " + path_);
  return picture;
}

Result<PictureRef> PictureConverter::convert(const ImageRef& image) {
  if (!image || !image->data || image->width < 1 || image->height < 1) {
    return Error(kFFmpegErrorDomain, AVERROR(EINVAL), "An empty picture came for " + path_ + ".");
  }
  // Held through the whole conversion: it guards the scaling buffer as well as the remembered
  // pair, and two callers with the same image convert it only once.
  std::lock_guard lock(mutex_);
  // An image is never written while anyone holds it, so what it became still stands.
  if (lastImage_.lock() == image) {
    // Both references are weak, so remembering keeps neither image nor picture alive. If the
    // picture has already been released, the image is converted again. A new image at a freed
    // one's address is not mistaken for it, since the expired reference locks to null.
    if (PictureRef again = lastPicture_.lock()) return again;
  }
  auto acquired = acquire();
  if (!acquired.ok()) return acquired.error();
  PictureRef picture = std::move(acquired.value());
  const uint8_t* src = image->data;
  int srcStride = image->strideBytes;
  const int w = picture->width;
  const int h = picture->height;
  // Stretches the image to the encoder's size without keeping its proportions. The buffer is kept
  // between calls to avoid allocating for each image.
  if (image->width != w || image->height != h) {
    scaled_.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    libyuv::ARGBScale(image->data, image->strideBytes, image->width, image->height, scaled_.data(),
                      w * 4, w, h, libyuv::kFilterBilinear);
    src = scaled_.data();
    srcStride = w * 4;
  }
  // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
  libyuv::ARGBToI420(src, srcStride, picture->data[0], picture->linesize[0], picture->data[1],
                     picture->linesize[1], picture->data[2], picture->linesize[2], w, h);
  // Remembered only once the pixels are complete, so a failed acquire() never leaves a half-made
  // pair.
  lastImage_ = image;
  lastPicture_ = picture;
  return picture;
}

// Each pass sends no picture, which makes x264 work off the ones it holds back for lookahead,
// threads or reordering. It stops at the first error.
Status VideoEncoder::finish(Mp4Output& out) {
  while (x264_encoder_delayed_frames(x264_) > 0) {
    Status status = send(nullptr, out);
    if (!status.ok()) return status;
  }
  return Status::success();
}

// Feeds one picture, or none to drain, and writes the packet x264 returns, if there is one. That
// packet may belong to an earlier picture.
Status VideoEncoder::send(AVFrame* frame, Mp4Output& out) {
  x264_picture_t in;
  x264_picture_t done;
  x264_picture_init(&in);
  x264_picture_init(&done);
  if (frame) {
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
      // The planes are only pointed to; x264 copies them into its own frame during the call, so
      // the picture need not outlive it.
      in.img.plane[i] = frame->data[i];
      in.img.i_stride[i] = frame->linesize[i];
    }
    in.i_pts = frame->pts;
    in.i_type = X264_TYPE_AUTO;
  }
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int size = x264_encoder_encode(x264_, &nals, &count, frame ? &in : nullptr, &done);
  if (size < 0) return x264Error("encode video", path_);
  // Counted only after x264 accepted the picture, so an error leaves the counters unchanged.
  if (frame) {
    ++picturesIn_;
    inFlight_.push_back(frame->pts);
  }
  // Not an error: x264 is still holding pictures back and has nothing to give yet.
  if (size == 0 || count == 0) return Status::success();
  // The number of pictures that went in before the one that brought the first packet: if that was
  // the third, the delay is 2.
  if (packetsOut_++ == 0) delay_ = picturesIn_ - 1;
  // One entry leaves for each packet, so the queue's length is the number of pictures still inside
  // x264.
  if (!inFlight_.empty()) inFlight_.pop_front();
  // The payloads of one picture's NAL units follow each other in memory.
  packet_.data.clear();
  // The SEI unit kept by open() goes out once, in front of the first packet, still with its length
  // as packets need it. Emptying it afterwards marks it as sent.
  if (!sei_.empty()) {
    packet_.data = sei_;
    sei_.clear();
    sei_.shrink_to_fit();
  }
  packet_.data.insert(packet_.data.end(), nals[0].p_payload, nals[0].p_payload + size);
  // The time comes from x264's output picture, not from `frame`, which can be a later picture or
  // null while draining.
  packet_.pts = done.i_pts;
  packet_.keyframe = done.b_keyframe != 0;
  return out.write(packet_);
}

}  // namespace norvane
