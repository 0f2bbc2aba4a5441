#include "platform/null_services.h"
#include "platform/services.h"

#if HAVE_NORVANE_X11
#include "platform/composite_screen_capture.h"
#include "platform/x11/x11_screen_capture.h"
#endif
#if HAVE_NORVANE_PULSE
#include "platform/pulse/pulse_audio_capture.h"
#endif
#if HAVE_NORVANE_DEVICES
#include "platform/linux_capture_devices.h"
#endif
#if HAVE_NORVANE_FFMPEG
#include "platform/ffmpeg/ffmpeg_media_writer.h"
#endif

namespace norvane {

PlatformServices makePlatformServices() {
  PlatformServices services;
#if HAVE_NORVANE_X11
  std::unique_ptr<AudioCaptureService> audio;
#if HAVE_NORVANE_PULSE
  audio = std::make_unique<PulseAudioCaptureService>();
#endif
  services.screen = std::make_unique<CompositeScreenCaptureService>(
      std::make_unique<x11::X11ScreenCaptureService>(), std::move(audio));
#else
  services.screen = std::make_unique<NullScreenCaptureService>();
#endif
#if HAVE_NORVANE_DEVICES
  services.devices = std::make_unique<LinuxCaptureDeviceDiscovery>();
#else
  services.devices = std::make_unique<NullCaptureDeviceDiscovery>();
#endif
#if HAVE_NORVANE_FFMPEG
  services.writers = std::make_unique<FFmpegMediaWriterFactory>();
#else
  services.writers = std::make_unique<NullMediaWriterFactory>();
#endif
  return services;
}

}  // namespace norvane
