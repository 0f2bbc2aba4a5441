#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/core/dispatch/serial_queue.h"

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

// A one-shot timer whose work runs on a serial queue, for a deadline that moves or may be called
// off (an idle check, a timeout). arm*() sets the one deadline, replacing any earlier one; the
// work then runs once, on the queue, unless the timer is armed again or cancelled first. It may
// be armed from any thread, also from its own work. cancel() is for good: called on the timer's
// queue, the work does not run after it returns; called elsewhere, it does not start after it
// returns (a run already under way finishes). Destroying the timer cancels it. Unlike
// dispatchAfter, a cancelled timer never touches its queue again, so the queue may be destroyed
// right after the timer is cancelled, with its deadline still pending.
class QueueTimer {
 public:
  QueueTimer(SerialQueue& queue, std::function<void()> work);
  ~QueueTimer();
  QueueTimer(const QueueTimer&) = delete;
  QueueTimer& operator=(const QueueTimer&) = delete;

  void armAt(std::chrono::steady_clock::time_point deadline);
  void armAfter(std::chrono::nanoseconds delay);
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A sampler's timer that ticks only when asked: request() runs `work` on `queue` at the next point
// of a fixed grid (the moment of construction plus whole periods), once however many requests
// came since the last tick. For a sampler whose source reports its changes, this gives the same
// ticks that a periodic timer would give whenever something changed, and no wake-up while nothing
// does. request() from any thread; cancel() stops further ticks (called on the timer's queue, no
// tick runs after it returns). Destroying the timer cancels it.
class OnDemandTimer {
 public:
  OnDemandTimer(SerialQueue& queue, std::chrono::nanoseconds period, std::function<void()> work);
  ~OnDemandTimer();
  OnDemandTimer(const OnDemandTimer&) = delete;
  OnDemandTimer& operator=(const OnDemandTimer&) = delete;

  void request();
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace norvane
