#pragma once

// AAC encoding of captured audio, placed on the file's time line by presentation time (see
// AudioTimeline): the file starts at the session start, gaps become silence, overlaps are cut,
// and the track ends exactly at the end time. Used from one thread (the writer's worker).
//
// The decoder plays the encoder's priming (its first 1024 samples, near silence) before the
// first captured sample. Fragmented MP4 written by FFmpeg has no edit list to hide it, so the
// priming takes the first 1024 samples of the time line instead: captured audio keeps its exact
// time, and the first 21 ms after the session start (at 48 kHz) are the priming's silence.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/audio_timeline.h"
#include "platform/core/error.h"
#include "platform/core/media_time.h"
#include "platform/core/sample_buffer.h"
#include "platform/ffmpeg/audio_track_encoder.h"
#include "platform/media_writer.h"

struct AVAudioFifo;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace norvane {

class AudioEncoder : public AudioTrackEncoder {
 public:
  static Result<std::unique_ptr<AudioEncoder>> open(const AudioOutputSettings& settings,
                                                    const AudioFormat& source,
                                                    std::chrono::milliseconds tolerance,
                                                    const std::string& path);
  // open() as an AudioEncoderOpener.
  static Result<std::unique_ptr<AudioTrackEncoder>> openTrack(const AudioOutputSettings& settings,
                                                              const AudioFormat& source,
                                                              std::chrono::milliseconds tolerance,
                                                              const std::string& path);
  ~AudioEncoder() override;
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  const Mp4TrackFormat& format() const override { return format_; }
  void setOrigin(MediaTime origin) override { origin_ = origin; }
  Status append(const SampleBuffer& buffer, Mp4Output& out) override;
  Status finish(MediaTime end, Mp4Output& out) override;
  int64_t position() const { return timeline_.position(); }

 private:
  AudioEncoder(int64_t tolerance, int64_t priming) : timeline_(tolerance, priming) {}
  int64_t samplesAt(MediaTime time) const;
  Status pushSilence(int64_t samples, Mp4Output& out);
  Status pushConverted(const uint8_t* const* planes, int64_t frames, Mp4Output& out);
  // Encodes whole frames while more than `keep` samples wait.
  Status encodeWaiting(int64_t keep, Mp4Output& out);
  Status encodeFrame(int samples, Mp4Output& out);
  Status send(AVFrame* frame, Mp4Output& out);

  std::string path_;
  AudioFormat source_;
  AVCodecContext* codec_ = nullptr;
  SwrContext* convert_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  Mp4TrackFormat format_;
  Mp4Packet out_;
  std::vector<float> silence_;
  std::vector<std::vector<float>> converted_;
  AudioTimeline timeline_;
  MediaTime origin_;
  int32_t rate_ = 0;
  int64_t priming_ = 0;
  int64_t holdBack_ = 0;  // samples kept back so that the end can still be cut exactly
  int64_t fed_ = 0;       // samples handed to the encoder
};

}  // namespace norvane
