#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>

#include "platform/capabilities.h"
#include "platform/core/log.h"
#include "platform/null/null_services.h"
#include "platform/services.h"

#if HAVE_NORVANE_X11
#include "platform/x11/x11_picker.h"
#include "platform/x11/x11_pointer.h"
#include "platform/x11/x11_screen_capture.h"
#endif
#include "platform/backend_module.h"
#include "platform/composite_screen_capture.h"
#if HAVE_NORVANE_DEVICES
#include "platform/linux_capture_devices.h"
#include "platform/v4l2/v4l2_camera_capture.h"
#include "platform/v4l2/v4l2_camera_discovery.h"
#endif
#if HAVE_NORVANE_FFMPEG
#include "platform/module_writer_factory.h"
#endif

// The backends this build leaves out count as 0 in the log's expressions too.
#ifndef HAVE_NORVANE_PULSE
#define HAVE_NORVANE_PULSE 0
#endif
#ifndef HAVE_NORVANE_DEVICES
#define HAVE_NORVANE_DEVICES 0
#endif
#ifndef HAVE_NORVANE_FFMPEG
#define HAVE_NORVANE_FFMPEG 0
#endif

namespace norvane {
namespace {

// A Wayland session records through the screen-cast portal: there an X11 client (through
// XWayland, if at all) sees only other X11 clients' windows, not the screen.
bool waylandSession() {
  return chooseSession().wayland;
}

// The sound server through the PulseAudio module, loaded on first use; none in a build without
// it.
std::unique_ptr<MicrophoneAudioService> makeAudioService() {
#if HAVE_NORVANE_PULSE
  return std::make_unique<ModuleAudioCaptureService>();
#else
  return nullptr;
#endif
}

}  // namespace

PlatformServices makePlatformServices(ServicesUse use) {
  PlatformServices services;
  const char* screenBackend = "none";
#if HAVE_NORVANE_WAYLAND
  if (waylandSession()) {
    WaylandServices wayland;
    auto make = moduleSymbol(kWaylandModule, kWaylandServicesEntry);
    if (make.ok()) {
      reinterpret_cast<void (*)(WaylandServices*)> (*make)(&wayland);
      screenBackend = "wayland (the screen-cast portal and PipeWire)";
    } else {
      // Every start then fails as in a build without the backend; the log says why.
      NORVANE_LOG(kInfo, "services") << make.error().fullDescription();
      wayland.pictures = std::make_unique<NullScreenCaptureService>();
      wayland.picker = std::make_unique<NullContentPicker>();
      screenBackend = "none (the Wayland module cannot be loaded)";
    }
    services.screen = std::make_unique<CompositeScreenCaptureService>(std::move(wayland.pictures),
                                                                      makeAudioService());
    services.picker = std::move(wayland.picker);
    // Wayland shows no client where the pointer is, or its buttons, outside the client's own
    // windows: the telemetry stays silent rather than report what XWayland happens to see.
    services.pointer = std::make_unique<NullPointerService>();
  }
#endif
  if (!services.screen) {
#if HAVE_NORVANE_X11
    services.screen = std::make_unique<CompositeScreenCaptureService>(
        std::make_unique<x11::X11ScreenCaptureService>(), makeAudioService());
    screenBackend = "x11";
#else
    services.screen = std::make_unique<NullScreenCaptureService>();
#endif
  }
#if HAVE_NORVANE_DEVICES
  services.devices = std::make_unique<LinuxCaptureDeviceDiscovery>(
      std::shared_ptr<MicrophoneAudioService>(makeAudioService()),
      std::make_shared<V4l2CameraDiscovery>());
  services.cameras = std::make_unique<V4l2CameraCaptureService>();
#else
  services.devices = std::make_unique<NullCaptureDeviceDiscovery>();
  services.cameras = std::make_unique<NullCameraCaptureService>();
#endif
#if HAVE_NORVANE_FFMPEG
  // x264 asks for transparent huge pages for its picture buffers and rounds each buffer up to
  // whole 2 MB pages, which are then resident in full; with small pages only what it touches is
  // (about 8 MB less at 1080p). A recorder runs for hours beside the application it records, so
  // memory counts for more here than the percent or so of encoding speed that huge pages buy.
  // Failing leaves the default, which works too.
  (void)prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  auto writers = std::make_unique<ModuleWriterFactory>(kVideoWriterModule, kAudioWriterModule);
  // A process that will record loads the video writers while it reads its first command and sets
  // up the source (the audio writers when a recording asks for sound); one that only lists
  // sources loads neither.
  if (use == ServicesUse::kRecording) writers->preload();
  services.writers = std::move(writers);
#else
  services.writers = std::make_unique<NullMediaWriterFactory>();
#endif
  if (!services.picker) {
#if HAVE_NORVANE_X11
    // Both connect to the display only when first used: a process that only lists sources never
    // opens their connections.
    services.pointer = std::make_unique<x11::X11PointerService>();
    services.picker = std::make_unique<x11::X11ContentPicker>();
#else
    services.pointer = std::make_unique<NullPointerService>();
    services.picker = std::make_unique<NullContentPicker>();
#endif
  }
  if (log::enabled(log::Level::kInfo)) {
    const SessionChoice session = chooseSession();
    NORVANE_LOG(kInfo, "services")
        << "screen: " << screenBackend << " (" << session.reason
        << "); audio: " << (HAVE_NORVANE_PULSE ? "the PulseAudio client library" : "none")
        << "; cameras: " << (HAVE_NORVANE_DEVICES ? "v4l2" : "none")
        << "; writer: " << (HAVE_NORVANE_FFMPEG ? "ffmpeg" : "none");
  }
  return services;
}

}  // namespace norvane
