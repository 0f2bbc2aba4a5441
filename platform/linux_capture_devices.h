#pragma once

// Capture devices on Linux: V4L2 cameras and PulseAudio microphones.

#include <memory>

#include "platform/capture_devices.h"

namespace norvane {

class MicrophoneAudioService;
class V4l2CameraDiscovery;

// Any thread. requestAccess() answers on the calling thread before it returns.
class LinuxCaptureDeviceDiscovery : public CaptureDeviceDiscovery {
 public:
  // The sound server's microphones (`audio`) and the cameras under /dev.
  LinuxCaptureDeviceDiscovery(std::shared_ptr<MicrophoneAudioService> audio,
                              std::shared_ptr<V4l2CameraDiscovery> cameras);
  ~LinuxCaptureDeviceDiscovery() override;

  // Video: V4L2 capture nodes in node order, identified by their /dev/v4l/by-id name (else bus
  // and card). Audio: the sound server's sources that are not monitors, in the server's order,
  // identified by source name and named by their description; none when the server cannot be
  // reached.
  std::vector<CaptureDevice> devices(MediaType type) override;
  // Audio: the sound server accepts us. Video: the camera nodes can be opened (refused on
  // EACCES/EPERM).
  void requestAccess(MediaType type, std::function<void(bool granted)> completion) override;

 private:
  std::shared_ptr<MicrophoneAudioService> audio_;
  std::shared_ptr<V4l2CameraDiscovery> cameras_;
};

}  // namespace norvane
