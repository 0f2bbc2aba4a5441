/*
 * Decodes one audio track of a media file into mono 16-bit samples held in memory. The entry
 * function opens the container, picks a stream, starts its decoder, then pulls frames one at a
 * time and passes each to a resampler that appends to the result's sample vector. When the stream
 * ends, the resampler must be drained once more to release the samples it holds back. A failure at
 * any stage returns an error in the caller's domain and discards the samples gathered so far,
 * while owning pointers free the FFmpeg objects.
 */
#include "platform/ffmpeg/audio_file_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <mutex>
#include <optional>

#include "platform/ffmpeg/ffmpeg_error.h"
#include "platform/ffmpeg/media_decoding.h"

namespace norvane {
namespace {

struct ResamplerFreer {
  // swr_free takes the address of a pointer so it can null it; here that is only the by-value
  // parameter.
  void operator()(SwrContext* context) const { swr_free(&context); }
};

using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFreer>;

Error audioError(const char* domain, AudioFileErrorCode code, std::string description) {
  return Error(domain, static_cast<int64_t>(code), std::move(description));
}

// Turns an FFmpeg failure into our error with what we were doing.
Error audioFailure(const char* domain, AudioFileErrorCode code, const char* what, int averror) {
  // Yields, for example, "The audio file could not be opened: No such file or directory."
  return audioError(domain, code, std::string(what) + ": " + averrorText(averror) + ".");
}

// FFmpeg logs to standard error by default; this tool's standard error carries only its one
// message, so library chatter is switched off once per process.
void silenceFfmpegLog() {
  // The log level is global to the process, so concurrent first calls must set it only once;
  // call_once makes the others wait.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Converts decoded frames of whatever layout, format and rate the file has to mono int16 at the
// target rate. Re-created when a stream changes its format midway (some files do).
class Resampler {
 public:
  // The domain pointer is kept without copying its text, so the string must outlive this object.
  Resampler(int outputRateHz, const char* domain) : outputRateHz_(outputRateHz), domain_(domain) {}

  std::optional<Error> convert(const AVFrame* frame, std::vector<int16_t>& out) {
    if (!context_ || frame->format != inputFormat_ || frame->sample_rate != inputRateHz_ ||
        av_channel_layout_compare(&frame->ch_layout, &inputLayout_) != 0) {
      // Flush what the old context still holds before it is replaced.
      if (context_) {
        // Draining has to come before configure, which frees the old context; otherwise its last
        // samples would be lost. Appending them first also keeps the output in time order.
        if (auto error = drain(out)) return error;
      }
      if (auto error = configure(frame)) return error;
    }
    // Planar audio with more channels than the frame's fixed data array holds is fully reachable
    // only through extended_data.
    return run(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, out);
  }

  // Null input with zero samples tells swr_convert to flush. Before the first frame there is no
  // context, so this succeeds and adds nothing.
  std::optional<Error> drain(std::vector<int16_t>& out) {
    if (!context_) return std::nullopt;
    return run(nullptr, 0, out);
  }

  ~Resampler() { av_channel_layout_uninit(&inputLayout_); }
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

 private:
  std::optional<Error> configure(const AVFrame* frame) {
    av_channel_layout_uninit(&inputLayout_);
    // An unspecified layout carries just a channel count, so the default layout for that count
    // stands in: 2 channels become stereo, and a count of 0 is treated as mono.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0) {
      av_channel_layout_default(
          &inputLayout_, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1);
    } else {
      av_channel_layout_copy(&inputLayout_, &frame->ch_layout);
    }
    inputFormat_ = frame->format;
    inputRateHz_ = frame->sample_rate;

    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    int status =
        swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, outputRateHz_, &inputLayout_,
                            static_cast<AVSampleFormat>(inputFormat_), inputRateHz_, 0, nullptr);
    // Taking ownership before the status check frees the previous context and lets an error path
    // release the new one.
    context_.reset(raw);
    if (status >= 0) status = swr_init(context_.get());
    if (status < 0) {
      // A context that failed to initialise must not stay, because convert and drain take a
      // non-null context as ready for use.
      context_.reset();
      return audioFailure(domain_, AudioFileErrorCode::kDecoderUnavailable,
                          "The audio of the file cannot be converted", status);
    }
    return std::nullopt;
  }

  std::optional<Error> run(const uint8_t** input, int inputSamples, std::vector<int16_t>& out) {
    // This is an upper bound that includes samples buffered inside the context, so the vector is
    // grown to it and then trimmed. With 1000 samples present, a capacity of 400 and 341 written,
    // the size goes from 1000 to 1400 to 1341.
    const int capacity = swr_get_out_samples(context_.get(), inputSamples);
    if (capacity <= 0) return std::nullopt;
    const size_t before = out.size();
    out.resize(before + static_cast<size_t>(capacity));
    // Taken after the resize, which may move the storage. Mono output needs just this one plane.
    uint8_t* destination = reinterpret_cast<uint8_t*>(out.data() + before);
    const int written = swr_convert(context_.get(), &destination, capacity, input, inputSamples);
    if (written < 0) {
      // Removes the zero-filled space added above, leaving the output as it was before the call.
      out.resize(before);
      return audioFailure(domain_, AudioFileErrorCode::kDecodeFailed,
                          "The audio file could not be decoded", written);
    }
    out.resize(before + static_cast<size_t>(written));
    return std::nullopt;
  }

  int outputRateHz_;
  const char* domain_;
  ResamplerPtr context_;
  AVChannelLayout inputLayout_{};
  int inputFormat_ = -1;
  int inputRateHz_ = 0;
};

}  // namespace

Result<MonoPcmAudio> decodeMonoAudioFile(const std::string& path, int sampleRateHz,
                                         const char* domain, const std::atomic<bool>* cancelled,
                                         const std::function<void()>& progress) {
  silenceFfmpegLog();
  // A null flag means that the decode cannot be cancelled.
  auto isCancelled = [cancelled] { return cancelled && cancelled->load(); };

  // Tested before the open, since opening a named pipe, for instance, can block until a writer
  // appears.
  if (namesNonRegularFile(path)) {
    return audioError(domain, AudioFileErrorCode::kOpenFailed,
                      "The audio file is not a regular file.");
  }
  // The path is a file-system path, never a URL, and the file may not make FFmpeg open anything
  // but files (a playlist naming a network address, for instance).
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // The explicit prefix stops FFmpeg from reading a protocol out of the path: "a:b.wav" becomes
  // "file:a:b.wav" and stays a file name.
  const std::string url = "file:" + path;
  AVFormatContext* rawFormat = nullptr;
  int status = avformat_open_input(&rawFormat, url.c_str(), nullptr, &options);
  // The open call leaves the entries it did not use in the dictionary, so it is freed on success
  // and failure alike, ahead of the status check.
  av_dict_free(&options);
  if (status < 0) {
    return audioFailure(domain, AudioFileErrorCode::kOpenFailed,
                        "The audio file could not be opened", status);
  }
  InputFormatPtr format(rawFormat);
  status = avformat_find_stream_info(format.get(), nullptr);
  if (status < 0) {
    return audioFailure(domain, AudioFileErrorCode::kOpenFailed, "The audio file could not be read",
                        status);
  }

  const AVCodec* codec = nullptr;
  const int streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  // This code is negative too, so it is tested before the general check below to tell a file
  // without audio from one whose audio has no decoder.
  if (streamIndex == AVERROR_STREAM_NOT_FOUND) {
    return audioError(domain, AudioFileErrorCode::kNoAudioTrack, "The file has no audio track.");
  }
  if (streamIndex < 0 || codec == nullptr) {
    return audioError(domain, AudioFileErrorCode::kDecoderUnavailable,
                      "The audio format of the file is not supported.");
  }

  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder) {
    return audioFailure(domain, AudioFileErrorCode::kDecoderUnavailable,
                        "The audio decoder could not start", AVERROR(ENOMEM));
  }
  // The decoder needs the container's stream parameters, such as codec setup data, before it is
  // opened.
  status = avcodec_parameters_to_context(decoder.get(), format->streams[streamIndex]->codecpar);
  if (status >= 0) status = avcodec_open2(decoder.get(), codec, nullptr);
  if (status < 0) {
    return audioFailure(domain, AudioFileErrorCode::kDecoderUnavailable,
                        "The audio decoder could not start", status);
  }

  MonoPcmAudio audio;
  audio.sampleRateHz = sampleRateHz;
  Resampler resampler(sampleRateHz, domain);
  AVFramePtr frame(av_frame_alloc());
  if (!frame) {
    return audioFailure(domain, AudioFileErrorCode::kDecodeFailed,
                        "The audio file could not be decoded", AVERROR(ENOMEM));
  }
  // Works on raw pointers to the container and decoder, which are declared earlier and so are
  // destroyed after it.
  StreamDecoder frames(format.get(), streamIndex, decoder.get());
  for (bool more = true; more;) {
    // Polled before each frame is requested, so a cancellation during next() takes effect once
    // that call returns with a frame.
    if (isCancelled())
      return audioError(domain, AudioFileErrorCode::kCancelled, "Decoding was cancelled.");
    const DecodeOutcome outcome = frames.next(frame.get());
    switch (outcome.kind) {
      case DecodeOutcome::Kind::kFrame:
        if (auto error = resampler.convert(frame.get(), audio.samples)) return *error;
        if (progress) progress();
        break;
      case DecodeOutcome::Kind::kEnded:
        // A break here would leave only the switch, so the flag ends the loop.
        more = false;
        break;
      case DecodeOutcome::Kind::kEndedEarly:
        return audioError(domain, AudioFileErrorCode::kDecodeFailed,
                          "The audio file ends before its declared length: it is cut short.");
      case DecodeOutcome::Kind::kReadFailed:
        return audioFailure(domain, AudioFileErrorCode::kDecodeFailed,
                            "The audio file could not be read", outcome.averror);
      case DecodeOutcome::Kind::kDecodeFailed:
        return audioFailure(domain, AudioFileErrorCode::kDecodeFailed,
                            "The audio file could not be decoded", outcome.averror);
    }
  }
  // Rate conversion holds back some input, and without this flush the end of the sound would be
  // missing. If no frame was decoded, the result is successful but empty.
  if (auto error = resampler.drain(audio.samples)) return *error;
  return audio;
}

}  // namespace norvane
