#pragma once

// The picture side of one X11 capture stream. Lives on that stream's capture thread and owns its
// own X connection; nothing here is touched from another thread.
//
// Each tick() makes at most one screen buffer:
// - complete (status 0): a fresh grab. MIT-SHM writes the picture straight into a pooled image
//   backed by shared memory when no scaling is needed; otherwise into one staging segment that is
//   then scaled (libyuv box filter) into the pooled image. The cursor is drawn into the grab when
//   asked for. The presentation time is the host clock just before the grab request.
// - idle (status 1): nothing in the captured area changed since the last complete frame (no
//   damage reported by XDamage, and the drawn cursor neither moved nor changed shape), and no
//   frame went out for a heartbeat (a second): a still screen gives one idle frame a second, not
//   one a tick. No pixels are read or copied; the buffer carries the last complete image again,
//   so that it stays a valid sample buffer, stamped with the tick's time.
// - nothing: no image is free in the pool (the consumer holds them all: the frame is skipped,
//   keeping memory bounded), there is no picture yet (a window that is not mapped), or nothing
//   changed and the heartbeat is not due.
// The first frame after set-up is complete. A display source is grabbed from the root window
// (the display's frame, or the source rectangle within it); a window source from the window's own
// contents through XComposite, so windows above it do not show.
//
// Pointer motion comes as XInput 2 events (raw motion from any device, plus plain motion that
// reaches the root, which is how warps show), so the pointer is only asked for after motion, a
// new cursor shape, a change of the captured window, or on the heartbeat. A server without
// XInput 2 has the pointer asked for on every tick, as the cursor would otherwise freeze.
//
// canSleep() tells the capture thread whether it may block on the connection until the next X
// event (or the heartbeat) instead of ticking: nothing is pending and nothing needs polling.

#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/image_buffer.h"
#include "platform/core/sample_buffer.h"
#include "platform/screen_capture.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_cursor.h"
#include "platform/x11/x11_shm.h"

namespace norvane::x11 {

class CaptureWorker {
 public:
  struct Counters {
    int64_t complete = 0;
    int64_t idle = 0;
    int64_t skipped = 0;  // no free pooled image
  };

  CaptureWorker(ContentFilter filter, StreamConfiguration config,
                std::optional<std::string> displayName);
  ~CaptureWorker();
  CaptureWorker(const CaptureWorker&) = delete;
  CaptureWorker& operator=(const CaptureWorker&) = delete;

  // Connects, checks the extensions and prepares the source. An error fails the stream's start.
  Status setUp();
  // One frame slot (see above). An error ends the stream: the connection is lost, the window
  // was destroyed, or the captured area left the screen.
  Result<std::optional<SampleBuffer>> tick();

  const Counters& counters() const { return counters_; }

  // After a tick: handles events that arrived meanwhile and answers whether nothing is left to
  // do until the next X event or heartbeatDueNs(). Flushes requests first, so that the server
  // has all of ours when the thread blocks. An error ends the stream as one from tick() does.
  Result<bool> canSleep();
  // Host-clock time of the next heartbeat tick.
  int64_t heartbeatDueNs() const { return heartbeatDueNs_; }
  // The connection's socket, readable when an event (or the connection's end) arrives.
  int fileDescriptor() const;
  // Heartbeat period: the longest the thread sleeps, and the cadence of idle frames.
  static constexpr int64_t kHeartbeatNs = 1'000'000'000;

 private:
  struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
  };
  struct CursorState {
    bool visible = false;
    int x = 0;  // top-left of the cursor picture in area coordinates
    int y = 0;
    uint32_t serial = 0;
    friend bool operator==(const CursorState&, const CursorState&) = default;
  };

  struct Pointer {
    bool onScreen = false;  // on our screen (relative to the window or root below)
    int x = 0;
    int y = 0;
  };

  Status setUpWindow();
  void setUpPointerEvents();
  std::optional<Error> drainEvents();
  Status renamePixmap();
  Status refreshGeometry();
  Area currentArea() const;
  Result<bool> areaDamaged(const Area& area);
  Result<CursorState> cursorState(const Area& area, bool heartbeat);
  Result<std::optional<SampleBuffer>> grab(const Area& area, const CursorState& cursor);
  std::optional<SampleBuffer> idleFrame(int64_t nowNs, bool heartbeat);
  Error windowClosedError() const;
  Result<bool> windowExists();

  ContentFilter filter_;
  StreamConfiguration config_;
  std::optional<std::string> displayName_;
  std::unique_ptr<Connection> conn_;

  bool isWindow_ = false;
  xcb_window_t window_ = 0;     // window source
  xcb_drawable_t damaged_ = 0;  // what the damage object watches: root or window
  Area displayArea_;            // display source: root coordinates
  int windowWidth_ = 0;         // window source: current size
  int windowHeight_ = 0;
  int windowBorder_ = 0;
  bool windowMapped_ = false;
  xcb_pixmap_t pixmap_ = 0;  // the window's contents (XComposite), 0 when not named
  bool pixmapStale_ = true;
  bool geometryStale_ = false;  // moved, resized or reparented: ask the server for the geometry

  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
  uint8_t damageEventBase_ = 0;
  uint8_t fixesEventBase_ = 0;
  bool damagePending_ = false;
  bool dirty_ = true;  // the next frame must be complete

  bool drawCursor_ = false;
  CursorImage cursor_;
  bool cursorStale_ = true;
  uint8_t inputOpcode_ = 0;       // XInput's major opcode, for its generic events
  bool pointerByEvents_ = false;  // XInput 2 reports motion; else the pointer is polled
  bool pointerStale_ = true;      // ask the pointer on the next tick
  Pointer pointer_;               // as last asked
  int64_t heartbeatDueNs_ = 0;
  std::optional<CursorState> lastCursor_;  // as drawn into lastImage_

  int outWidth_ = 0;
  int outHeight_ = 0;
  std::unique_ptr<ImageBufferPool> pool_;
  std::map<const uint8_t*, xcb_shm_seg_t> segments_;  // pooled image memory -> its segment
  std::optional<Error> poolError_;
  std::shared_ptr<SharedMemory> staging_;  // grabs that are scaled afterwards
  ImageRef lastImage_;

  Counters counters_;
};

}  // namespace norvane::x11
