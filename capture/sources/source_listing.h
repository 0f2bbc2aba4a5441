#pragma once

// The `sources` event: displays, recordable windows, cameras and microphones.

#include <string>
#include <vector>

#include "capture/protocol.h"
#include "platform/capture_devices.h"
#include "platform/core/dispatch/job.h"
#include "platform/screen_capture.h"

namespace norvane {

// The event for a content answer (or its failure) and the device lists. Windows of layer other
// than 0, of 80 × 60 points or less, or owned by the studio itself are left out.
Json sourcesEvent(const Result<ShareableContent>& content,
                  const std::vector<CaptureDevice>& cameras,
                  const std::vector<CaptureDevice>& microphones, const std::string& studioBundleID);

// Gathers everything and emits the one `sources` event. Never fails: a content failure is
// reported inside the event.
Task<void> listSources(ScreenCaptureService& screen, CaptureDeviceDiscovery& devices,
                       std::string studioBundleID);

}  // namespace norvane
