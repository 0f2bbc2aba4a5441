#pragma once

// Audio capture from the sound server: the system's audio output (what the speakers play) and
// microphones. The PulseAudio backend lives in platform/pulse.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture_devices.h"
#include "platform/core/error.h"
#include "platform/core/sample_buffer.h"

namespace norvane {

// One running capture. Destroying it stops it; no callback runs after stop() returns.
class AudioCaptureStream {
 public:
  virtual ~AudioCaptureStream() = default;
  // Buffers go to `deliver` on a backend thread, in order, each stamped with the host-clock time
  // of its first frame. `failed` is called at most once if the capture breaks. Never waits for
  // the consumer: a consumer that falls behind loses buffers (counted in droppedBuffers()).
  virtual Status start(std::function<void(SampleBuffer)> deliver,
                       std::function<void(const Error&)> failed) = 0;
  virtual void stop() = 0;
  virtual int64_t droppedBuffers() const = 0;
};

class AudioCaptureService {
 public:
  virtual ~AudioCaptureService() = default;
  // The sound server accepts us (the microphone permission on this platform).
  virtual bool serverReachable() = 0;
  // The system audio output at the given rate and channel count.
  virtual Result<std::unique_ptr<AudioCaptureStream>> openSystemAudio(int sampleRate,
                                                                      int channels) = 0;
  // A microphone by unique identifier, or the default one; in the source's own rate and channel
  // count. Fails with a clear error when no such microphone exists.
  virtual Result<std::unique_ptr<AudioCaptureStream>> openMicrophone(
      const std::optional<std::string>& deviceID) = 0;
};

// A sound server's capture service that also lists its microphones.
class MicrophoneAudioService : public AudioCaptureService {
 public:
  // The sources that are not monitors, in the server's order: `uniqueID` is what
  // openMicrophone takes, `localizedName` what a user sees. Fails when the server cannot be
  // reached.
  virtual Result<std::vector<CaptureDevice>> microphones() = 0;
};

}  // namespace norvane
