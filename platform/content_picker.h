#pragma once

// The interactive source picker: the user points at a window or a display, and the answer comes
// back as a content filter. The X11 backend lives in platform/x11.

#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/screen_capture.h"

namespace norvane {

struct PickerConfiguration {
  bool allowsWindow = true;
  bool allowsDisplay = true;
  // Windows of these applications (bundle identifiers, WM_CLASS class on X11) cannot be picked.
  std::vector<std::string> excludedBundleIDs;
};

// Receives the picker's answer, once per presentation, on any thread.
class ContentPickerObserver {
 public:
  virtual ~ContentPickerObserver() = default;
  virtual void pickerDidCancel() = 0;
  // A picked window has kind and style kWindow, a picked display kind and style kDisplay;
  // both carry the source's frame in contentRect.
  virtual void pickerDidUpdateWithFilter(const ContentFilter& filter) = 0;
  // The picker could not be shown (for instance another client holds the pointer grab).
  virtual void pickerStartDidFailWithError(const Error& error) = 0;
};

class ContentSharingPicker {
 public:
  virtual ~ContentSharingPicker() = default;
  // Shows the picker and returns at once; the answer goes to `observer`, which must outlive the
  // presentation. A presentation while one is showing answers the new observer with a start
  // failure.
  virtual void present(const PickerConfiguration& configuration,
                       ContentPickerObserver* observer) = 0;
};

}  // namespace norvane
