/*
 * Sends captured audio buffers to one AAC track in an M4A file. The first buffer's channel count
 * picks one of two routes for the sink's whole life: converter_ and monoDesc_ are both set when
 * channels are mixed down, and both stay empty when buffers go through untouched. append follows
 * the route that monoDesc_ marks and keeps the counts; finish hands the writer and its input to
 * finishWriter. A sink leaves create only with its writer started and its input present, so the
 * later methods use both without checking.
 */
#include "capture/media/audio_sink.h"

#include <algorithm>
#include <vector>

#include "capture/capture_error.h"
#include "capture/media/writer_finish.h"
#include "platform/core/log.h"

namespace norvane {
namespace {

// A path without a slash comes back whole; "/rec/b.m4a" gives "b.m4a".
std::string lastComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error unsupportedFormat(const AudioFormat& source, const std::string& path) {
  return Error(kCaptureAudioErrorDomain, kAudioFormatUnsupported,
               "Unsupported " + std::to_string(source.channelsPerFrame) +
                   "-channel audio format for " + lastComponent(path) + " (" +
                   std::to_string(source.bitsPerChannel) + "-bit, flags " +
                   std::to_string(source.formatFlags) + ").");
}

}  // namespace

int64_t AudioSink::bitRate(double sampleRate, int64_t channels) {
  // 22050 Hz mono gives 44100, under the channel cap; 44100 Hz stereo gives 88200 per channel and
  // 176400 in all.
  double perChannel = 2 * sampleRate < 96000 ? 2 * sampleRate : 96000;
  double total = std::min(perChannel * static_cast<double>(channels), 192000.0);
  return total > 0 ? static_cast<int64_t>(total) : 0;
}

Result<std::shared_ptr<AudioSink>> AudioSink::create(MediaWriterFactory& factory,
                                                     const std::string& path, MediaTime origin,
                                                     const SampleBuffer& sample) {
  // The constructor is private, out of reach of make_shared; shared ownership is still required,
  // because finish calls shared_from_this.
  std::shared_ptr<AudioSink> sink(new AudioSink());
  sink->path_ = path;
  // A buffer without audio cannot say what the file should hold.
  if (!sample.audio) return unsupportedFormat(AudioFormat{}, path);
  sink->source_ = sample.audio->format;
  const AudioFormat& source = sink->source_;

  auto writer = factory.createWriter(path, FileType::kAppleM4A);
  if (!writer.ok()) return writer.error();
  sink->writer_ = std::move(writer.value());

  int channels;
  uint32_t layoutTag;
  // Zero channels match neither range and end in the error branch below.
  if (source.channelsPerFrame >= 1 && source.channelsPerFrame <= 2) {
    channels = static_cast<int>(source.channelsPerFrame);
    layoutTag = channels == 1 ? kChannelLayoutTagMono : kChannelLayoutTagStereo;
  } else if (source.channelsPerFrame >= 3) {
    sink->converter_ = PcmConverter::make(source);
    if (!sink->converter_) return unsupportedFormat(source, path);
    // Set only once converter_ exists, because append dereferences converter_ whenever monoDesc_
    // is present.
    sink->monoDesc_ = AudioFormat::float32Interleaved(source.sampleRate, 1);
    channels = 1;
    layoutTag = kChannelLayoutTagMono;
  } else {
    return unsupportedFormat(source, path);
  }

  AudioOutputSettings settings;
  settings.formatID = kAudioFormatMPEG4AAC;
  settings.sampleRate = source.sampleRate;  // no resampling
  settings.channels = channels;
  settings.channelLayoutTag = layoutTag;
  // Counts the channels written, not those captured: six channels at 48000 Hz get the mono rate of
  // 96000.
  settings.bitRate = bitRate(source.sampleRate, channels);
  NORVANE_LOG(kInfo, "writer") << path << ": AAC " << settings.sampleRate << " Hz, " << channels
                               << (channels == 1 ? " channel" : " channels") << " from "
                               << source.channelsPerFrame << ", " << settings.bitRate << " bit/s";
  // The input is told the format append will really deliver, which is mono float when mixing down.
  sink->input_ = sink->writer_->addAudioInput(settings, sink->monoDesc_.value_or(source));
  if (sink->input_) sink->input_->setExpectsMediaDataInRealTime(true);
  if (!sink->input_ || !sink->writer_->startWriting()) {
    std::shared_ptr<const Error> underlying;
    // The error is copied because the writer goes away with the sink when this function returns.
    if (auto error = sink->writer_->error()) underlying = std::make_shared<Error>(*error);
    return Error(kCaptureAudioErrorDomain, kAudioEncoderNotStarted,
                 "Audio encoder could not start for " + lastComponent(path) + " (" +
                     std::to_string(static_cast<int64_t>(source.sampleRate)) + " Hz, " +
                     std::to_string(source.channelsPerFrame) + " channels).",
                 underlying);
  }
  sink->writer_->startSession(origin);
  return sink;
}

std::optional<SampleBuffer> AudioSink::mixDown(const SampleBuffer& buffer,
                                               const PcmConverter& converter) {
  if (!buffer.audio || buffer.audio->frames < 1) return std::nullopt;
  const AudioData& in = *buffer.audio;
  const size_t n = static_cast<size_t>(in.frames);
  const size_t k = converter.channels();
  // One run of n floats per channel, the layout convert writes and the sum below reads.
  std::vector<float> planes(n * k, 0.0f);
  if (!converter.convert(in, planes.data())) return std::nullopt;
  auto mono = std::make_shared<AudioData>();
  mono->format = AudioFormat::float32Interleaved(in.format.sampleRate, 1);
  mono->frames = in.frames;
  mono->planes.resize(1);
  mono->planes[0].assign(n * sizeof(float), 0);
  std::vector<float> mix(n, 0.0f);
  // The plain sum, channel by channel, then the clamp: no division by the channel count.
  for (size_t c = 0; c < k; ++c) {
    const float* plane = planes.data() + c * n;
    for (size_t j = 0; j < n; ++j) mix[j] += plane[j];
  }
  // Clamping must wait for the full sum: 0.9 + 0.9 - 0.9 ends at 0.9, but clamping at each step
  // would give 0.1.
  for (float& v : mix) v = std::clamp(v, -1.0f, 1.0f);
  std::copy_n(reinterpret_cast<const uint8_t*>(mix.data()), n * sizeof(float),
              mono->planes[0].data());
  SampleBuffer out;
  out.pts = buffer.pts;
  out.audio = std::move(mono);
  return out;
}

void AudioSink::append(const SampleBuffer& buffer) {
  // Runs before any early return, so buffers later skipped or dropped still advance reached_. The
  // rate check keeps a zero out of the time scale.
  if (buffer.audio && buffer.pts.isValid() && buffer.audio->format.sampleRate > 0) {
    const MediaTime end =
        buffer.pts + MediaTime::make(buffer.audio->frames,
                                     static_cast<int32_t>(buffer.audio->format.sampleRate));
    // Only moves forward; an older buffer arriving late cannot pull it back.
    if (!reached_.isValid() || reached_ < end) reached_ = end;
  }
  // Skipped buffers are not counted as dropped. One that begins before end_ passes whole, even if
  // it runs past it.
  if (end_.isValid() && buffer.pts.isValid() && buffer.pts >= end_) return;
  if (monoDesc_) {
    auto mixed = mixDown(buffer, *converter_);
    if (!mixed) {
      ++dropped_;
      return;
    }
    if (!input_->isReadyForMoreMediaData()) {
      ++dropped_;
      return;
    }
    // A buffer the input refuses raises neither count.
    if (input_->appendSampleBuffer(*mixed)) ++samples_;
    return;
  }
  if (!input_->isReadyForMoreMediaData()) {
    ++dropped_;
    return;
  }
  if (input_->appendSampleBuffer(buffer)) ++samples_;
}

Task<Status> AudioSink::finish(MediaTime at) {
  // finishWriter works through references into this object, so the coroutine frame holds a share
  // until it is done.
  auto self = shared_from_this();  // the sink outlives its own finish
  co_return co_await finishWriter(*writer_, *input_, at,
                                  Error(kCaptureErrorDomain, kAudioWriterFailed));
}

}  // namespace norvane
