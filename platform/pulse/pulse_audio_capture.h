#pragma once

// Audio capture from a PulseAudio server (also PipeWire's PulseAudio service): the system audio
// output through the monitor of the default sink, and microphones (sources that are not
// monitors).
//
// Threading: the service may be used from any thread. Each service keeps one connection (a
// threaded main loop and one context) and reconnects when it broke. Streams deliver their buffers
// and their failure on that main loop's thread, with the loop's lock held: the callbacks must
// return quickly (post onward) and must not destroy the stream or the service. Calling stop()
// from inside a callback is allowed.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_capture.h"
#include "platform/capture_devices.h"

namespace norvane {

namespace pulse {
class PulseConnection;
}

class PulseAudioCaptureService : public MicrophoneAudioService {
 public:
  // `server`: a server address in libpulse's form ("unix:/path/to/socket"); by default the server
  // that libpulse's usual rules name (PULSE_SERVER, client.conf, the user's runtime directory).
  // The service never starts a server.
  explicit PulseAudioCaptureService(std::optional<std::string> server = std::nullopt);
  ~PulseAudioCaptureService() override;

  bool serverReachable() override;
  // Records what the default sink plays, converted by the server to float32 at `sampleRate` with
  // `channels` channels.
  Result<std::unique_ptr<AudioCaptureStream>> openSystemAudio(int sampleRate,
                                                              int channels) override;
  // `deviceID` is a source name as microphones() lists it; nullopt is the default source. The
  // stream has the source's own rate and channel count, as float32 interleaved. A name that
  // names no source, or names a monitor, fails with "The microphone "<id>" is not available."
  Result<std::unique_ptr<AudioCaptureStream>> openMicrophone(
      const std::optional<std::string>& deviceID) override;

  // The sources that are not monitors, in the server's order: `uniqueID` is the source name,
  // `localizedName` its description. Fails when the server cannot be reached.
  Result<std::vector<CaptureDevice>> microphones() override;

 private:
  Result<std::shared_ptr<pulse::PulseConnection>> connection();

  const std::optional<std::string> server_;
  std::mutex mutex_;
  std::shared_ptr<pulse::PulseConnection> connection_;  // guarded by mutex_
};

}  // namespace norvane
