#include "platform/wayland/wayland_picker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/wayland/wayland_error.h"

namespace norvane::wayland {

WaylandContentPicker::WaylandContentPicker(std::shared_ptr<PortalCasts> casts)
    : casts_(std::move(casts)), cancelFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WaylandContentPicker::~WaylandContentPicker() {
  if (cancelFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(cancelFd_, &one, sizeof one);
  }
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
  if (cancelFd_ >= 0) close(cancelFd_);
}

void WaylandContentPicker::present(const PickerConfiguration& configuration,
                                   ContentPickerObserver* observer) {
  std::thread previous;
  {
    std::lock_guard lock(mutex_);
    if (showing_) {
      observer->pickerStartDidFailWithError(
          waylandError(kPickerBusy, "The screen chooser is already showing."));
      return;
    }
    showing_ = true;
    previous = std::move(thread_);
  }
  // The previous picking has answered (showing_ was false); its thread is ending or ended.
  if (previous.joinable()) {
    if (previous.get_id() == std::this_thread::get_id()) {
      previous.detach();  // presenting again from the observer's answer, on that thread
    } else {
      previous.join();
    }
  }
  std::lock_guard lock(mutex_);
  thread_ = std::thread([this, configuration, observer] {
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
      observer->pickerDidCancel();
    } else {
      observer->pickerStartDidFailWithError(picked.error());
    }
  });
}

}  // namespace norvane::wayland
