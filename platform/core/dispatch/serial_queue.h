#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace norvane {

// A serial queue: work items run one at a time, in submission order, on the queue's own thread
// (or, for the main queue, on the thread that calls runForever()). Items may be submitted from
// any thread.
class SerialQueue {
 public:
  // How much of the machine a queue's work may claim when it competes with other work.
  enum class Priority {
    kDefault,
    // Work that may wait behind everything else (the camera previews): its thread runs at a
    // lower scheduling priority (nice 10).
    kUtility,
  };

  // A queue with its own thread, named after the end of `label` (as `top` and `ps -L` show it).
  explicit SerialQueue(std::string label, Priority priority = Priority::kDefault);
  // A queue served by whichever thread calls runForever() (the main thread's queue).
  struct Unstarted {};
  SerialQueue(std::string label, Unstarted);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  Priority priority() const { return priority_; }

  // Runs `work` later on the queue.
  void async(std::function<void()> work);
  // Runs `work` on the queue and returns once it has run. Blocks the calling thread: for use
  // outside jobs (jobs use the non-blocking hop in job.h). Calling it from the queue itself runs
  // the work at once.
  void sync(const std::function<void()>& work);
  // True when called from a work item of this queue.
  bool isCurrent() const;

  // Serves the queue on the calling thread; never returns. Only for queues made Unstarted.
  [[noreturn]] void runForever();

 private:
  void serve(bool forever);

  std::string label_;
  Priority priority_ = Priority::kDefault;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> items_;  // guarded by mutex_
  bool quit_ = false;                        // guarded by mutex_
  std::thread thread_;
};

// The queue that the main thread serves (see runMainLoop()).
SerialQueue& mainQueue();
// Serves the main queue on the calling (main) thread for the life of the process.
[[noreturn]] void runMainLoop();

}  // namespace norvane
