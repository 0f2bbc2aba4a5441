/*
 * Runs coroutines on a few pool threads by handing their handles around. A sleep, a hop or an
 * event wait gives the handle to a timer, a queue item or a waiter list, and that side posts it
 * back through resumeOnPool. Spawned tasks are kept alive by a detached frame that owns them.
 */
#include "platform/core/dispatch/job.h"

#include "platform/core/dispatch/timer.h"

namespace norvane {

JobPool::JobPool(int threads) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        std::function<void()> work;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [&] { return !items_.empty() || quit_; });
          // Leaves only when nothing is queued, so work posted before the destructor still runs
          // before its joins return.
          if (items_.empty()) return;
          work = std::move(items_.back());
          items_.pop_back();
        }
        work();
      }
    });
  }
}

JobPool::~JobPool() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void JobPool::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(work));
  }
  wake_.notify_one();
}

JobPool& JobPool::shared() {
  // Lives until the process exits: jobs may still be suspended when it does.
  static JobPool* pool = new JobPool(4);
  return *pool;
}

void resumeOnPool(std::coroutine_handle<> handle) {
  JobPool::shared().post([handle] { handle.resume(); });
}

namespace {

// The self-owning frame that runs a spawned task to its end.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    // Not suspending here makes the frame free itself, along with the Task it holds as a
    // parameter.
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

struct DetachedStart {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const { resumeOnPool(h); }
  void await_resume() const noexcept {}
};

Detached runDetached(Task<void> task) {
  // Moves to the pool first, so spawn() runs none of the task on its caller's thread.
  co_await DetachedStart{};
  co_await task;
}

}  // namespace

void spawn(Task<void> task) {
  runDetached(std::move(task));
}

void runBlocking(Task<void> task) {
  std::promise<void> done;
  auto finished = done.get_future();
  // Passed as parameters, not captures: the coroutine frame keeps parameters, while this lambda
  // may be gone before the frame finishes.
  auto wrapper = [](Task<void> t, std::promise<void> out) -> Task<void> {
    co_await t;
    out.set_value();
  };
  spawn(wrapper(std::move(task), std::move(done)));
  finished.get();
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) const {
  scheduleAfter(delay, [h] { resumeOnPool(h); });
}

void HopAwaiter::await_suspend(std::coroutine_handle<> h) {
  queue->async([work = std::move(work), h] {
    work();
    resumeOnPool(h);
  });
}

void OneShotEvent::set() const {
  std::vector<std::coroutine_handle<>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->set) return;
    state_->set = true;
    waiters.swap(state_->waiters);
  }
  for (auto h : waiters) resumeOnPool(h);
}

bool OneShotEvent::isSet() const {
  std::lock_guard lock(state_->mutex);
  return state_->set;
}

bool OneShotEvent::await_suspend(std::coroutine_handle<> h) const {
  std::lock_guard lock(state_->mutex);
  // Checked again under the lock, as set() may have run since await_ready; a handle stored after
  // its swap would never be resumed. Returning false continues the job at once.
  if (state_->set) return false;
  state_->waiters.push_back(h);
  return true;
}

}  // namespace norvane
