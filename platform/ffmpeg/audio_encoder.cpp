/*
 * Turns captured linear PCM into AAC packets for an MP4 track. append() asks the timeline where a
 * buffer belongs, then sends any silence and the converted samples through one FIFO, from which
 * whole frames are encoded and written to the Mp4Output. About a fifth of a second stays in the
 * FIFO, so that finish() can still cut the track at its end before it flushes the encoder. Times
 * are counted in samples from the origin, and until setOrigin() has given a valid one, append()
 * takes nothing.
 */
#include "platform/ffmpeg/audio_encoder.h"

#include <algorithm>
#include <cmath>

#include "platform/ffmpeg/ffmpeg_media_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/ffmpeg/ffmpeg_error.h"
#include "platform/mp4/mp4_output.h"

namespace norvane {
namespace {

// The sample format of linear PCM described by `f`, or AV_SAMPLE_FMT_NONE.
AVSampleFormat sampleFormatOf(const AudioFormat& f) {
  if (f.formatID != kAudioFormatLinearPCM) return AV_SAMPLE_FMT_NONE;
  bool planar = f.isNonInterleaved();
  if (f.formatFlags & kAudioFormatFlagIsFloat) {
    if (f.bitsPerChannel == 32) return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    if (f.bitsPerChannel == 64) return planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
    return AV_SAMPLE_FMT_NONE;
  }
  if (f.formatFlags & kAudioFormatFlagIsSignedInteger) {
    if (f.bitsPerChannel == 16) return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    if (f.bitsPerChannel == 32) return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    return AV_SAMPLE_FMT_NONE;
  }
  // With neither the float nor the signed flag the samples are unsigned, and only 8 bits are
  // accepted.
  if (f.bitsPerChannel == 8) return planar ? AV_SAMPLE_FMT_U8P : AV_SAMPLE_FMT_U8;
  return AV_SAMPLE_FMT_NONE;
}

// The tag counts only when it agrees with the channel count; otherwise FFmpeg's default layout for
// that count is used. A stereo tag with 6 channels gives the default 6-channel layout.
AVChannelLayout layoutFor(uint32_t tag, int channels) {
  AVChannelLayout layout{};
  if (tag == kChannelLayoutTagMono && channels == 1) {
    layout = AV_CHANNEL_LAYOUT_MONO;
  } else if (tag == kChannelLayoutTagStereo && channels == 2) {
    layout = AV_CHANNEL_LAYOUT_STEREO;
  } else {
    av_channel_layout_default(&layout, channels);
  }
  return layout;
}

}  // namespace

Result<std::unique_ptr<AudioEncoder>> AudioEncoder::open(const AudioOutputSettings& settings,
                                                         const AudioFormat& source,
                                                         std::chrono::milliseconds tolerance,
                                                         const std::string& path) {
  auto fail = [&](const std::string& why) {
    return Error(kFFmpegErrorDomain, AVERROR(EINVAL),
                 "Could not open the AAC encoder for " + path + ": " + why + ".");
  };
  if (settings.formatID != kAudioFormatMPEG4AAC) return fail("only AAC output is supported");
  double rate = settings.sampleRate;
  // The negated range test also refuses NaN. The rate must be whole because it becomes the integer
  // time base and track timescale: 44,100.5 is refused.
  if (!(rate >= 1000 && rate <= 384000) || rate != std::floor(rate)) {
    return fail("unsupported sample rate " + std::to_string(rate));
  }
  if (settings.channels < 1 || settings.channels > 8) {
    return fail("unsupported channel count " + std::to_string(settings.channels));
  }
  AVSampleFormat inFormat = sampleFormatOf(source);
  int inChannels = static_cast<int>(source.channelsPerFrame);
  // The source must already run at the output rate: the converter changes only sample format and
  // channel layout, and pushConverted() relies on getting as many samples out as it puts in.
  if (inFormat == AV_SAMPLE_FMT_NONE || inChannels < 1 || inChannels > 64 ||
      source.sampleRate != rate) {
    return fail("unsupported source audio (" + std::to_string(source.bitsPerChannel) +
                "-bit, flags " + std::to_string(source.formatFlags) + ", " +
                std::to_string(static_cast<int64_t>(source.sampleRate)) + " Hz)");
  }

  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return ffmpegError(AVERROR_ENCODER_NOT_FOUND, "find the AAC encoder for " + path);
  int32_t r = static_cast<int32_t>(rate);
  // The timeline gets zeros for now, since the priming is known only once the codec is open. From
  // here on, an early return frees whatever was set up through the destructor.
  std::unique_ptr<AudioEncoder> enc(new AudioEncoder(0, 0));
  enc->path_ = path;
  enc->source_ = source;
  enc->rate_ = r;
  AVCodecContext* c = enc->codec_ = avcodec_alloc_context3(codec);
  if (!c) return ffmpegError(AVERROR(ENOMEM), "set up the AAC encoder for " + path);
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = r;
  // One tick per sample, so a frame's pts is simply a count of samples.
  c->time_base = AVRational{1, r};
  c->bit_rate = settings.bitRate;
  c->ch_layout = layoutFor(settings.channelLayoutTag, settings.channels);
  // Makes the encoder put its configuration in extradata, which is copied into the track format
  // below. It has to be set before avcodec_open2().
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) return ffmpegError(rc, "open the AAC encoder for " + path);

  AVChannelLayout inLayout{};
  av_channel_layout_default(&inLayout, inChannels);
  rc = swr_alloc_set_opts2(&enc->convert_, &c->ch_layout, AV_SAMPLE_FMT_FLTP, r, &inLayout,
                           inFormat, r, 0, nullptr);
  // Released before the result is checked, so that the error path frees it too.
  av_channel_layout_uninit(&inLayout);
  if (rc >= 0) rc = swr_init(enc->convert_);
  if (rc < 0) return ffmpegError(rc, "set up the audio conversion for " + path);

  int channels = c->ch_layout.nb_channels;
  // Only a starting size: av_audio_fifo_write() grows the FIFO when the held-back samples need
  // more room.
  enc->fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, 2 * c->frame_size);
  enc->frame_ = av_frame_alloc();
  enc->packet_ = av_packet_alloc();
  if (!enc->fifo_ || !enc->frame_ || !enc->packet_) {
    return ffmpegError(AVERROR(ENOMEM), "set up the AAC encoder for " + path);
  }
  enc->frame_->format = AV_SAMPLE_FMT_FLTP;
  enc->frame_->sample_rate = r;
  enc->frame_->nb_samples = c->frame_size;
  av_channel_layout_copy(&enc->frame_->ch_layout, &c->ch_layout);
  rc = av_frame_get_buffer(enc->frame_, 0);
  if (rc < 0) return ffmpegError(rc, "set up the AAC encoder for " + path);

  Mp4TrackFormat& f = enc->format_;
  f.codec = Mp4TrackFormat::Codec::kAAC;
  f.timescale = static_cast<uint32_t>(r);
  f.sampleRate = static_cast<uint32_t>(r);
  f.channels = static_cast<uint16_t>(channels);
  f.audioSpecificConfig.assign(c->extradata, c->extradata + c->extradata_size);
  f.averageBitRate = static_cast<uint32_t>(std::max<int64_t>(c->bit_rate, 0));
  f.maxBitRate = static_cast<uint32_t>(std::max<int64_t>(c->rc_max_rate, 0));
  // FFmpeg gives this size in bits, the track format takes bytes.
  f.bufferSizeBytes = static_cast<uint32_t>(std::max(c->rc_buffer_size, 0) / 8);

  enc->priming_ = c->initial_padding;
  // A fifth of a second: 9,600 samples at 48,000 Hz.
  enc->holdBack_ = r / 5;
  // Replaces the provisional timeline now that the priming is known. A tolerance of 20 ms at
  // 48,000 Hz is 960 samples.
  enc->timeline_ = AudioTimeline(static_cast<int64_t>(r) * tolerance.count() / 1000, enc->priming_);
  // One frame of zeros for one channel; pushSilence() uses it for all of them.
  enc->silence_.assign(static_cast<size_t>(c->frame_size), 0.0f);
  enc->converted_.resize(static_cast<size_t>(channels));
  return enc;
}

AudioEncoderOpener aacEncoderOpener() {
  return &AudioEncoder::openTrack;
}

// Passes on open()'s error or moves its encoder into a pointer to the base type.
Result<std::unique_ptr<AudioTrackEncoder>> AudioEncoder::openTrack(
    const AudioOutputSettings& settings, const AudioFormat& source,
    std::chrono::milliseconds tolerance, const std::string& path) {
  auto opened = open(settings, source, tolerance, path);
  if (!opened.ok()) return opened.error();
  return std::unique_ptr<AudioTrackEncoder>(std::move(opened.value()));
}

// Also runs for an encoder that open() gave up on halfway, when the later members are still null.
AudioEncoder::~AudioEncoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  if (fifo_) av_audio_fifo_free(fifo_);
  swr_free(&convert_);
  avcodec_free_context(&codec_);
}

// Samples from the origin to the time, negative for a time before it. At 48,000 Hz, 1.5 s after
// the origin is 72,000.
int64_t AudioEncoder::samplesAt(MediaTime time) const {
  return (time - origin_).convertScale(rate_).value();
}

Status AudioEncoder::append(const SampleBuffer& buffer, Mp4Output& out) {
  const AudioData* data = buffer.audio.get();
  // Unusable buffers are skipped with success rather than failing the track, and the timeline does
  // not move. The next good buffer then finds a gap, which is filled with silence. The format must
  // equal the one given to open(), because the converter was set up for it.
  if (!origin_.isValid() || !buffer.pts.isValid() || !data || data->frames < 1 ||
      !(data->format == source_)) {
    return Status::success();
  }
  // A buffer whose planes do not hold its frames is not read.
  bool planar = source_.isNonInterleaved();
  // Planar audio has one plane per channel, interleaved audio a single plane with all channels.
  // For 32-bit float stereo that is two planes of 4 bytes per frame, or one plane of 8.
  size_t planes = planar ? source_.channelsPerFrame : 1;
  size_t bytesPerFrame = planar ? source_.bitsPerChannel / 8 : source_.bytesPerFrame;
  if (bytesPerFrame == 0 || data->planes.size() < planes) return Status::success();
  for (size_t p = 0; p < planes; ++p) {
    if (data->planes[p].size() < static_cast<size_t>(data->frames) * bytesPerFrame) {
      return Status::success();
    }
  }

  AudioTimeline::Placement place = timeline_.place(samplesAt(buffer.pts), data->frames);
  // Silence goes in first because the FIFO's order is the track's order. A buffer with nothing
  // left to take ends here.
  Status status = pushSilence(place.silenceBefore, out);
  if (!status.ok() || place.take == 0) return status;
  std::vector<const uint8_t*> in(planes);
  for (size_t p = 0; p < planes; ++p) {
    // Steps over the frames that overlap audio already placed: a skip of 100 frames at 8 bytes
    // each starts 800 bytes in.
    in[p] = data->planes[p].data() + static_cast<size_t>(place.skip) * bytesPerFrame;
  }
  return pushConverted(in.data(), place.take, out);
}

Status AudioEncoder::pushConverted(const uint8_t* const* planes, int64_t frames, Mp4Output& out) {
  // Converting at the same rate keeps no samples back, so every call converts all its input.
  constexpr int64_t kChunk = 1 << 14;
  // Works in chunks to bound the conversion buffers and the FIFO, since each chunk is followed by
  // encoding. A buffer of 20,000 frames goes through as 16,384 and then 3,616.
  for (int64_t done = 0; done < frames;) {
    int n = static_cast<int>(std::min(kChunk, frames - done));
    std::vector<uint8_t*> outPlanes(converted_.size());
    for (size_t c = 0; c < converted_.size(); ++c) {
      converted_[c].resize(static_cast<size_t>(n));
      outPlanes[c] = reinterpret_cast<uint8_t*>(converted_[c].data());
    }
    std::vector<const uint8_t*> in;
    bool planar = source_.isNonInterleaved();
    size_t bytes = planar ? source_.bitsPerChannel / 8 : source_.bytesPerFrame;
    size_t count = planar ? source_.channelsPerFrame : 1;
    for (size_t p = 0; p < count; ++p) in.push_back(planes[p] + static_cast<size_t>(done) * bytes);
    int got = swr_convert(convert_, outPlanes.data(), n, in.data(), n);
    if (got < 0) return ffmpegError(got, "convert audio for " + path_);
    int rc = av_audio_fifo_write(fifo_, reinterpret_cast<void**>(outPlanes.data()), got);
    if (rc < 0) return ffmpegError(rc, "queue audio for " + path_);
    done += n;
    Status status = encodeWaiting(holdBack_, out);
    if (!status.ok()) return status;
  }
  return Status::success();
}

Status AudioEncoder::pushSilence(int64_t samples, Mp4Output& out) {
  // Every channel points at the same zeros, which the FIFO only reads.
  std::vector<void*> planes(converted_.size(), silence_.data());
  while (samples > 0) {
    // At most one frame's worth at a time: with frames of 1,024, a gap of 2,500 samples is queued
    // as 1,024, 1,024 and 452. Zero or a negative count queues nothing.
    int n = static_cast<int>(std::min<int64_t>(samples, static_cast<int64_t>(silence_.size())));
    int rc = av_audio_fifo_write(fifo_, planes.data(), n);
    if (rc < 0) return ffmpegError(rc, "queue audio for " + path_);
    samples -= n;
    Status status = encodeWaiting(holdBack_, out);
    if (!status.ok()) return status;
  }
  return Status::success();
}

Status AudioEncoder::encodeWaiting(int64_t keep, Mp4Output& out) {
  // With frames of 1,024 and 9,600 to keep, encoding starts at 10,624 waiting samples and stops
  // with 9,600 to 10,623 left.
  while (av_audio_fifo_size(fifo_) >= codec_->frame_size + keep) {
    Status status = encodeFrame(codec_->frame_size, out);
    if (!status.ok()) return status;
  }
  return Status::success();
}

Status AudioEncoder::encodeFrame(int samples, Mp4Output& out) {
  // The encoder may still hold a reference to the last frame's data. This gives the frame a buffer
  // of its own in that case, so it has to come before the read that overwrites the samples.
  int rc = av_frame_make_writable(frame_);
  if (rc < 0) return ffmpegError(rc, "encode audio for " + path_);
  frame_->nb_samples = samples;
  rc = av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame_->data), samples);
  if (rc < 0) return ffmpegError(rc, "encode audio for " + path_);
  // Counts the samples fed so far: 0 for the first frame, 1,024 for the second when frames are
  // that long.
  frame_->pts = fed_;
  fed_ += samples;
  return send(frame_, out);
}

Status AudioEncoder::send(AVFrame* frame, Mp4Output& out) {
  // A null frame tells the encoder to give up what it still holds. AVERROR_EOF means that it was
  // already flushed, which is no error here.
  int rc = avcodec_send_frame(codec_, frame);
  if (rc < 0 && rc != AVERROR_EOF) return ffmpegError(rc, "encode audio for " + path_);
  for (;;) {
    rc = avcodec_receive_packet(codec_, packet_);
    // One frame can yield no packet or several, so packets are read until the encoder wants more
    // input or, after a flush, has ended.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return Status::success();
    if (rc < 0) return ffmpegError(rc, "encode audio for " + path_);
    // The encoder stamps its first packet at minus the priming; on the time line the priming
    // fills the first samples, so every packet moves up by that much.
    out_.data.assign(packet_->data, packet_->data + packet_->size);
    // With a priming of 1,024, the first packet moves from -1,024 to 0.
    out_.pts = packet_->pts + priming_;
    out_.keyframe = true;
    // The bytes are already copied, and releasing the packet before the write leaves nothing
    // behind when the write fails.
    av_packet_unref(packet_);
    Status status = out.write(out_);
    if (!status.ok()) return status;
  }
}

// Brings the track to its end by padding with silence or dropping queued samples, then flushes the
// encoder. An end before the origin counts as 0.
Status AudioEncoder::finish(MediaTime end, Mp4Output& out) {
  int64_t endSamples = std::max<int64_t>(samplesAt(end), 0);
  // Without a valid origin or end there is nothing to measure against, so the track ends where its
  // audio does.
  if (!origin_.isValid() || !end.isValid()) endSamples = timeline_.position();
  int64_t remaining = timeline_.remainingTo(endSamples);
  Status status;
  if (remaining > 0) {
    // Padding passes through encodeWaiting() as well and leaves samples in the FIFO, so the
    // waiting count is read only afterwards.
    status = pushSilence(remaining, out);
    timeline_.advance(remaining);
  }
  // The end is given in samples from the origin, the units of the track's timescale.
  out.setEnd(endSamples);
  // Whatever still waits is encoded, except samples past the end.
  int64_t waiting = av_audio_fifo_size(fifo_);
  // A negative remainder is the number of samples past the end. With 9,700 waiting and a remainder
  // of -300, 9,400 are encoded. Samples already encoded can't be taken back, so the count stops at
  // zero; the held-back samples are there to absorb the cut.
  if (remaining < 0) waiting = std::max<int64_t>(0, waiting + remaining);
  while (status.ok() && waiting > 0) {
    // With frames of 1,024, those 9,400 samples make nine full frames and a last one of 184.
    int n = static_cast<int>(std::min<int64_t>(waiting, codec_->frame_size));
    status = encodeFrame(n, out);
    waiting -= n;
    if (n < codec_->frame_size) break;  // a short frame is the encoder's last
  }
  // Discards the samples past the end that were left in the queue.
  av_audio_fifo_reset(fifo_);
  // Draws out the packets the encoder still delays; skipped after an error, so that the first
  // failure is the one returned.
  if (status.ok()) status = send(nullptr, out);
  return status;
}

}  // namespace norvane
