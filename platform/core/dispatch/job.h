#pragma once

// Jobs: C++20 coroutines that run on a small shared thread pool and hold no thread while they
// wait. A job waits by co_await on one of the awaitables below (a sleep, a hop onto a serial
// queue, a completion delivered from any thread); it resumes on a pool thread, not necessarily
// the one it left.

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/dispatch/serial_queue.h"

namespace norvane {

// The pool that runs jobs. Threads are few: jobs only compute between their waits.
class JobPool {
 public:
  explicit JobPool(int threads);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  void post(std::function<void()> work);
  static JobPool& shared();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::function<void()>> items_;  // guarded by mutex_ (LIFO is fine: no ordering)
  bool quit_ = false;                         // guarded by mutex_
  std::vector<std::thread> threads_;
};

void resumeOnPool(std::coroutine_handle<> handle);

// A lazily started coroutine returning T. Awaiting it runs it and yields its result.
template <class T = void>
class Task;

namespace detail {

struct TaskPromiseBase {
  std::coroutine_handle<> continuation;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { std::terminate(); }  // errors are values, not exceptions
};

template <class T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> result;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& value) {
    result.emplace(std::forward<U>(value));
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;

  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() {
    if constexpr (!std::is_void_v<T>) return std::move(*handle_.promise().result);
  }

 private:
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

// Starts `task` as a detached job on the shared pool. The task owns itself until it returns.
void spawn(Task<void> task);

// Runs `task` as a job and blocks the calling thread until it has returned. For tests and for
// threads that are not jobs (never call it from a job or a queue that the task waits on).
template <class T>
T runBlocking(Task<T> task) {
  std::promise<std::optional<T>> done;
  auto result = done.get_future();
  auto wrapper = [](Task<T> t, std::promise<std::optional<T>> out) -> Task<void> {
    out.set_value(co_await t);
  };
  spawn(wrapper(std::move(task), std::move(done)));
  return std::move(*result.get());
}
void runBlocking(Task<void> task);

// co_await sleepFor(d): resumes on the pool after `d`.
struct SleepAwaiter {
  std::chrono::nanoseconds delay;
  bool await_ready() const noexcept { return delay.count() <= 0; }
  void await_suspend(std::coroutine_handle<> h) const;
  void await_resume() const noexcept {}
};
inline SleepAwaiter sleepFor(std::chrono::nanoseconds delay) {
  return SleepAwaiter{delay};
}

// co_await hop(queue, work): runs `work` on `queue`, then resumes on the pool. Everything the job
// did before is ordered before `work`, and `work` before everything the job does after: the
// non-blocking form of a synchronous dispatch.
struct HopAwaiter {
  SerialQueue* queue;
  std::function<void()> work;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() const noexcept {}
};
inline HopAwaiter hop(SerialQueue& queue, std::function<void()> work) {
  return HopAwaiter{&queue, std::move(work)};
}

// A one-shot value delivered from any thread to one waiting job. Copies share the same state.
// complete() after the first has no effect.
template <class T>
class Completion {
 public:
  Completion() : state_(std::make_shared<State>()) {}

  void complete(T value) const {
    std::coroutine_handle<> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return;
      state_->value.emplace(std::move(value));
      waiter = std::exchange(state_->waiter, {});
    }
    if (waiter) resumeOnPool(waiter);
  }
  bool isComplete() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  bool await_ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }
  bool await_suspend(std::coroutine_handle<> h) const {
    std::lock_guard lock(state_->mutex);
    if (state_->value) return false;
    state_->waiter = h;
    return true;
  }
  T await_resume() const {
    std::lock_guard lock(state_->mutex);
    return *state_->value;
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;          // guarded by mutex
    std::coroutine_handle<> waiter;  // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

// Waits for an answer delivered once through a completion callback: `startRequest` is called with
// the callback, which may run on any thread, before or after the wait begins.
template <class T, class Start>
Task<T> awaitAnswer(Start startRequest) {
  Completion<T> answer;
  startRequest([answer](T value) { answer.complete(std::move(value)); });
  co_return co_await answer;
}

// A flag that any number of jobs can wait for; set once, from any thread.
class OneShotEvent {
 public:
  OneShotEvent() : state_(std::make_shared<State>()) {}
  void set() const;
  bool isSet() const;

  bool await_ready() const { return isSet(); }
  bool await_suspend(std::coroutine_handle<> h) const;
  void await_resume() const noexcept {}

 private:
  struct State {
    std::mutex mutex;
    bool set = false;                              // guarded by mutex
    std::vector<std::coroutine_handle<>> waiters;  // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

}  // namespace norvane
