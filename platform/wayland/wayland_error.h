#pragma once

// The "Wayland" error domain: one code per way the portal screen cast can fail, for the screen
// capture service, the picker and the stream of a Wayland session.

#include <cstdint>
#include <string>

#include "platform/core/error.h"

namespace norvane::wayland {

inline constexpr const char* kErrorDomain = "Wayland";

enum WaylandErrorCode : int64_t {
  kCannotConnect = 1,       // no compositor at WAYLAND_DISPLAY
  kPortalUnavailable = 2,   // no session bus, or no screen-cast portal on it
  kPortalFailed = 3,        // the portal answered a request with an error
  kSelectionCancelled = 4,  // the user dismissed the portal's chooser
  kPipeWireFailed = 5,      // the PipeWire remote or stream could not be set up
  kStreamEnded = 6,         // the cast ended on its own (compositor gone, cast revoked)
  kInvalidSource = 7,       // a filter or configuration that cannot be cast
  kPickerBusy = 8,          // a chooser is already showing
};

inline Error waylandError(WaylandErrorCode code, std::string description) {
  return Error(kErrorDomain, code, std::move(description));
}

}  // namespace norvane::wayland
