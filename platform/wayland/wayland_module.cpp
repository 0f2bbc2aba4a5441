// The Wayland backend as a module of its own (see platform/backend_module.h): libwayland-client,
// libpipewire and libsystemd's D-Bus load only in a Wayland session.

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/backend_module.h"
#include "platform/capabilities.h"
#include "platform/wayland/portal_casts.h"
#include "platform/wayland/screen_cast_portal.h"
#include "platform/wayland/wayland_outputs.h"
#include "platform/wayland/wayland_picker.h"
#include "platform/wayland/wayland_screen_capture.h"

namespace norvane {
namespace {

// The screen feature needs both a compositor that lists its outputs and a portal, while the picker
// needs the portal alone. Telemetry and the smooth cursor are refused on both paths.
void probeWayland(PlatformCapabilities& caps) {
  BackendReport& screen = caps.backends.screen;
  screen.name = "wayland";
  // libwayland takes a name that starts with a slash as a full socket path and looks up other
  // names under XDG_RUNTIME_DIR, so only a full path can do without that variable.
  const std::string display = environmentVariable("WAYLAND_DISPLAY");
  // libwayland would say this on standard error itself; the report says it instead.
  if ((display.empty() || display[0] != '/') && environmentVariable("XDG_RUNTIME_DIR").empty()) {
    screen.detail = "no compositor can be reached: XDG_RUNTIME_DIR is not set";
    caps.features.screen = caps.features.picker = no(screen.detail);
    caps.features.telemetry = caps.features.smoothCursor = no(screen.detail);
    return;
  }
  // Both are asked before either result is tested: with no compositor but a working portal, the
  // screen is refused and the picker still offered. If both fail, the screen reports the
  // compositor's error and the picker the portal's.
  auto outputs = wayland::listWaylandOutputs();
  auto portal = wayland::ScreenCastPortal::connect();
  if (!outputs) {
    screen.detail = outputs.error().localizedDescription();
  } else if (!portal) {
    screen.detail = portal.error().localizedDescription();
  } else {
    const wayland::PortalProperties& p = (*portal)->properties();
    screen.available = true;
    // Source types are bits: 3 & kSourceWindow (2) is 2, which reads as monitors and windows; 1 &
    // 2 is 0, monitors only.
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

}  // namespace
}  // namespace norvane

extern "C" __attribute__((visibility("default"))) void norvane_make_wayland_services(
    norvane::WaylandServices* out) {
  // One grant store serves both services, so a stream finds the session its pick opened; with a
  // store each, recording a pick would need a session of its own.
  auto casts = std::make_shared<norvane::wayland::PortalCasts>();
  out->pictures = std::make_unique<norvane::wayland::WaylandScreenCaptureService>(casts);
  out->picker = std::make_unique<norvane::wayland::WaylandContentPicker>(casts);
}

// Dereferences the pointer unchecked, so it must not be null.
extern "C" __attribute__((visibility("default"))) void norvane_probe_wayland(
    norvane::PlatformCapabilities* caps) {
  norvane::probeWayland(*caps);
}
