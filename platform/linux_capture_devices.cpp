/*
 * Answers each question by asking the V4L2 discovery for video and the sound service for other
 * types; nothing is cached, so each call asks again.
 */
#include "platform/linux_capture_devices.h"

#include "platform/audio_capture.h"
#include "platform/v4l2/v4l2_camera_discovery.h"

namespace norvane {

LinuxCaptureDeviceDiscovery::LinuxCaptureDeviceDiscovery(
    std::shared_ptr<MicrophoneAudioService> audio, std::shared_ptr<V4l2CameraDiscovery> cameras)
    : audio_(std::move(audio)), cameras_(std::move(cameras)) {}

LinuxCaptureDeviceDiscovery::~LinuxCaptureDeviceDiscovery() = default;

std::vector<CaptureDevice> LinuxCaptureDeviceDiscovery::devices(MediaType type) {
  std::vector<CaptureDevice> out;
  if (type == MediaType::kVideo) {
    for (V4l2Camera& camera : cameras_->cameras()) {
      out.push_back(CaptureDevice{std::move(camera.uniqueID), std::move(camera.localizedName)});
    }
    return out;
  }
  auto microphones = audio_->microphones();
  // An error is dropped here and gives the same empty list as a server without microphones;
  // requestAccess is what tells the two apart.
  if (microphones.ok()) out = std::move(*microphones);
  return out;
}

void LinuxCaptureDeviceDiscovery::requestAccess(MediaType type,
                                                std::function<void(bool granted)> completion) {
  const bool granted =
      type == MediaType::kVideo ? cameras_->accessGranted() : audio_->serverReachable();
  // An empty completion is allowed, and the answer is then discarded.
  if (completion) completion(granted);
}

}  // namespace norvane
