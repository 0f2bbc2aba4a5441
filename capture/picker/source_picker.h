#pragma once

// The interactive choice of what to record: a start with the source "picker" waits here for the
// user, and the choice is kept for the life of the process.

#include <functional>
#include <mutex>
#include <optional>

#include "platform/content_picker.h"
#include "platform/core/dispatch/job.h"
#include "platform/core/dispatch/serial_queue.h"
#include "platform/core/error.h"

namespace norvane {

// choose() runs in a start job and suspends without holding a thread; the picker is shown on the
// main thread's queue and answers on a thread of its own. The picked content and the pending wait
// are shared between them under `mutex_`, and the wait is stored before the picker is shown, so an
// answer always finds it. At most one wait is pending; an answer completes it at most once.
class SourcePicker : public ContentPickerObserver {
 public:
  // `picker` may be null (choosing interactively is not available then); it outlives this.
  SourcePicker(ContentSharingPicker* picker, SerialQueue& mainThread);
  // Lets a presentation already queued on the main thread run out.
  ~SourcePicker() override;
  SourcePicker(const SourcePicker&) = delete;
  SourcePicker& operator=(const SourcePicker&) = delete;

  // The content picked before, at once; otherwise shows the picker and waits, without limit, for
  // the user's choice, or fails with the cancel (Capture code 9), the picker's own error, or
  // code 18 when a wait is already pending. `waitingForUser` (may be empty) is told when the
  // wait for the user begins and ends.
  Task<Result<ContentFilter>> choose(const std::function<void(bool waiting)>& waitingForUser);

  // ContentPickerObserver, on the picker's thread: complete the pending wait, if there is one. An
  // update is kept in every case, and later picker starts record it.
  void pickerDidCancel() override;
  void pickerDidUpdateWithFilter(const ContentFilter& filter) override;
  void pickerStartDidFailWithError(const Error& error) override;

 private:
  ContentSharingPicker* picker_;
  SerialQueue& mainThread_;
  std::mutex mutex_;
  std::optional<ContentFilter> chosen_;                       // guarded by mutex_
  std::optional<Completion<Result<ContentFilter>>> pending_;  // guarded by mutex_
};

}  // namespace norvane
