// Signals that end a run, taken on a thread of their own instead of in a handler: there, ending
// the run cleanly (removing a file, writing a line) is ordinary code, not the little that is
// async-signal-safe.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "platform/core/dispatch/serial_queue.h"
#include "segment/segment_error.h"

namespace kestrava {

// Blocks its signals and reads them from a signalfd on the watcher's own queue, one at a time.
// Made and destroyed on the main thread.
class SignalWatch {
 public:
  // Blocks `signals` in the calling thread and starts watching them. Call it while the calling
  // thread is the process's only one: threads inherit the blocked set, so every thread started
  // later leaves the signals to the watcher, and none can be ended by a signal's default action
  // halfway through. `onSignal` runs on the watcher's thread for each signal that arrives before
  // settle(), with the signal's number; it may end the process (_exit). Fails with the system
  // error when the signals cannot be blocked or watched.
  static Result<std::unique_ptr<SignalWatch>> start(std::initializer_list<int> signals,
                                                    std::function<void(int)> onSignal);
  // Stops watching and joins the watcher's thread. The signals stay blocked: one that comes later
  // is lost with the process, which is ending anyway.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // The run's outcome is known: later signals are not handed on. Waits for an onSignal that is
  // running, and never returns when that one ends the process.
  void settle();

 private:
  SignalWatch() = default;
  void watch();  // on queue_, until stopFd_ becomes readable

  int signalFd_ = -1;
  int stopFd_ = -1;  // an eventfd, written once when the watch is to end
  std::function<void(int)> onSignal_;
  std::mutex mutex_;
  bool settled_ = false;  // guarded by mutex_
  // Last: destroyed first, so that the watcher's thread ends before the rest goes.
  std::unique_ptr<norvane::SerialQueue> queue_;
};

}  // namespace kestrava
