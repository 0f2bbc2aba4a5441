#include "speech/main_loop.h"

namespace norvane::speech {

void MainLoop::post(Job job) {
  postAfter(Clock::duration::zero(), std::move(job));
}

void MainLoop::postAfter(Clock::duration delay, Job job) {
  // Notified under the lock: once the job can run (and end the loop's owner), the poster no longer
  // touches the loop.
  std::lock_guard lock(mutex_);
  jobs_.push(Entry{Clock::now() + delay, nextSequence_++, std::move(job)});
  wake_.notify_one();
}

void MainLoop::run() {
  std::unique_lock lock(mutex_);
  while (!quitting_) {
    if (jobs_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const Clock::time_point due = jobs_.top().due;
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    Job job = std::move(const_cast<Entry&>(jobs_.top()).job);
    jobs_.pop();
    lock.unlock();
    job();
    lock.lock();
  }
}

void MainLoop::quit() {
  std::lock_guard lock(mutex_);
  quitting_ = true;
  wake_.notify_all();
}

}  // namespace norvane::speech
