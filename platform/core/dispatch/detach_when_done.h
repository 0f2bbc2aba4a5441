#pragma once

#include <mutex>
#include <thread>

namespace norvane {

// Put on the stack of a thread whose loop can end on its own (a failed set-up, a lost display):
// when the loop returns, the thread detaches itself, unless another thread has already taken it
// (moved it out under `mutex`) to join it. The process may exit after such an end without anyone
// releasing the stream, and a finished thread must not be left unjoined. The thread touches
// nothing of its owner after this, only `mutex` and `thread`, which must outlive it (a shared
// control block).
class DetachWhenDone {
 public:
  DetachWhenDone(std::mutex& mutex, std::thread& thread) : mutex_(mutex), thread_(thread) {}
  ~DetachWhenDone() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  }
  DetachWhenDone(const DetachWhenDone&) = delete;
  DetachWhenDone& operator=(const DetachWhenDone&) = delete;

 private:
  std::mutex& mutex_;
  std::thread& thread_;
};

}  // namespace norvane
