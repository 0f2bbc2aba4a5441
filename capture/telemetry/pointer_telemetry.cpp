// The pointer telemetry of the recording controller: a click sampler on the capture queue and a
// cursor-shape sampler on the main thread's queue, both silent until the recording takes media.
//
// The samplers read the pointer service, which answers from state that its backend keeps current
// by events. Their timers tick on a fixed 8 ms and 16 ms grid, but only when the service reports
// a change (and once when tracking starts and when the origin is set): a tick at a grid point
// when nothing changed would find nothing new, so the events and their times are those of
// samplers that tick every period, and a still pointer costs no wake-up at all.

#include <chrono>

#include "capture/capture.h"

namespace norvane {
namespace {

constexpr std::chrono::milliseconds kShapePeriod{16};
constexpr std::chrono::milliseconds kClickPeriod{8};

// Presses of one button since the last tick. The service's count is the truth, since a tap never
// shows as held. Its held state may lag behind the count (it is asked for after the press event
// came), so a press counted while the button still looked up shows again as the button going down
// at a later tick: that edge is the same press, not a new one. A button seen going down with no
// press counted at all (held since before the origin, or a service without counts) is one press.
uint64_t pressesSinceLastTick(bool down, uint64_t count, bool& wasDown, uint64_t& lastCount,
                              bool& countedAhead) {
  uint64_t presses = count - lastCount;
  if (presses > 0) {
    countedAhead = !down;
  } else if (down && !wasDown) {
    presses = countedAhead ? 0 : 1;
    countedAhead = false;
  }
  lastCount = count;
  wasDown = down;
  return presses;
}

// Minimum edges inside, maximum edges outside.
bool contains(const Rect& r, const Point& p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

}  // namespace

void Capture::startClickTracking() {
  if (shapeTimer) shapeTimer->cancel();
  shapeTimer.reset();
  {
    // The first tick hands on the current cursor again.
    std::lock_guard lock(cursorMutex_);
    lastCursorData.clear();
  }
  if (shapeTelemetry && services_.pointer) {
    shapeTimer =
        std::make_unique<OnDemandTimer>(*mainThreadQueue, kShapePeriod, [this] { shapeTick(); });
    shapeTimer->request();
  }

  if (clickTimer) clickTimer->cancel();
  clickTimer.reset();
  // A button already held now is not a press, nor is one counted before.
  const MouseButtons held = services_.pointer ? services_.pointer->buttons() : MouseButtons{};
  leftDown = held.left;
  rightDown = held.right;
  leftPresses_ = held.leftPresses;
  rightPresses_ = held.rightPresses;
  leftCountedAhead_ = rightCountedAhead_ = false;
  if (clickTelemetry && services_.pointer) {
    clickTimer = std::make_unique<OnDemandTimer>(queue, kClickPeriod, [this] { clickTick(); });
    clickTimer->request();
  }
  if ((shapeTimer || clickTimer) && services_.pointer) services_.pointer->setObserver(this);
}

void Capture::pointerButtonsMayHaveChanged() {
  // The timers belong to the capture queue, where the stop cancels them.
  queue.async([this] {
    if (clickTimer) clickTimer->request();
  });
}

void Capture::pointerCursorMayHaveChanged() {
  queue.async([this] {
    if (shapeTimer) shapeTimer->request();
  });
}

void Capture::clickTick() {
  const MouseButtons now = services_.pointer->buttons();
  if (!accepting || !origin) {
    // Taps before the recording begins (during the countdown, say) are not its clicks; a button
    // held at the origin is.
    leftPresses_ = now.leftPresses;
    rightPresses_ = now.rightPresses;
    return;
  }
  // Every press since the last tick, however short: a tap is pressed and released between two
  // ticks and never shows as held.
  const uint64_t left =
      pressesSinceLastTick(now.left, now.leftPresses, leftDown, leftPresses_, leftCountedAhead_);
  const uint64_t right = pressesSinceLastTick(now.right, now.rightPresses, rightDown, rightPresses_,
                                              rightCountedAhead_);
  if (left == 0 && right == 0) return;

  // Each press is one report, on this tick of the sampler's grid. A press outside the recorded
  // area is not reported, then or later.
  auto at = services_.pointer->location();
  if (!at || !contains(captureBounds, *at)) return;
  const double t = (hostClock() - *origin).seconds();
  auto report = [&](int button) {
    emit(Json{{"event", "cursor-click"},
              {"t", t},
              {"x", (at->x - captureBounds.x) / captureBounds.width},
              {"y", (at->y - captureBounds.y) / captureBounds.height},
              {"button", button}});
  };
  for (uint64_t i = 0; i < left; ++i) report(0);
  // A right press while the left button is held reports the left one, as the held state says.
  for (uint64_t i = 0; i < right; ++i) report(now.left ? 0 : 1);
}

void Capture::shapeTick() {
  auto cursor = services_.pointer->currentCursor();
  if (!cursor) return;
  std::vector<uint8_t> bytes = cursorPictureBytes(*cursor);
  const Point hotSpot{static_cast<double>(cursor->hotX), static_cast<double>(cursor->hotY)};
  {
    std::lock_guard lock(cursorMutex_);
    if (bytes == lastCursorData && hotSpot == lastCursorHotSpot) return;
  }
  // A picture that cannot be reported is not remembered, so the next tick looks again; the same
  // picture would fail the same way, so it is not encoded again until the picture changes.
  if (bytes == unreportableCursorData_) return;
  std::optional<CursorShape> shape = makeCursorShape(*cursor);
  if (!shape) {
    unreportableCursorData_ = std::move(bytes);
    return;
  }
  unreportableCursorData_.clear();
  {
    std::lock_guard lock(cursorMutex_);
    lastCursorData = std::move(bytes);
    lastCursorHotSpot = hotSpot;
  }
  queue.async([this, shape = std::move(*shape)] { reportShape(shape); });
}

void Capture::reportShape(const CursorShape& shape) {
  if (accepting && origin) {
    if (auto at = services_.pointer->location()) {
      emit(Json{{"event", "cursor-shape"},
                {"t", (hostClock() - *origin).seconds()},
                {"x", (at->x - captureBounds.x) / captureBounds.width},
                {"y", (at->y - captureBounds.y) / captureBounds.height},
                {"image", shape.pngBase64},
                {"hotX", shape.hotSpot.x},
                {"hotY", shape.hotSpot.y},
                {"width", shape.width},
                {"height", shape.height}});
      return;
    }
  }
  // Not reported: forgetting it makes the next shape tick hand it on again, so the cursor shown
  // when the recording begins is reported right after the origin.
  std::lock_guard lock(cursorMutex_);
  lastCursorData.clear();
}

}  // namespace norvane
