/*
 * Opens a media file, settles on one video stream and hands out its decoded frames with start and
 * end times in that stream's time base. open() reads the headers, probes the streams and fills in
 * the facts; start() sets up the decoder on the same format context; next() then pulls one frame
 * per call through the StreamDecoder that start() made. start() must therefore have returned 0
 * before the first next().
 */
#include "platform/ffmpeg/video_file_reader.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace norvane {
namespace {

// The frame's duration in its time base, as the decoder copied it from the packet; 0 when unknown.
int64_t durationOf(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
  return frame->duration;
#else
  return frame->pkt_duration;
#endif
}

}  // namespace

VideoFileReader::Opened VideoFileReader::open(const std::string& path) {
  using Failure = OpenFailure;
  // Checked before FFmpeg touches the path, because opening a FIFO can block until something
  // writes to it.
  if (namesNonRegularFile(path)) return {nullptr, Failure::kNotAFile, 0};
  std::unique_ptr<VideoFileReader> reader(new VideoFileReader());
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // The explicit prefix keeps a file name with a colon in it, such as "http:a.mp4", from being
  // parsed as a protocol.
  const std::string url = "file:" + path;
  AVFormatContext* format = nullptr;
  int err = avformat_open_input(&format, url.c_str(), nullptr, &options);
  // avformat_open_input leaves the options it did not consume in the dictionary, so it is freed on
  // success and failure alike.
  av_dict_free(&options);
  if (err < 0) return {nullptr, Failure::kOpenFailed, err};
  // From here the reader owns the context and each early return closes it; `format` is only a
  // borrowed pointer.
  reader->format_.reset(format);
  if (isStillImageFormat(format)) return {nullptr, Failure::kStillImage, 0};
  err = avformat_find_stream_info(format, nullptr);
  if (err < 0) return {nullptr, Failure::kTracksUnreadable, err};

  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* st = format->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      reader->stream_ = static_cast<int>(i);
      break;
    }
  }
  if (reader->stream_ < 0) return {nullptr, Failure::kNoVideoTrack, 0};

  const AVStream* st = format->streams[reader->stream_];
  VideoTrackFacts& facts = reader->facts_;
  facts.width = st->codecpar->width;
  facts.height = st->codecpar->height;
  facts.timeBaseNum = st->time_base.num;
  facts.timeBaseDen = st->time_base.den;
  // An unknown rate comes as 0/0; keeping the default then also keeps a zero out of the division
  // below.
  if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
    facts.frameRateNum = st->avg_frame_rate.num;
    facts.frameRateDen = st->avg_frame_rate.den;
  }
  // At 30/1 and a time base of 1/90000 this is 3000 ticks. With a coarse base of 1/10 it would
  // round to 0, so it is raised to 1.
  reader->framePeriod_ =
      std::max<int64_t>(1, av_rescale_q_rnd(1, AVRational{facts.frameRateDen, facts.frameRateNum},
                                            st->time_base, AV_ROUND_NEAR_INF));
  size_t size = 0;
  const uint8_t* side = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (side && size >= 9 * sizeof(int32_t)) {
    int32_t m[9];
    std::memcpy(m, side, sizeof m);
    // 16.16 fixed point, laid out as [a b u; c d v; tx ty w].
    constexpr double kOne = 65536.0;
    // Elements 2, 5 and 8 are the projective column, which an affine transform does not need.
    facts.displayMatrix = std::array<double, 6>{m[0] / kOne, m[1] / kOne, m[3] / kOne,
                                                m[4] / kOne, m[6] / kOne, m[7] / kOne};
  }
  // The container's duration counts microseconds, so durationNum stays 1: 2.5 s is 2500000 over
  // 1000000.
  if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
    facts.durationValue = format->duration;
    facts.durationDen = AV_TIME_BASE;
  } else if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    facts.durationValue = st->duration;
    facts.durationNum = st->time_base.num;
    facts.durationDen = st->time_base.den;
  }
  return {std::move(reader), Failure::kNone, 0};
}

VideoFileReader::~VideoFileReader() = default;

int VideoFileReader::start(int threads) {
  const AVStream* st = format_->streams[stream_];
  const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
  if (!decoder) return AVERROR_DECODER_NOT_FOUND;
  codec_.reset(avcodec_alloc_context3(decoder));
  if (!codec_) return AVERROR(ENOMEM);
  int err = avcodec_parameters_to_context(codec_.get(), st->codecpar);
  if (err < 0) return err;
  // The codec parameters carry no time base, so the decoder is told here what its packets' times
  // mean.
  codec_->pkt_timebase = st->time_base;
  codec_->thread_count = threads;
  codec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  err = avcodec_open2(codec_.get(), decoder, nullptr);
  if (err < 0) return err;
  // Takes raw pointers to both contexts; frames_ is declared after their owners and so is
  // destroyed before them.
  frames_ = std::make_unique<StreamDecoder>(format_.get(), stream_, codec_.get());
  return 0;
}

VideoFrameOutcome VideoFileReader::next() {
  VideoFrameOutcome result;
  AVFramePtr frame(av_frame_alloc());
  if (!frame) {
    result.outcome = {DecodeOutcome::Kind::kDecodeFailed, AVERROR(ENOMEM)};
    return result;
  }
  result.outcome = frames_->next(frame.get());
  if (result.outcome.kind != DecodeOutcome::Kind::kFrame) return result;
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
    result.pts = frame->best_effort_timestamp;
    // With pts 9000, no known duration and a period of 3000, the end is 12000.
    const int64_t duration = durationOf(frame.get());
    int64_t end = 0;
    // A damaged file's times may sit at the end of the range: its frame then ends where it
    // starts.
    if (__builtin_add_overflow(frame->best_effort_timestamp, duration > 0 ? duration : framePeriod_,
                               &end)) {
      end = frame->best_effort_timestamp;
    }
    result.end = end;
  }
  result.frame = std::move(frame);
  return result;
}

}  // namespace norvane
