#pragma once

// The screen capture service of a Wayland session: the xdg-desktop-portal ScreenCast interface
// for the permission and the choice of source, a PipeWire stream for the pictures.
//
// Content: the compositor's outputs as displays (wayland_outputs.h); no windows, since Wayland
// shows no client the others' windows (a window can still be picked, where the portal offers
// windows, through WaylandContentPicker).
//
// Streams: startCapture gets the portal session for the filter's source from PortalCasts (the one
// kept from an earlier pick or recording, or a new one, which may show the portal's chooser), opens
// a PipeWire remote for it and connects a PipeWire stream (pipewire_capture.h: pictures only on
// change, idle frames once a second while nothing changes, host-clock stamps). All of that runs on
// a thread of the stream's own; its completion comes from there, and a stopCapture meanwhile gives
// up the wait (the chooser's too). Screen buffers are handed to the queue registered for screen
// output with queue.async(), as the X11 backend does; audio outputs are accepted and stay silent
// (audio comes from the sound server, composite_screen_capture.h).
//
// A stream ends on its own, with one streamDidStopWithError call on its screen queue, when the
// cast ends (the compositor exits, the cast is revoked, PipeWire goes away); the session is then
// forgotten, so the next recording asks the portal again. After stopCapture's completion no
// buffer is delivered any more.

#include <memory>

#include "platform/screen_capture.h"
#include "platform/wayland/portal_casts.h"

namespace norvane::wayland {

class WaylandScreenCaptureService : public ScreenCaptureService {
 public:
  explicit WaylandScreenCaptureService(std::shared_ptr<PortalCasts> casts);

  // Answers on the calling thread, before returning.
  void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                           std::function<void(Result<ShareableContent>)> completion) override;
  // Checks the configuration only; the portal is asked by startCapture.
  Result<std::shared_ptr<ScreenStream>> createStream(const ContentFilter& filter,
                                                     const StreamConfiguration& config,
                                                     StreamDelegate* delegate) override;

 private:
  std::shared_ptr<PortalCasts> casts_;
};

}  // namespace norvane::wayland
