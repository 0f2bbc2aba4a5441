#pragma once

// Pointer telemetry of a recording: `cursor-click` and `cursor-shape` events, timed from the
// recording's origin, positioned as fractions of the recorded area.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/telemetry/cursor_shape.h"
#include "platform/core/dispatch/serial_queue.h"
#include "platform/core/dispatch/timer.h"
#include "platform/core/geometry.h"
#include "platform/core/media_time.h"
#include "platform/pointer.h"

namespace norvane {

// The click sampler (on the capture queue, an 8 ms grid) and the cursor-shape sampler (on the
// main thread's queue, a 16 ms grid, where the cursor is read). Their timers tick only when the
// pointer service reports a change, and once when sampling starts and when reporting begins: a
// tick at a grid point with nothing changed would find nothing new, so the events and their times
// are those of samplers that tick every period, and a still pointer costs no wake-up.
//
// start(), reportFrom() and stop() are called on the capture queue, which owns the timers, the
// area, the origin and the button state. The last reported cursor is shared between the shape
// tick (main thread) and the report step (capture queue) under a mutex of its own.
class PointerTelemetry : public PointerObserver {
 public:
  // `pointer` may be null (no telemetry then); it outlives this. `hostClock` stamps the events.
  PointerTelemetry(PointerService* pointer, SerialQueue& captureQueue, SerialQueue& mainThread,
                   std::function<MediaTime()> hostClock);
  // Detaches from the pointer service and lets ticks and reports already queued run out.
  ~PointerTelemetry() override;
  PointerTelemetry(const PointerTelemetry&) = delete;
  PointerTelemetry& operator=(const PointerTelemetry&) = delete;

  // Runs the samplers asked for over `bounds` (global coordinates, points), replacing those of an
  // earlier recording. They report nothing until reportFrom(). A button held now is no press.
  void start(const Rect& bounds, bool clicks, bool shapes);
  // The recording takes media from `origin` on: presses and shapes are reported from now, a
  // button held and the cursor shown at once.
  void reportFrom(MediaTime origin);
  // The samplers stop; once this returns nothing more is reported.
  void stop();

  // PointerObserver, on the pointer service's thread: the samplers tick at their next point.
  void pointerButtonsMayHaveChanged() override;
  void pointerCursorMayHaveChanged() override;

 private:
  void clickTick();                            // on the capture queue
  void shapeTick();                            // on the main thread's queue
  void reportShape(const CursorShape& shape);  // on the capture queue

  PointerService* pointer_;
  SerialQueue& queue_;
  SerialQueue& mainThread_;
  std::function<MediaTime()> hostClock_;

  // Only on the capture queue.
  std::unique_ptr<OnDemandTimer> shapeTimer_;  // ticks on mainThread_
  std::unique_ptr<OnDemandTimer> clickTimer_;
  Rect bounds_;
  std::optional<MediaTime> origin_;  // set while the recording takes media
  bool leftDown_ = false;
  bool rightDown_ = false;
  // The pointer service's press counts as of the last click tick.
  uint64_t leftPresses_ = 0;
  uint64_t rightPresses_ = 0;
  // A press was counted while its button still looked up.
  bool leftCountedAhead_ = false;
  bool rightCountedAhead_ = false;

  std::mutex cursorMutex_;
  std::vector<uint8_t> lastCursorData_;          // guarded by cursorMutex_
  Point lastCursorHotSpot_{-1, -1};              // guarded by cursorMutex_
  std::vector<uint8_t> unreportableCursorData_;  // only on mainThread_
};

}  // namespace norvane
