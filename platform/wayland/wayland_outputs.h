#pragma once

// The compositor's outputs (monitors) as a Wayland client sees them, and a watch on the
// compositor itself. Only monitors can be listed on Wayland: applications' windows are not shown
// to other clients, so the portal's chooser is the only way to one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/geometry.h"

struct wl_display;

namespace norvane::wayland {

struct WaylandOutput {
  // Stable for the life of the compositor and the same in every process: a hash of the
  // output's connector name ("HEADLESS-1", "DP-2"), or the registry's number for a compositor
  // that names no outputs.
  uint32_t id = 0;
  std::string name;
  Rect frame;          // logical coordinates of the compositor's layout (xdg-output), in points
  int pixelWidth = 0;  // the current mode
  int pixelHeight = 0;
};

// The outputs of the compositor at `displayName` (absent: WAYLAND_DISPLAY), in the order the
// compositor announces them. Fails with kCannotConnect when no compositor answers.
Result<std::vector<WaylandOutput>> listWaylandOutputs(
    const std::optional<std::string>& displayName = std::nullopt);

// The identifier of an output named `name` (see WaylandOutput::id).
uint32_t outputIdentifier(const std::string& name);

// A connection to the compositor kept only to see it go: its descriptor becomes readable (or
// hangs up) when the compositor sends something or exits. Used from one thread at a time.
class CompositorWatch {
 public:
  static Result<std::unique_ptr<CompositorWatch>> open(
      const std::optional<std::string>& displayName = std::nullopt);
  ~CompositorWatch();
  CompositorWatch(const CompositorWatch&) = delete;
  CompositorWatch& operator=(const CompositorWatch&) = delete;

  int fileDescriptor() const;
  // Reads what the compositor sent; false once the compositor has gone.
  bool dispatch();

 private:
  explicit CompositorWatch(wl_display* display) : display_(display) {}
  wl_display* display_;
};

}  // namespace norvane::wayland
