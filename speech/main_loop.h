#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

namespace norvane::speech {

// The main thread's job queue: jobs posted from any thread run one at a time, in order of their due
// time (then of posting), on the thread that calls run().
class MainLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::function<void()>;

  // Runs `job` as soon as the loop is free. Any thread; the loop must outlive the call.
  void post(Job job);
  // Runs `job` once `delay` has passed. Any thread.
  void postAfter(Clock::duration delay, Job job);
  // Serves jobs on the calling thread until quit(); jobs not yet run are then dropped.
  void run();
  // Makes run() return after the job it is running, if any. Any thread.
  void quit();

 private:
  struct Entry {
    Clock::time_point due;
    uint64_t sequence;
    Job job;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
    }
  };

  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::priority_queue<Entry, std::vector<Entry>, Later> jobs_;
  uint64_t nextSequence_ = 0;
  bool quitting_ = false;
};

}  // namespace norvane::speech
