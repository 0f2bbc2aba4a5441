// The interactive source picker of the recording controller: a start with the source "picker"
// waits here for the user's choice, which is then kept for the life of the process.

#include "capture/capture.h"

namespace norvane {

Task<Result<ContentFilter>> Capture::chooseFilter() {
  Completion<Result<ContentFilter>> wait;
  std::optional<ContentFilter> chosen;
  bool alreadyWaiting = false;
  {
    std::lock_guard lock(pickerMutex_);
    chosen = chosenFilter;
    alreadyWaiting = pickerContinuation.has_value();
    if (!chosen && !alreadyWaiting) pickerContinuation = wait;
  }
  if (chosen) co_return *chosen;
  // Starts run one at a time, so this is a guard rather than a path: a second wait would leave
  // the first one unanswered.
  if (alreadyWaiting)
    co_return Error(kCaptureErrorDomain, kPickerBusy, "A source is already being picked.");
  if (!services_.picker) {
    pickerStartDidFailWithError(Error(kCaptureErrorDomain, kPickerUnavailable,
                                      "Choosing the source interactively is not available."));
  } else {
    // Shown from the main thread; the answer may come from any thread, and finds the wait
    // stored above.
    mainThreadQueue->async([this] {
      PickerConfiguration configuration;
      configuration.allowsWindow = true;
      configuration.allowsDisplay = true;
      configuration.excludedBundleIDs = {kStudioBundleIdentifier};
      services_.picker->present(configuration, this);
    });
  }
  // The user may take any time; the end of input does not wait for them.
  if (waitingForUser_) waitingForUser_(true);
  Result<ContentFilter> answer = co_await wait;
  if (waitingForUser_) waitingForUser_(false);
  co_return answer;
}

void Capture::pickerDidCancel() {
  std::optional<Completion<Result<ContentFilter>>> pending;
  {
    std::lock_guard lock(pickerMutex_);
    pending = std::exchange(pickerContinuation, std::nullopt);
  }
  if (pending)
    pending->complete(
        Error(kCaptureErrorDomain, kSelectionCancelled, "Screen selection was cancelled."));
}

void Capture::pickerDidUpdateWithFilter(const ContentFilter& filter) {
  std::optional<Completion<Result<ContentFilter>>> pending;
  {
    std::lock_guard lock(pickerMutex_);
    chosenFilter = filter;
    pending = std::exchange(pickerContinuation, std::nullopt);
  }
  if (pending) pending->complete(filter);
}

void Capture::pickerStartDidFailWithError(const Error& error) {
  std::optional<Completion<Result<ContentFilter>>> pending;
  {
    std::lock_guard lock(pickerMutex_);
    pending = std::exchange(pickerContinuation, std::nullopt);
  }
  if (pending) pending->complete(error);
}

}  // namespace norvane
