#pragma once

// AudioSink: one M4A file with one AAC track, fed with captured audio buffers on the recording's
// time line. Audio with one or two channels goes to the encoder as it comes (by reference); three
// or more channels are mixed down to mono first: converted to 32-bit float, summed channel by
// channel without scaling, and clamped to [-1, 1].
//
// Threads: create and append run on the recording controller's capture queue; finish runs in the
// stop job after routing has stopped. No lock of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/media/pcm_converter.h"
#include "platform/core/dispatch/job.h"
#include "platform/core/error.h"
#include "platform/core/media_time.h"
#include "platform/core/sample_buffer.h"
#include "platform/media_writer.h"

namespace norvane {

class AudioSink : public std::enable_shared_from_this<AudioSink> {
 public:
  // Sets up for the format of `sample` (which it does not append) and creates the file at `path`;
  // `origin` becomes time zero of the file. Fails with the writer's error, "Capture.Audio" 14 for
  // a format it cannot mix down, or "Capture.Audio" 13 when the encoder does not start.
  static Result<std::shared_ptr<AudioSink>> create(MediaWriterFactory& factory,
                                                   const std::string& path, MediaTime origin,
                                                   const SampleBuffer& sample);

  // Never waits: a buffer the encoder cannot take now is dropped and counted.
  void append(const SampleBuffer& buffer);

  // The end is known before the file is finished (a stop waits a moment for audio captured before
  // it): a buffer that begins at or after `at` is no longer the recording's and is not written,
  // so that none can reach the disk past the end while the others arrive.
  void endAt(MediaTime at) { end_ = at; }

  // Ends the track at `at` and completes the file. Called once; no appends after it. Fails with
  // the writer's error, or "Capture" 13 (no description) when the writer gives none.
  Task<Status> finish(MediaTime at);

  // As VideoSink::setFailureHandler.
  void setFailureHandler(std::function<void(const Error&)> handler) {
    writer_->setFailureHandler(std::move(handler));
  }

  const std::string& path() const { return path_; }
  // How far the source's audio has come: the end of the latest buffer handed to append(), taken
  // or not; invalid before the first.
  MediaTime reached() const { return reached_; }
  // Buffers the encoder took.
  int64_t samples() const { return samples_; }
  // Buffers not written: encoder not ready, or mix-down failed.
  int64_t dropped() const { return dropped_; }

  // The encoder's bit rate: two bits per sample per channel, at most 96 kbit/s per channel and
  // 192 kbit/s in all.
  static int64_t bitRate(double sampleRate, int64_t channels);
  // The mono buffer of a multichannel one: the plain sum of its channels, clamped; nothing when
  // it has no samples or is not in `converter`'s format.
  static std::optional<SampleBuffer> mixDown(const SampleBuffer& buffer,
                                             const PcmConverter& converter);

 private:
  AudioSink() = default;

  std::unique_ptr<MediaFileWriter> writer_;
  MediaWriterInput* input_ = nullptr;  // owned by writer_
  std::string path_;
  int64_t samples_ = 0;
  int64_t dropped_ = 0;
  MediaTime reached_ = MediaTime::invalid();
  MediaTime end_ = MediaTime::invalid();
  AudioFormat source_;
  std::optional<AudioFormat> monoDesc_;  // present when mixing down
  std::optional<PcmConverter> converter_;
};

}  // namespace norvane
