/*
 * Fills one PlatformCapabilities object with what this build and machine can record, and with the
 * reason for each refusal. probePlatformCapabilities chooses the session, then passes the object
 * by reference through the screen, audio, camera and writer probes. A probe writes its backend's
 * report first and then reuses that report's detail text as the reason in the feature answers.
 * Where a backend sits in a module, the probe hands the same object to a function looked up there
 * and writes the refusal itself if the lookup fails. The writer's result is read last because it
 * can overrule the screen answer.
 */
#include <cstdlib>
#include <cstring>

#include "platform/capabilities.h"

#if HAVE_NORVANE_X11
#include "platform/x11/x11_probe.h"
#endif
#include "platform/backend_module.h"
#if HAVE_NORVANE_DEVICES
#include "platform/v4l2/v4l2_camera_discovery.h"
#endif
#if HAVE_NORVANE_FFMPEG
#include "platform/ffmpeg/encoder_probe.h"
#include "platform/module_writer_factory.h"
#endif

namespace norvane {
namespace {

#if HAVE_NORVANE_WAYLAND
void probeWayland(PlatformCapabilities& caps) {
  // Asked of the Wayland module as a recording would load it.
  auto probe = moduleSymbol(kWaylandModule, kWaylandProbe);
  if (probe.ok()) {
    // The symbol carries no type of its own, so this signature must match the module's function
    // exactly; a mismatch compiles and fails only when called.
    reinterpret_cast<void (*)(PlatformCapabilities*)> (*probe)(&caps);
    return;
  }
  BackendReport& screen = caps.backends.screen;
  screen.name = "wayland";
  screen.detail = probe.error().description.value_or("the Wayland module cannot be loaded");
  // One load failure refuses all four screen-side features with the same reason, since all of them
  // come from the module.
  caps.features.screen = caps.features.picker = no(screen.detail);
  caps.features.telemetry = caps.features.smoothCursor = no(screen.detail);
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
    // Only the first missing extension is named: a display without both DAMAGE and XFIXES is
    // reported as lacking DAMAGE.
    screen.detail = "display " + x.display + " lacks " +
                    (!x.sharedMemory ? "MIT-SHM"
                     : !x.damage     ? "DAMAGE"
                                     : "XFIXES") +
                    ", which screen capture needs";
  } else {
    screen.available = true;
    // With cursor pictures and raw input but no Composite, display :0 reads "display :0 (MIT-SHM,
    // DAMAGE, XFIXES 2, XInput 2.1)".
    screen.detail = "display " + x.display + " (MIT-SHM, DAMAGE, XFIXES" +
                    (x.cursorImages ? " 2" : "") + (x.composite ? ", Composite" : "") +
                    (x.rawInput ? ", XInput 2.1" : "") + ")";
  }
  // A missing Composite narrows the answer to displays and regions but does not refuse it; only
  // the three extensions checked above can do that.
  caps.features.screen =
      screen.available
          ? (x.composite ? yes("displays, regions and windows")
                         : yes("displays and regions; windows need Composite 0.2, which the "
                               "display lacks"))
          : no(screen.detail);
  // Picking needs no more than an open display, so this can be a yes while screen capture is a no.
  caps.features.picker =
      x.opened ? yes("a click on a window or a monitor of " + x.display) : no(x.error);
  if (!x.opened) {
    caps.features.telemetry = no(x.error);
  } else {
    // Missing raw input or cursor pictures changes the wording, never the yes. The std::string is
    // needed because two plain character pointers cannot be added.
    caps.features.telemetry =
        yes(std::string(x.rawInput ? "clicks from XInput 2 raw events"
                                   : "clicks by watching the pointer (no XInput 2.1)") +
            (x.cursorImages ? ", cursor pictures from XFIXES" : ", no cursor pictures (XFIXES 1)"));
  }
  // Needs both capture and cursor pictures. When both are missing, the capture's reason is given,
  // as it is the one to solve first.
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
  // Asked of the PulseAudio module as a recording would load it.
  auto probe = moduleSymbol(kPulseAudioModule, kAudioProbe);
  if (probe.ok()) {
    reinterpret_cast<void (*)(PlatformCapabilities*)> (*probe)(&caps);
    return;
  }
  audio.name = "pulseaudio";
  audio.detail = probe.error().description.value_or("the PulseAudio module cannot be loaded");
#else
  audio.name = "none";
  audio.detail = "this build has no PulseAudio backend";
#endif
  // Reached only when no module took over the report, so both sound features share the one reason.
  caps.features.systemAudio = no(audio.detail);
  caps.features.microphone = no(audio.detail);
}

void probeCamera(PlatformCapabilities& caps) {
  BackendReport& camera = caps.backends.camera;
#if HAVE_NORVANE_DEVICES
  camera.name = "v4l2";
  // Says that the backend is built in, not that a camera exists; features.camera answers that.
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
    auto probe = moduleSymbol(name, kWriterModuleProbe);
    if (!probe.ok()) {
      // The first module that fails ends the probe, and its reason replaces the versions gathered
      // so far: one writer alone is not enough.
      writer.available = false;
      writer.detail = probe.error().description.value_or("a writer module cannot be loaded");
      return;
    }
    EncoderProbe found;
    reinterpret_cast<void (*)(EncoderProbe*)> (*probe)(&found);
    // Either module may supply either encoder, so the findings are merged with "or" and a later
    // module cannot take back an earlier yes.
    encoders.h264 = encoders.h264 || found.h264;
    encoders.aac = encoders.aac || found.aac;
    versions += (versions.empty() ? "" : ", ") + found.versions;
  }
  writer.available = encoders.h264 && encoders.aac;
  // Versions "V" with both encoders give "V, aac"; without libx264 they give "V, no libx264, aac".
  writer.detail = versions + (encoders.h264 ? "" : ", no libx264") +
                  (encoders.aac ? ", aac" : ", no aac encoder");
#else
  writer.name = "none";
  writer.detail = "this build has no media writer";
#endif
}

}  // namespace

// WAYLAND_DISPLAY outranks XDG_SESSION_TYPE, so a session typed x11 still counts as Wayland when
// the former is set. Everything else counts as X11, even with DISPLAY unset; opening the display
// is left to find that out. makePlatformServices calls this too, which keeps the report and the
// services in agreement.
SessionChoice chooseSession() {
  const std::string display = environmentVariable("WAYLAND_DISPLAY");
  const std::string type = environmentVariable("XDG_SESSION_TYPE");
  if (!display.empty()) return {true, "WAYLAND_DISPLAY is set (" + display + ")"};
  if (type == "wayland") return {true, "XDG_SESSION_TYPE is wayland"};
  const std::string x = environmentVariable("DISPLAY");
  return {false, "neither WAYLAND_DISPLAY nor XDG_SESSION_TYPE=wayland is set; " +
                     (x.empty() ? std::string("DISPLAY is not set either") : "DISPLAY is " + x)};
}

PlatformCapabilities probePlatformCapabilities() {
  PlatformCapabilities caps;
  const SessionChoice session = chooseSession();
  caps.sessionReason = session.reason;
  // Stays false in a build without Wayland capture, whatever the session is. Such a build goes on
  // to the X11 branch and reports the type "x11", and the session reason explains the difference.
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
  // A recording needs a file to go to, so a missing writer replaces the screen answer whatever the
  // probe said. The picker, telemetry and cursor answers stay as they were.
  if (!caps.backends.writer.available) {
    caps.features.screen =
        no("the media writer cannot write H.264 and AAC: " + caps.backends.writer.detail);
  }
  return caps;
}

}  // namespace norvane
