#include <cstdlib>
#include <cstring>

#include "platform/capabilities.h"

#if HAVE_NORVANE_X11
#include "platform/x11/x11_probe.h"
#endif
#if HAVE_NORVANE_WAYLAND
#include "platform/wayland/screen_cast_portal.h"
#include "platform/wayland/wayland_outputs.h"
#endif
#if HAVE_NORVANE_PULSE
#include "platform/pulse/sound_server_probe.h"
#endif
#if HAVE_NORVANE_DEVICES
#include "platform/v4l2/v4l2_camera_discovery.h"
#endif
#if HAVE_NORVANE_FFMPEG
#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "platform/ffmpeg/encoder_probe.h"
#include "platform/module_writer_factory.h"
#endif

namespace norvane {
namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

FeatureReport yes(std::string reason) {
  return {true, std::move(reason)};
}
FeatureReport no(std::string reason) {
  return {false, std::move(reason)};
}

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

#if HAVE_NORVANE_WAYLAND
void probeWayland(PlatformCapabilities& caps) {
  BackendReport& screen = caps.backends.screen;
  screen.name = "wayland";
  const std::string display = variable("WAYLAND_DISPLAY");
  // libwayland would say this on standard error itself; the report says it instead.
  if ((display.empty() || display[0] != '/') && variable("XDG_RUNTIME_DIR").empty()) {
    screen.detail = "no compositor can be reached: XDG_RUNTIME_DIR is not set";
    caps.features.screen = caps.features.picker = no(screen.detail);
    caps.features.telemetry = caps.features.smoothCursor = no(screen.detail);
    return;
  }
  auto outputs = wayland::listWaylandOutputs();
  auto portal = wayland::ScreenCastPortal::connect();
  if (!outputs) {
    screen.detail = outputs.error().localizedDescription();
  } else if (!portal) {
    screen.detail = portal.error().localizedDescription();
  } else {
    const wayland::PortalProperties& p = (*portal)->properties();
    screen.available = true;
    screen.detail =
        "compositor " + (display.empty() ? std::string("wayland-0") : display) + " with " +
        plural(outputs->size(), "output", "outputs") + "; screen-cast portal version " +
        std::to_string(p.version) +
        ((p.sourceTypes & wayland::kSourceWindow) ? " (monitors and windows)" : " (monitors)");
  }
  caps.features.screen =
      screen.available ? yes("through the screen-cast portal and PipeWire") : no(screen.detail);
  caps.features.picker = portal ? yes("the desktop's own chooser (the screen-cast portal)")
                                : no(portal.error().localizedDescription());
  const char* hidden = "Wayland shows no client where the pointer is outside its own windows";
  caps.features.telemetry = no(hidden);
  caps.features.smoothCursor =
      no(std::string(hidden) + ", so the studio has no cursor to draw in its place");
}
#endif

#if HAVE_NORVANE_X11
void probeX11(PlatformCapabilities& caps) {
  BackendReport& screen = caps.backends.screen;
  screen.name = "x11";
  const x11::X11Probe x = x11::probeX11Display();
  if (!x.opened) {
    screen.detail = x.error;
  } else if (!x.sharedMemory || !x.damage || !x.fixes) {
    screen.detail = "display " + x.display + " lacks " +
                    (!x.sharedMemory ? "MIT-SHM"
                     : !x.damage     ? "DAMAGE"
                                     : "XFIXES") +
                    ", which screen capture needs";
  } else {
    screen.available = true;
    screen.detail = "display " + x.display + " (MIT-SHM, DAMAGE, XFIXES" +
                    (x.cursorImages ? " 2" : "") + (x.composite ? ", Composite" : "") +
                    (x.rawInput ? ", XInput 2.1" : "") + ")";
  }
  caps.features.screen =
      screen.available
          ? (x.composite ? yes("displays, regions and windows")
                         : yes("displays and regions; windows need Composite 0.2, which the "
                               "display lacks"))
          : no(screen.detail);
  caps.features.picker =
      x.opened ? yes("a click on a window or a monitor of " + x.display) : no(x.error);
  if (!x.opened) {
    caps.features.telemetry = no(x.error);
  } else {
    caps.features.telemetry =
        yes(std::string(x.rawInput ? "clicks from XInput 2 raw events"
                                   : "clicks by watching the pointer (no XInput 2.1)") +
            (x.cursorImages ? ", cursor pictures from XFIXES" : ", no cursor pictures (XFIXES 1)"));
  }
  caps.features.smoothCursor =
      screen.available && x.cursorImages
          ? yes("display pictures leave the cursor out; cursor-shape events carry it")
          : no(screen.available ? "the display gives no cursor pictures (XFIXES 2)"
                                : screen.detail);
}
#endif

void probeAudio(PlatformCapabilities& caps) {
  BackendReport& audio = caps.backends.audio;
#if HAVE_NORVANE_PULSE
  auto server = pulse::probeSoundServer();
  if (!server) {
    audio.name = "pulseaudio";
    audio.detail =
        server.error().localizedDescription() +
        (variable("PULSE_SERVER").empty() ? ""
                                          : " (PULSE_SERVER=" + variable("PULSE_SERVER") + ")");
    caps.features.systemAudio = no("no sound server answers");
    caps.features.microphone = no("no sound server answers");
    return;
  }
  audio.name = server->pipewire ? "pipewire-pulse" : "pulseaudio";
  audio.available = true;
  audio.detail = server->name + " " + server->version;
  caps.features.systemAudio = server->hasDefaultSink ? yes("the default sink's monitor")
                                                     : no("the sound server has no default sink");
  caps.features.microphone = server->hasDefaultSource
                                 ? yes("the sound server's sources")
                                 : no("the sound server has no default source");
#else
  audio.name = "none";
  audio.detail = "this build has no PulseAudio backend";
  caps.features.systemAudio = no(audio.detail);
  caps.features.microphone = no(audio.detail);
#endif
}

void probeCamera(PlatformCapabilities& caps) {
  BackendReport& camera = caps.backends.camera;
#if HAVE_NORVANE_DEVICES
  camera.name = "v4l2";
  camera.available = true;
  V4l2CameraDiscovery discovery;
  const auto cameras = discovery.cameras();
  camera.detail = plural(cameras.size(), "camera", "cameras");
  if (!cameras.empty()) {
    caps.features.camera = yes(camera.detail);
  } else if (!discovery.accessGranted()) {
    caps.features.camera =
        no("this user may not open the video devices (the video group, or access to /dev/video*)");
  } else {
    caps.features.camera = no("no video capture device under /dev");
  }
#else
  camera.name = "none";
  camera.detail = "this build has no V4L2 backend";
  caps.features.camera = no(camera.detail);
#endif
}

void probeWriter(PlatformCapabilities& caps) {
  BackendReport& writer = caps.backends.writer;
#if HAVE_NORVANE_FFMPEG
  writer.name = "ffmpeg";
  // The writers are modules that a recording loads (module_writer_factory.h); the report loads
  // them the same way, so that a module missing or broken here is said here.
  EncoderProbe encoders;
  std::string versions;
  for (const char* name : {kVideoWriterModule, kAudioWriterModule}) {
    auto path = ModuleWriterFactory::modulePathForThisProgram(name);
    void* handle = path.ok() ? dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    using Probe = void (*)(EncoderProbe*);
    auto probe = handle ? reinterpret_cast<Probe>(dlsym(handle, kWriterModuleProbe)) : nullptr;
    if (!probe) {
      const char* why = path.ok() && !handle ? dlerror() : nullptr;
      writer.available = false;
      writer.detail = path.ok() ? "the writer module " + *path + " cannot be loaded" +
                                      (why ? std::string(" (") + why + ")" : std::string())
                                : path.error().description.value_or("");
      return;
    }
    EncoderProbe found;
    probe(&found);
    encoders.h264 = encoders.h264 || found.h264;
    encoders.aac = encoders.aac || found.aac;
    versions += (versions.empty() ? "" : ", ") + found.versions;
  }
  writer.available = encoders.h264 && encoders.aac;
  writer.detail = versions + (encoders.h264 ? "" : ", no libx264") +
                  (encoders.aac ? ", aac" : ", no aac encoder");
#else
  writer.name = "none";
  writer.detail = "this build has no media writer";
#endif
}

}  // namespace

SessionChoice chooseSession() {
  const std::string display = variable("WAYLAND_DISPLAY");
  const std::string type = variable("XDG_SESSION_TYPE");
  if (!display.empty()) return {true, "WAYLAND_DISPLAY is set (" + display + ")"};
  if (type == "wayland") return {true, "XDG_SESSION_TYPE is wayland"};
  const std::string x = variable("DISPLAY");
  return {false, "neither WAYLAND_DISPLAY nor XDG_SESSION_TYPE=wayland is set; " +
                     (x.empty() ? std::string("DISPLAY is not set either") : "DISPLAY is " + x)};
}

PlatformCapabilities probePlatformCapabilities() {
  PlatformCapabilities caps;
  const SessionChoice session = chooseSession();
  caps.sessionReason = session.reason;
  bool onWayland = false;
#if HAVE_NORVANE_WAYLAND
  onWayland = session.wayland;
  if (onWayland) probeWayland(caps);
#else
  if (session.wayland) caps.sessionReason += ", but this build has no Wayland capture";
#endif
  caps.sessionType = onWayland ? "wayland" : "x11";
  if (!onWayland) {
#if HAVE_NORVANE_X11
    probeX11(caps);
#else
    caps.backends.screen = {"none", false, "this build has no screen capture"};
    caps.features.screen = caps.features.picker = caps.features.telemetry =
        caps.features.smoothCursor = no(caps.backends.screen.detail);
#endif
  }
  probeAudio(caps);
  probeCamera(caps);
  probeWriter(caps);
  if (!caps.backends.writer.available) {
    caps.features.screen =
        no("the media writer cannot write H.264 and AAC: " + caps.backends.writer.detail);
  }
  return caps;
}

}  // namespace norvane
