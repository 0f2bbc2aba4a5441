#pragma once

// Cameras and microphones: discovery and the access checks that stand in for permissions.

#include <functional>
#include <string>
#include <vector>

namespace norvane {

enum class MediaType { kVideo, kAudio };

struct CaptureDevice {
  std::string uniqueID;
  std::string localizedName;
};

class CaptureDeviceDiscovery {
 public:
  virtual ~CaptureDeviceDiscovery() = default;
  // Devices of that media type, in the backend's stable order. Never fails: nothing found gives
  // an empty list.
  virtual std::vector<CaptureDevice> devices(MediaType type) = 0;
  // One yes or no per request, on any thread (microphone: the sound server accepts us; camera:
  // the device node can be opened).
  virtual void requestAccess(MediaType type, std::function<void(bool granted)> completion) = 0;
};

}  // namespace norvane
