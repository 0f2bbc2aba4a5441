#pragma once

// The platform services norvane-capture records with, chosen for this machine.

#include <memory>

#include "platform/camera_capture.h"
#include "platform/capture_devices.h"
#include "platform/content_picker.h"
#include "platform/media_writer.h"
#include "platform/pointer.h"
#include "platform/screen_capture.h"

namespace norvane {

struct PlatformServices {
  std::unique_ptr<ScreenCaptureService> screen;
  std::unique_ptr<CaptureDeviceDiscovery> devices;
  std::unique_ptr<MediaWriterFactory> writers;
  std::unique_ptr<CameraCaptureService> cameras;
  std::unique_ptr<PointerService> pointer;
  std::unique_ptr<ContentSharingPicker> picker;
};

// The real backends this build has (X11 screen, pointer and picker with PulseAudio audio, V4L2
// cameras, FFmpeg writers),
// and null ones, which fail clearly, for those it lacks.
// kListing: a process that only lists sources (nothing is loaded ahead for recording).
enum class ServicesUse { kRecording, kListing };
PlatformServices makePlatformServices(ServicesUse use = ServicesUse::kRecording);

}  // namespace norvane
