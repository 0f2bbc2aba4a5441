#pragma once

// An in-process stand-in for the pointer service, for controller tests: the test sets what the
// pointer does and counts what the controller asked.

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/pointer.h"

namespace norvane {

class FakePointerService : public PointerService {
 public:
  void setObserver(PointerObserver* observer) override {
    std::lock_guard lock(mutex_);
    observer_ = observer;
  }
  MouseButtons buttons() override {
    std::lock_guard lock(mutex_);
    ++buttonReads_;
    return buttons_;
  }
  std::optional<Point> location() override {
    std::lock_guard lock(mutex_);
    return location_;
  }
  std::optional<CursorPicture> currentCursor() override {
    std::lock_guard lock(mutex_);
    ++cursorReads_;
    return cursor_;
  }

  // Each change tells the observer, as a real service does. A button that goes down counts as
  // a press.
  void setButtons(MouseButtons b) {
    std::lock_guard lock(mutex_);
    const uint64_t left = buttons_.leftPresses + (b.left && !buttons_.left ? 1 : 0);
    const uint64_t right = buttons_.rightPresses + (b.right && !buttons_.right ? 1 : 0);
    buttons_ = b;
    buttons_.leftPresses = left;
    buttons_.rightPresses = right;
    if (observer_) observer_->pointerButtonsMayHaveChanged();
  }
  // The held state alone, counts untouched: what a service shows when its held state catches up
  // with a press it counted earlier (see tap()).
  void setHeld(bool left, bool right) {
    std::lock_guard lock(mutex_);
    buttons_.left = left;
    buttons_.right = right;
    if (observer_) observer_->pointerButtonsMayHaveChanged();
  }
  // Presses and releases too quick to show in the held state: only the counts move.
  void tap(bool right, int times = 1) {
    std::lock_guard lock(mutex_);
    (right ? buttons_.rightPresses : buttons_.leftPresses) += static_cast<uint64_t>(times);
    if (observer_) observer_->pointerButtonsMayHaveChanged();
  }
  void setLocation(std::optional<Point> p) {
    std::lock_guard lock(mutex_);
    location_ = p;
  }
  void setCursor(std::optional<CursorPicture> c) {
    std::lock_guard lock(mutex_);
    cursor_ = std::move(c);
    if (observer_) observer_->pointerCursorMayHaveChanged();
  }
  int buttonReads() {
    std::lock_guard lock(mutex_);
    return buttonReads_;
  }
  int cursorReads() {
    std::lock_guard lock(mutex_);
    return cursorReads_;
  }

 private:
  std::mutex mutex_;
  MouseButtons buttons_;                 // guarded by mutex_
  std::optional<Point> location_;        // guarded by mutex_
  std::optional<CursorPicture> cursor_;  // guarded by mutex_
  int buttonReads_ = 0;                  // guarded by mutex_
  int cursorReads_ = 0;                  // guarded by mutex_
  PointerObserver* observer_ = nullptr;  // guarded by mutex_
};

}  // namespace norvane
