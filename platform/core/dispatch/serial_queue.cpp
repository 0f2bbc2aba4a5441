#include "platform/core/dispatch/serial_queue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

namespace norvane {
namespace {
thread_local const SerialQueue* tCurrentQueue = nullptr;
}  // namespace

SerialQueue::SerialQueue(std::string label, Priority priority)
    : label_(std::move(label)), priority_(priority) {
  thread_ = std::thread([this] {
    // Thread names hold 15 characters; the end of a reverse-DNS label says the most.
    const std::string name =
        label_.substr(label_.rfind('.') == std::string::npos ? 0 : label_.rfind('.') + 1)
            .substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    // On Linux a nice value belongs to the thread, so this lowers only this queue's thread.
    if (priority_ == Priority::kUtility) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    serve(false);
  });
}

SerialQueue::SerialQueue(std::string label, Unstarted) : label_(std::move(label)) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
  // Notify under the lock: once the item is taken, the queue may run it and its owner may destroy
  // the queue, which must not happen while this thread still touches the condition variable.
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(work));
  wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    work();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  async([&] {
    work();
    std::lock_guard lock(doneMutex);
    done = true;
    doneCv.notify_one();
  });
  std::unique_lock lock(doneMutex);
  doneCv.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const {
  return tCurrentQueue == this;
}

void SerialQueue::runForever() {
  serve(true);
  std::abort();  // unreachable: serve(true) only returns if the queue is destroyed under it
}

void SerialQueue::serve(bool forever) {
  tCurrentQueue = this;
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !items_.empty() || (quit_ && !forever); });
      if (items_.empty()) return;  // quitting, all items ran
      work = std::move(items_.front());
      items_.pop_front();
    }
    work();
  }
}

SerialQueue& mainQueue() {
  // Never destroyed: the process ends by exit while the main thread serves it.
  static SerialQueue* queue = new SerialQueue("main", SerialQueue::Unstarted{});
  return *queue;
}

void runMainLoop() {
  mainQueue().runForever();
}

}  // namespace norvane
