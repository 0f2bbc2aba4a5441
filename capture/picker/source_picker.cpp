/*
 * Turns the picker's callbacks into the result of one awaited call. choose() stores a completion
 * in pending_, has the picker shown and suspends; whichever callback comes first takes the
 * completion out and completes it, which resumes choose(). A chosen filter stays in chosen_ and
 * answers later calls without a picker.
 */
#include "capture/picker/source_picker.h"

#include <utility>

#include "capture/capture_error.h"
#include "capture/recording_plan.h"

namespace norvane {

SourcePicker::SourcePicker(ContentSharingPicker* picker, SerialQueue& mainThread)
    : picker_(picker), mainThread_(mainThread) {}

SourcePicker::~SourcePicker() {
  // The queued presentation holds `this`. An empty task run with sync returns only after the tasks
  // queued before it, so none of them finds the object gone.
  if (&mainThread_ != &mainQueue()) mainThread_.sync([] {});
}

Task<Result<ContentFilter>> SourcePicker::choose(const std::function<void(bool)>& waitingForUser) {
  Completion<Result<ContentFilter>> wait;
  std::optional<ContentFilter> chosen;
  bool alreadyWaiting = false;
  {
    // The kept choice is read and the wait stored under one lock, so an update cannot slip in
    // between unseen.
    std::lock_guard lock(mutex_);
    chosen = chosen_;
    alreadyWaiting = pending_.has_value();
    if (!chosen && !alreadyWaiting) pending_ = wait;
  }
  if (chosen) co_return *chosen;
  // Starts run one at a time, so this is a guard rather than a path: a second wait would leave
  // the first one unanswered.
  if (alreadyWaiting)
    co_return Error(kCaptureErrorDomain, kPickerBusy, "A source is already being picked.");
  if (!picker_) {
    // Goes the way of a picker's failure: pending_ is emptied and the wait is already complete
    // when it is awaited below.
    pickerStartDidFailWithError(Error(kCaptureErrorDomain, kPickerUnavailable,
                                      "Choosing the source interactively is not available."));
  } else {
    mainThread_.async([this] {
      PickerConfiguration configuration;
      configuration.allowsWindow = true;
      configuration.allowsDisplay = true;
      configuration.excludedBundleIDs = {kStudioBundleIdentifier};
      picker_->present(configuration, this);
    });
  }
  // The user may take any time; the end of input does not wait for them.
  if (waitingForUser) waitingForUser(true);
  Result<ContentFilter> answer = co_await wait;
  if (waitingForUser) waitingForUser(false);
  co_return answer;
}

void SourcePicker::pickerDidCancel() {
  std::optional<Completion<Result<ContentFilter>>> pending;
  {
    std::lock_guard lock(mutex_);
    pending = std::exchange(pending_, std::nullopt);
  }
  // The exchange leaves pending_ empty, so a second answer completes nothing. Completing after the
  // lock is released keeps resumed code from running under mutex_.
  if (pending)
    pending->complete(
        Error(kCaptureErrorDomain, kSelectionCancelled, "Screen selection was cancelled."));
}

void SourcePicker::pickerDidUpdateWithFilter(const ContentFilter& filter) {
  std::optional<Completion<Result<ContentFilter>>> pending;
  {
    std::lock_guard lock(mutex_);
    chosen_ = filter;
    pending = std::exchange(pending_, std::nullopt);
  }
  if (pending) pending->complete(filter);
}

void SourcePicker::pickerStartDidFailWithError(const Error& error) {
  std::optional<Completion<Result<ContentFilter>>> pending;
  {
    std::lock_guard lock(mutex_);
    pending = std::exchange(pending_, std::nullopt);
  }
  if (pending) pending->complete(error);
}

}  // namespace norvane
