#pragma once

// An in-process stand-in for the source picker, for controller tests: it remembers the
// presentation, and the test answers it as the user would.

#include <atomic>
#include <mutex>

#include "platform/content_picker.h"

namespace norvane {

class FakeContentPicker : public ContentSharingPicker {
 public:
  void present(const PickerConfiguration& configuration, ContentPickerObserver* observer) override {
    std::lock_guard lock(mutex_);
    ++presentations_;
    configuration_ = configuration;
    observer_ = observer;
  }

  int presentations() {
    std::lock_guard lock(mutex_);
    return presentations_;
  }
  PickerConfiguration configuration() {
    std::lock_guard lock(mutex_);
    return configuration_;
  }
  // Answers the last presentation (from the calling thread, as a picker's own thread would).
  void pick(const ContentFilter& filter) { observer()->pickerDidUpdateWithFilter(filter); }
  void cancel() { observer()->pickerDidCancel(); }
  void failToStart(const Error& error) { observer()->pickerStartDidFailWithError(error); }

 private:
  ContentPickerObserver* observer() {
    std::lock_guard lock(mutex_);
    return observer_;
  }
  std::mutex mutex_;
  int presentations_ = 0;                      // guarded by mutex_
  PickerConfiguration configuration_;          // guarded by mutex_
  ContentPickerObserver* observer_ = nullptr;  // guarded by mutex_
};

}  // namespace norvane
