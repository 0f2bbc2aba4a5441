#pragma once

// What the media writer asks of an audio encoder. The AAC encoder (audio_encoder.h, on
// libavcodec) implements it; the writer reaches it only through an opener handed to its factory,
// so that a process recording only pictures never loads libavcodec.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/core/media_time.h"
#include "platform/core/sample_buffer.h"
#include "platform/media_writer.h"
#include "platform/mp4/mp4_track.h"

namespace norvane {

class Mp4Output;

class AudioTrackEncoder {
 public:
  virtual ~AudioTrackEncoder() = default;
  // The track's description for the file.
  virtual const Mp4TrackFormat& format() const = 0;
  // The time of the file's first sample.
  virtual void setOrigin(MediaTime origin) = 0;
  // Places and encodes `buffer`; packets go to `out`. Buffers in another format are skipped.
  virtual Status append(const SampleBuffer& buffer, Mp4Output& out) = 0;
  // Pads with silence or cuts so that the time line ends at `end`, drains the encoder into `out`
  // and tells `out` where the track ends.
  virtual Status finish(MediaTime end, Mp4Output& out) = 0;
};

// Opens an encoder for `settings` fed with `source`; `path` names the file in its errors.
using AudioEncoderOpener = Result<std::unique_ptr<AudioTrackEncoder>> (*)(
    const AudioOutputSettings& settings, const AudioFormat& source,
    std::chrono::milliseconds tolerance, const std::string& path);

}  // namespace norvane
