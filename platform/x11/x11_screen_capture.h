#pragma once

// The screen capture service on an X11 display.
//
// Content: see x11_content.h (RandR monitors as displays, EWMH client windows).
//
// Streams: each stream has a private capture thread with its own X connection. It grabs at most
// one picture per minimumFrameInterval on a fixed time grid (a late tick skips the slots it
// missed rather than bursting), into a pool of queueDepth shared-memory images, and hands each
// screen buffer to the queue registered for screen output with queue.async(). Frames carry status
// complete (0) or idle (1); idle frames repeat the last complete image reference and come once a
// second while nothing changes (see x11_capture_worker.h). The presentation time is the host clock
// at grab time. While nothing changes, the capture thread sleeps on the X connection (damage,
// pointer motion and window events wake it) instead of ticking, and picks up the grid again on
// waking, so a change is grabbed at the next slot as when ticking.
//
// Only screen output (type 0) is produced here. Registering system audio (1) or microphone (2)
// succeeds but delivers nothing: audio comes from the sound server, composed around this service
// (composite_screen_capture.h). The display filter's excluded applications are not honoured: an
// X server without a compositing manager has no cheap way to leave windows out of the root's
// picture.
//
// A stream ends on its own, with one streamDidStopWithError call on its capture thread, when the
// X connection breaks, when the recorded window is destroyed, or when the recorded area leaves the
// screen. After stopCapture's completion no buffer is delivered any more.

#include <memory>
#include <optional>
#include <string>

#include "platform/screen_capture.h"

namespace norvane::x11 {

class X11ScreenCaptureService : public ScreenCaptureService {
 public:
  // `displayName` like ":0"; absent: the DISPLAY environment variable, read when a connection is
  // opened.
  explicit X11ScreenCaptureService(std::optional<std::string> displayName = std::nullopt);

  // Answers on the calling thread, before returning. Opens a connection of its own per request,
  // so an unreachable display fails here with "Cannot open X display ...".
  void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                           std::function<void(Result<ShareableContent>)> completion) override;
  // Checks the configuration only; the display is contacted by startCapture, whose completion
  // (on the capture thread) reports a source that cannot be captured.
  Result<std::shared_ptr<ScreenStream>> createStream(const ContentFilter& filter,
                                                     const StreamConfiguration& config,
                                                     StreamDelegate* delegate) override;

 private:
  std::optional<std::string> displayName_;
};

}  // namespace norvane::x11
