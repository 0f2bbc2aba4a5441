#pragma once

// The interactive source picker on an X11 display.
//
// present() returns at once; the picking runs on a private thread with its own connection. It
// grabs the keyboard and the pointer (with a crosshair cursor) and outlines what a click would
// pick: the frame of the application window under the pointer, or the monitor under the pointer
// on the desktop. The outline is four thin override-redirect windows that take no input, so it
// shows without a compositor and is never picked itself.
//
// - Button 1 on an application window picks its client window (the descendant of the window
//   manager's frame that has WM_STATE), described as the screen capture service lists windows
//   (x11_content.h): a filter of kind and style kWindow, contentRect = the window's frame.
// - Button 1 on the desktop (the root, a desktop-type window, or a frame without a client) picks
//   the RandR monitor under the pointer: kind and style kDisplay, contentRect = the display's
//   frame. With allowsWindow false every click picks the monitor; with allowsDisplay false the
//   desktop cannot be picked.
// - Windows whose WM_CLASS class is among the configuration's excludedBundleIDs, and windows of
//   a layer other than 0 (docks, panels, tooltips, menus...), override-redirect pop-ups, and
//   clients the window manager does not list cannot be picked: they are not outlined and a click
//   on them is ignored.
// - Escape or button 3 cancels, and so does a connection that breaks while picking.
//
// The grabs are released and the outline is gone (the server has processed it) before the
// observer hears the answer, exactly once per presentation, on the picking thread.
//
// The picking fails to start, with pickerStartDidFailWithError on the picking thread, when the
// display cannot be opened, or another client keeps the pointer or keyboard grabbed for half a
// second (code kInputGrabbed). A present() while a picking is showing answers its observer with a
// kPickerBusy start failure on the calling thread, before returning; the showing one goes on.
// The observer may present again or destroy the picker from its callback.
//
// Destroying the picker while a picking shows ends it with a cancel answer and waits for it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/content_picker.h"

namespace norvane::x11 {

class X11ContentPicker final : public ContentSharingPicker {
 public:
  // The outline's colour (0xRRGGBB) and thickness in pixels.
  static constexpr uint32_t kOutlineColor = 0xff3b30;
  static constexpr int kOutlineWidth = 4;

  // `displayName` like ":0"; absent: the DISPLAY environment variable, read at each present().
  explicit X11ContentPicker(std::optional<std::string> displayName = std::nullopt);
  ~X11ContentPicker() override;
  X11ContentPicker(const X11ContentPicker&) = delete;
  X11ContentPicker& operator=(const X11ContentPicker&) = delete;

  void present(const PickerConfiguration& configuration, ContentPickerObserver* observer) override;

 private:
  void run(PickerConfiguration configuration, ContentPickerObserver* observer);

  const std::optional<std::string> displayName_;
  // Readable once the picker is being destroyed; wakes the picking thread.
  const int stopFd_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  bool showing_ = false;  // guarded by mutex_
  // The picking threads that have not yet answered, shared with them so that a thread can say it
  // is done after the observer has destroyed the picker.
  struct PickingThreads {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::thread::id> running;  // guarded by mutex
  };
  const std::shared_ptr<PickingThreads> threads_ = std::make_shared<PickingThreads>();
};

}  // namespace norvane::x11
