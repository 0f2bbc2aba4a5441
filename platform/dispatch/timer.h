#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/serial_queue.h"

namespace norvane {

// Runs `work` on `queue` once, after `delay`. Not cancellable.
void dispatchAfter(std::chrono::nanoseconds delay, SerialQueue& queue, std::function<void()> work);
// Calls `work` on the calling timer thread once, after `delay` (for resuming jobs).
void scheduleAfter(std::chrono::nanoseconds delay, std::function<void()> work);

// A repeating timer whose ticks run on a serial queue: the first tick at once, then one every
// `period` (a tick that falls due while the previous one still waits in the queue is skipped, so
// a busy queue never accumulates ticks). cancel() stops further ticks; called on the timer's
// queue, no tick runs after it returns. Destroying the timer cancels it.
class RepeatingTimer {
 public:
  RepeatingTimer(SerialQueue& queue, std::chrono::nanoseconds period, std::function<void()> work);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace norvane
