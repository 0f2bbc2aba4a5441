#include "platform/core/dispatch/timer.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace norvane {
namespace {

using Clock = std::chrono::steady_clock;

// One thread that fires every deadline of the process. Work items are short (they post to a
// queue or resume a job), so one thread serves all timers.
class TimerThread {
 public:
  static TimerThread& instance() {
    static TimerThread* timers = new TimerThread();  // lives until the process exits
    return *timers;
  }

  void at(Clock::time_point when, std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      items_.emplace(when, std::move(work));
    }
    wake_.notify_one();
  }

 private:
  TimerThread() : thread_([this] { run(); }) { thread_.detach(); }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (items_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = items_.begin();
      if (first->first > Clock::now()) {
        wake_.wait_until(lock, first->first);
        continue;
      }
      auto work = std::move(first->second);
      items_.erase(first);
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::function<void()>> items_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace

void scheduleAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
  TimerThread::instance().at(Clock::now() + delay, std::move(work));
}

void dispatchAfter(std::chrono::nanoseconds delay, SerialQueue& queue, std::function<void()> work) {
  SerialQueue* target = &queue;
  scheduleAfter(delay,
                [target, work = std::move(work)]() mutable { target->async(std::move(work)); });
}

struct RepeatingTimer::State {
  SerialQueue* queue = nullptr;
  std::chrono::nanoseconds period{};
  std::function<void()> work;  // touched only on the queue
  std::atomic<bool> cancelled{false};
  std::atomic<bool> pending{false};
  Clock::time_point next;  // touched only by the timer thread after start
};

namespace {

void arm(const std::shared_ptr<RepeatingTimer::State>& state);

void fire(const std::shared_ptr<RepeatingTimer::State>& state) {
  if (state->cancelled.load()) return;
  if (!state->pending.exchange(true)) {
    state->queue->async([state] {
      state->pending.store(false);
      if (!state->cancelled.load()) state->work();
    });
  }
  state->next += state->period;
  auto now = Clock::now();
  if (state->next < now) state->next = now;  // after a stall, do not fire a burst of late ticks
  arm(state);
}

void arm(const std::shared_ptr<RepeatingTimer::State>& state) {
  std::weak_ptr<RepeatingTimer::State> weak = state;
  TimerThread::instance().at(state->next, [weak] {
    if (auto alive = weak.lock()) fire(alive);
  });
}

}  // namespace

RepeatingTimer::RepeatingTimer(SerialQueue& queue, std::chrono::nanoseconds period,
                               std::function<void()> work)
    : state_(std::make_shared<State>()) {
  state_->queue = &queue;
  state_->period = period.count() > 0 ? period : std::chrono::nanoseconds(1'000'000);
  state_->work = std::move(work);
  state_->next = Clock::now();
  arm(state_);
}

RepeatingTimer::~RepeatingTimer() {
  cancel();
}

void RepeatingTimer::cancel() {
  state_->cancelled.store(true);
}

struct QueueTimer::State {
  std::mutex mutex;
  SerialQueue* queue = nullptr;  // used only while not cancelled, under mutex
  std::function<void()> work;    // run on the queue only
  uint64_t generation = 0;       // guarded by mutex: which deadline counts
  bool cancelled = false;        // guarded by mutex
};

namespace {

void runIfCurrent(const std::weak_ptr<QueueTimer::State>& weak, uint64_t generation) {
  auto state = weak.lock();
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled || state->generation != generation) return;
  }
  state->work();
}

}  // namespace

QueueTimer::QueueTimer(SerialQueue& queue, std::function<void()> work)
    : state_(std::make_shared<State>()) {
  state_->queue = &queue;
  state_->work = std::move(work);
}

QueueTimer::~QueueTimer() {
  cancel();
}

void QueueTimer::armAfter(std::chrono::nanoseconds delay) {
  armAt(Clock::now() + delay);
}

void QueueTimer::armAt(Clock::time_point deadline) {
  uint64_t generation;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    generation = ++state_->generation;
  }
  std::weak_ptr<State> weak = state_;
  TimerThread::instance().at(deadline, [weak, generation] {
    auto state = weak.lock();
    if (!state) return;
    // Posted under the lock: cancel() waits for it, so the queue is still there.
    std::lock_guard lock(state->mutex);
    if (state->cancelled || state->generation != generation) return;
    state->queue->async([weak, generation] { runIfCurrent(weak, generation); });
  });
}

void QueueTimer::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
}

struct OnDemandTimer::State {
  SerialQueue* queue = nullptr;
  std::chrono::nanoseconds period{};
  Clock::time_point origin;
  std::function<void()> work;  // touched only on the queue
  std::atomic<bool> cancelled{false};
  std::atomic<bool> pending{false};  // a tick is scheduled or queued and has not begun
};

OnDemandTimer::OnDemandTimer(SerialQueue& queue, std::chrono::nanoseconds period,
                             std::function<void()> work)
    : state_(std::make_shared<State>()) {
  state_->queue = &queue;
  state_->period = period.count() > 0 ? period : std::chrono::nanoseconds(1'000'000);
  state_->origin = Clock::now();
  state_->work = std::move(work);
}

OnDemandTimer::~OnDemandTimer() {
  cancel();
}

void OnDemandTimer::cancel() {
  state_->cancelled.store(true);
}

void OnDemandTimer::request() {
  if (state_->cancelled.load() || state_->pending.exchange(true)) return;
  // The next grid point at or after now.
  const auto now = Clock::now();
  const auto periods =
      (now - state_->origin + state_->period - std::chrono::nanoseconds(1)) / state_->period;
  const auto when = state_->origin + periods * state_->period;
  std::weak_ptr<State> weak = state_;
  auto tick = [weak] {
    auto state = weak.lock();
    if (!state) return;
    state->queue->async([state] {
      // Cleared before the work runs, so that a change during the work asks for another tick.
      state->pending.store(false);
      if (!state->cancelled.load()) state->work();
    });
  };
  if (when <= now) {
    tick();
  } else {
    TimerThread::instance().at(when, std::move(tick));
  }
}

}  // namespace norvane
