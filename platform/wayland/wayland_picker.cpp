/*
 * Runs each accepted chooser request on a detached thread and reports its outcome to the observer.
 * Two values under one mutex track it: showing_ falls before the observer is called, running_ only
 * after, so a new request can start from the callback while the destructor still waits for the old
 * one.
 */
#include "platform/wayland/wayland_picker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "platform/wayland/wayland_error.h"

namespace norvane::wayland {

WaylandContentPicker::WaylandContentPicker(std::shared_ptr<PortalCasts> casts)
    : casts_(std::move(casts)), cancelFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WaylandContentPicker::~WaylandContentPicker() {
  if (cancelFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(cancelFd_, &one, sizeof one);
  }
  {
    std::unique_lock lock(mutex_);
    // Waiting on showing_ would let the picker die during a callback. For the same reason it must
    // not be destroyed from one: that thread's count falls only after the callback returns.
    answered_.wait(lock, [this] { return running_ == 0; });
  }
  if (cancelFd_ >= 0) close(cancelFd_);
}

void WaylandContentPicker::present(const PickerConfiguration& configuration,
                                   ContentPickerObserver* observer) {
  {
    std::lock_guard lock(mutex_);
    if (showing_) {
      observer->pickerStartDidFailWithError(
          waylandError(kPickerBusy, "The screen chooser is already showing."));
      return;
    }
    showing_ = true;
    ++running_;
  }
  std::thread([this, configuration, observer] {
    auto picked = casts_->pick(configuration.allowsWindow, configuration.allowsDisplay, cancelFd_);
    {
      std::lock_guard done(mutex_);
      showing_ = false;
    }
    // The observer may present again from here: showing_ is already false.
    if (picked.ok()) {
      observer->pickerDidUpdateWithFilter(*picked);
    } else if (picked.error().domain == kErrorDomain &&
               picked.error().code == kSelectionCancelled) {
      // Codes are unique only within a domain, so both were compared.
      observer->pickerDidCancel();
    } else {
      observer->pickerStartDidFailWithError(picked.error());
    }
    // The last use of the picker: told under its lock, so that its destructor cannot end before.
    std::lock_guard done(mutex_);
    --running_;
    answered_.notify_all();
  }).detach();
}

}  // namespace norvane::wayland
