#pragma once

// The source picker of a Wayland session: the screen-cast portal's own chooser. present()
// returns at once; the portal is asked on a thread of the picker's own, which gives the answer:
// a picked monitor as a filter of kind and style kDisplay, a picked window (where the portal
// offers windows) as kind and style kWindow, each with its frame in contentRect; the user's
// cancel as pickerDidCancel; a portal that cannot be reached or fails as a start failure. The
// portal session is kept (PortalCasts), so recording the pick asks nothing more.
//
// A present() while the chooser shows answers its observer with a kPickerBusy start failure on
// the calling thread. Destroying the picker gives up a chooser still showing (its observer hears
// a cancel) and waits until the answer has been given. The picking thread is not joined (a
// process may end by _exit with the picker alive, and an answered picking leaves nothing behind).

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/content_picker.h"
#include "platform/wayland/portal_casts.h"

namespace norvane::wayland {

class WaylandContentPicker final : public ContentSharingPicker {
 public:
  explicit WaylandContentPicker(std::shared_ptr<PortalCasts> casts);
  ~WaylandContentPicker() override;
  WaylandContentPicker(const WaylandContentPicker&) = delete;
  WaylandContentPicker& operator=(const WaylandContentPicker&) = delete;

  void present(const PickerConfiguration& configuration, ContentPickerObserver* observer) override;

 private:
  const std::shared_ptr<PortalCasts> casts_;
  const int cancelFd_;  // readable once the picker is being destroyed
  std::mutex mutex_;
  std::condition_variable answered_;
  bool showing_ = false;  // guarded by mutex_
  int running_ = 0;       // guarded by mutex_: picking threads that have not finished
};

}  // namespace norvane::wayland
