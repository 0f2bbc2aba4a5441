#include "capture/telemetry/pointer_telemetry.h"

#include "capture/protocol.h"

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

PointerTelemetry::PointerTelemetry(PointerService* pointer, SerialQueue& captureQueue,
                                   SerialQueue& mainThread, std::function<MediaTime()> hostClock)
    : pointer_(pointer),
      queue_(captureQueue),
      mainThread_(mainThread),
      hostClock_(std::move(hostClock)) {}

PointerTelemetry::~PointerTelemetry() {
  if (pointer_) pointer_->setObserver(nullptr);
  queue_.sync([this] { stop(); });
  // A shape tick in flight may still hand a report to the capture queue.
  if (&mainThread_ != &mainQueue()) mainThread_.sync([] {});
  queue_.sync([] {});
}

void PointerTelemetry::start(const Rect& bounds, bool clicks, bool shapes) {
  bounds_ = bounds;
  origin_.reset();
  if (shapeTimer_) shapeTimer_->cancel();
  shapeTimer_.reset();
  {
    // The first tick hands on the current cursor again.
    std::lock_guard lock(cursorMutex_);
    lastCursorData_.clear();
  }
  if (shapes && pointer_) {
    shapeTimer_ =
        std::make_unique<OnDemandTimer>(mainThread_, kShapePeriod, [this] { shapeTick(); });
    shapeTimer_->request();
  }

  if (clickTimer_) clickTimer_->cancel();
  clickTimer_.reset();
  // A button already held now is not a press, nor is one counted before.
  const MouseButtons held = pointer_ ? pointer_->buttons() : MouseButtons{};
  leftDown_ = held.left;
  rightDown_ = held.right;
  leftPresses_ = held.leftPresses;
  rightPresses_ = held.rightPresses;
  leftCountedAhead_ = rightCountedAhead_ = false;
  if (clicks && pointer_) {
    clickTimer_ = std::make_unique<OnDemandTimer>(queue_, kClickPeriod, [this] { clickTick(); });
    clickTimer_->request();
  }
  if ((shapeTimer_ || clickTimer_) && pointer_) pointer_->setObserver(this);
}

void PointerTelemetry::reportFrom(MediaTime origin) {
  origin_ = origin;
  if (clickTimer_) clickTimer_->request();
  if (shapeTimer_) shapeTimer_->request();
}

void PointerTelemetry::stop() {
  origin_.reset();
  if (shapeTimer_) shapeTimer_->cancel();
  shapeTimer_.reset();
  if (clickTimer_) clickTimer_->cancel();
  clickTimer_.reset();
}

void PointerTelemetry::pointerButtonsMayHaveChanged() {
  // The timers belong to the capture queue, where stop() cancels them.
  queue_.async([this] {
    if (clickTimer_) clickTimer_->request();
  });
}

void PointerTelemetry::pointerCursorMayHaveChanged() {
  queue_.async([this] {
    if (shapeTimer_) shapeTimer_->request();
  });
}

void PointerTelemetry::clickTick() {
  const MouseButtons now = pointer_->buttons();
  if (!origin_) {
    // Taps before the recording begins (during the countdown, say) are not its clicks; a button
    // held at the origin is.
    leftPresses_ = now.leftPresses;
    rightPresses_ = now.rightPresses;
    return;
  }
  // Every press since the last tick, however short: a tap is pressed and released between two
  // ticks and never shows as held.
  const uint64_t left =
      pressesSinceLastTick(now.left, now.leftPresses, leftDown_, leftPresses_, leftCountedAhead_);
  const uint64_t right = pressesSinceLastTick(now.right, now.rightPresses, rightDown_,
                                              rightPresses_, rightCountedAhead_);
  if (left == 0 && right == 0) return;

  // Each press is one report, on this tick of the sampler's grid. A press outside the recorded
  // area is not reported, then or later.
  auto at = pointer_->location();
  if (!at || !contains(bounds_, *at)) return;
  const double t = (hostClock_() - *origin_).seconds();
  auto report = [&](int button) {
    emit(Json{{"event", "cursor-click"},
              {"t", t},
              {"x", (at->x - bounds_.x) / bounds_.width},
              {"y", (at->y - bounds_.y) / bounds_.height},
              {"button", button}});
  };
  for (uint64_t i = 0; i < left; ++i) report(0);
  // A right press while the left button is held reports the left one, as the held state says.
  for (uint64_t i = 0; i < right; ++i) report(now.left ? 0 : 1);
}

void PointerTelemetry::shapeTick() {
  auto cursor = pointer_->currentCursor();
  if (!cursor) return;
  std::vector<uint8_t> bytes = cursorPictureBytes(*cursor);
  const Point hotSpot{static_cast<double>(cursor->hotX), static_cast<double>(cursor->hotY)};
  {
    std::lock_guard lock(cursorMutex_);
    if (bytes == lastCursorData_ && hotSpot == lastCursorHotSpot_) return;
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
    lastCursorData_ = std::move(bytes);
    lastCursorHotSpot_ = hotSpot;
  }
  queue_.async([this, shape = std::move(*shape)] { reportShape(shape); });
}

void PointerTelemetry::reportShape(const CursorShape& shape) {
  if (origin_) {
    if (auto at = pointer_->location()) {
      emit(Json{{"event", "cursor-shape"},
                {"t", (hostClock_() - *origin_).seconds()},
                {"x", (at->x - bounds_.x) / bounds_.width},
                {"y", (at->y - bounds_.y) / bounds_.height},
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
  lastCursorData_.clear();
}

}  // namespace norvane
