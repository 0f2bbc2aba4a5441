/*
 * Lists the compositor's monitors over a short-lived connection, and can hold another connection
 * open just to notice the compositor exit. In a listing, registry events bind the outputs and the
 * xdg-output manager, listeners fill one record per output, and the records are then turned into
 * the public entries. The listeners run inside the roundtrips on the calling thread, so the
 * records need no lock but must not be read before the last roundtrip.
 */
#include "platform/wayland/wayland_outputs.h"

#include <wayland-client.h>

#include <cerrno>
#include <cstring>

#include "platform/wayland/wayland_error.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace norvane::wayland {
namespace {

struct Output {
  uint32_t globalName = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdgOutput = nullptr;
  std::string name;
  int x = 0, y = 0;  // from wl_output, when xdg-output is missing
  int logicalX = 0, logicalY = 0, logicalWidth = 0, logicalHeight = 0;
  // Set by the position event; decides whether the frame comes from xdg-output or is worked out
  // from the mode.
  bool logical = false;
  int pixelWidth = 0, pixelHeight = 0;
  int scale = 1;
  int transform = WL_OUTPUT_TRANSFORM_NORMAL;
};

struct Registry {
  std::vector<std::unique_ptr<Output>> outputs;
  zxdg_output_manager_v1* manager = nullptr;
};

void onGeometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t,
                const char*, const char*, int32_t transform) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
  o->transform = transform;
}
void onMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  auto* o = static_cast<Output*>(data);
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    o->pixelWidth = width;
    o->pixelHeight = height;
  }
}
// libwayland aborts on an event whose listener entry is null, so unused events still need an empty
// handler.
void onDone(void*, wl_output*) {}
void onScale(void* data, wl_output*, int32_t factor) {
  // Kept at 1 or more because the fallback frame divides by it.
  static_cast<Output*>(data)->scale = factor > 0 ? factor : 1;
}
void onName(void* data, wl_output*, const char* name) {
  auto* o = static_cast<Output*>(data);
  // Yields to a name already set, while onXdgName overwrites, so the xdg-output name wins
  // whichever event comes first.
  if (o->name.empty() && name) o->name = name;
}
void onDescription(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {onGeometry, onMode, onDone,
                                            onScale,    onName, onDescription};

void onLogicalPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* o = static_cast<Output*>(data);
  o->logicalX = x;
  o->logicalY = y;
  o->logical = true;
}
void onLogicalSize(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
  auto* o = static_cast<Output*>(data);
  o->logicalWidth = width;
  o->logicalHeight = height;
}
void onXdgDone(void*, zxdg_output_v1*) {}
void onXdgName(void* data, zxdg_output_v1*, const char* name) {
  auto* o = static_cast<Output*>(data);
  if (name) o->name = name;
}
void onXdgDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener = {onLogicalPosition, onLogicalSize, onXdgDone,
                                                    onXdgName, onXdgDescription};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  auto* r = static_cast<Registry*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto o = std::make_unique<Output>();
    o->globalName = name;
    // Capped at what the listener table covers: its six handlers reach up to version 4, and a
    // higher version could bring events without a handler.
    o->output = static_cast<wl_output*>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
    // The listener keeps this raw pointer. It stays good when the vector grows, because only the
    // unique_ptr moves, not the Output.
    wl_output_add_listener(o->output, &kOutputListener, o.get());
    r->outputs.push_back(std::move(o));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    r->manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
  }
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

Result<wl_display*> connectTo(const std::optional<std::string>& displayName) {
  // A null name lets libwayland choose from the environment; the variable is read below only for
  // the message. The caller must disconnect the returned display.
  wl_display* display = wl_display_connect(displayName ? displayName->c_str() : nullptr);
  if (!display) {
    const char* env = std::getenv("WAYLAND_DISPLAY");
    return waylandError(kCannotConnect,
                        "Cannot connect to the Wayland compositor " +
                            (displayName ? *displayName : std::string(env ? env : "wayland-0")) +
                            ": " + std::strerror(errno) + ".");
  }
  return display;
}

}  // namespace

uint32_t outputIdentifier(const std::string& name) {
  // FNV-1a: the same in every process, unlike the registry's numbers' order.
  uint32_t hash = 2166136261u;
  // Unsigned bytes keep values above 127 from sign-extending, and the product wraps modulo 2^32.
  // For "a" the result is 0xe40c292c.
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  return hash == 0 ? 1 : hash;
}

Result<std::vector<WaylandOutput>> listWaylandOutputs(
    const std::optional<std::string>& displayName) {
  auto connected = connectTo(displayName);
  if (!connected.ok()) return connected.error();
  wl_display* display = *connected;
  Registry state;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &state);
  // Globals, then their first events, then the xdg-output answers.
  int r = wl_display_roundtrip(display);
  // Done after the first roundtrip rather than in onGlobal, because the manager may be announced
  // after some of the outputs.
  if (r >= 0 && state.manager) {
    for (auto& o : state.outputs) {
      o->xdgOutput = zxdg_output_manager_v1_get_xdg_output(state.manager, o->output);
      zxdg_output_v1_add_listener(o->xdgOutput, &kXdgOutputListener, o.get());
    }
  }
  // A failed roundtrip leaves r negative and skips the later ones, but the cleanup below still
  // runs.
  if (r >= 0) r = wl_display_roundtrip(display);
  if (r >= 0) r = wl_display_roundtrip(display);
  std::vector<WaylandOutput> outputs;
  for (auto& o : state.outputs) {
    WaylandOutput out;
    out.name = o->name;
    out.id = o->name.empty() ? o->globalName : outputIdentifier(o->name);
    out.pixelWidth = o->pixelWidth;
    out.pixelHeight = o->pixelHeight;
    if (o->logical) {
      out.frame = Rect{static_cast<double>(o->logicalX), static_cast<double>(o->logicalY),
                       static_cast<double>(o->logicalWidth), static_cast<double>(o->logicalHeight)};
    } else {
      // Without xdg-output: the mode divided by the integer scale, turned when the output is.
      const bool turned = o->transform % 2 == 1;
      // Odd transforms are the quarter turns, flipped or not, which swap the sides. A 3840x2160
      // mode at scale 2 with transform 1 gives w = 2160 / 2 = 1080 and h = 3840 / 2 = 1920.
      const int w = (turned ? o->pixelHeight : o->pixelWidth) / o->scale;
      const int h = (turned ? o->pixelWidth : o->pixelHeight) / o->scale;
      out.frame = Rect{static_cast<double>(o->x), static_cast<double>(o->y), static_cast<double>(w),
                       static_cast<double>(h)};
    }
    outputs.push_back(std::move(out));
    if (o->xdgOutput) zxdg_output_v1_destroy(o->xdgOutput);
    // The release request exists only from version 3 on; for an older binding just the client's
    // proxy can be destroyed.
    if (wl_output_get_version(o->output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
      wl_output_release(o->output);
    } else {
      wl_output_destroy(o->output);
    }
  }
  if (state.manager) zxdg_output_manager_v1_destroy(state.manager);
  wl_registry_destroy(registry);
  // Read before the disconnect, which frees the display that holds the error.
  const int failure = r < 0 ? wl_display_get_error(display) : 0;
  wl_display_disconnect(display);
  if (r < 0) {
    return waylandError(kCannotConnect, std::string("The Wayland compositor broke the "
                                                    "connection: ") +
                                            std::strerror(failure) + ".");
  }
  return outputs;
}

Result<std::unique_ptr<CompositorWatch>> CompositorWatch::open(
    const std::optional<std::string>& displayName) {
  auto connected = connectTo(displayName);
  if (!connected.ok()) return connected.error();
  return std::unique_ptr<CompositorWatch>(new CompositorWatch(*connected));
}

CompositorWatch::~CompositorWatch() {
  wl_display_disconnect(display_);
}

int CompositorWatch::fileDescriptor() const {
  // Still owned by the display: callers may poll it but must not close it.
  return wl_display_get_fd(display_);
}

// Blocks while nothing has arrived, so call it once the descriptor is readable.
bool CompositorWatch::dispatch() {
  // Nothing is bound, so whatever comes is handled by the library itself; a closed socket is
  // the compositor's end.
  if (wl_display_dispatch(display_) < 0) return false;
  // EAGAIN only means that the socket's buffer is full, so the compositor still counts as alive.
  return wl_display_flush(display_) >= 0 || errno == EAGAIN;
}

}  // namespace norvane::wayland
