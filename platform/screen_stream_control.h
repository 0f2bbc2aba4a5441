#pragma once

// The lifecycle that every screen stream backend shares with the thread that works for it and
// with the deliveries it queues on the screen queue: a stream starts once, a stop is for good,
// and once a stop has drained the screen queue no buffer reaches the delegate. The stream, its
// thread and its queued deliveries hold the control by shared_ptr, so it outlives the stream;
// a backend adds its own fields by deriving from it.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/core/dispatch/serial_queue.h"
#include "platform/core/sample_buffer.h"
#include "platform/screen_capture.h"

namespace norvane {

struct ScreenStreamControl {
  enum class State { kIdle, kRunning, kEnded };

  explicit ScreenStreamControl(StreamDelegate* d)
      : delegate(d), stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ScreenStreamControl() {
    if (stopFd >= 0) close(stopFd);
  }
  ScreenStreamControl(const ScreenStreamControl&) = delete;
  ScreenStreamControl& operator=(const ScreenStreamControl&) = delete;

  // Makes stopFd readable, which ends the stream's waits; called after setting stopRequested.
  void wake() const {
    if (stopFd < 0) return;
    const uint64_t one = 1;
    // The counter only grows; a full one is readable as it is.
    [[maybe_unused]] const ssize_t written = write(stopFd, &one, sizeof one);
  }
  bool stopping() {
    std::lock_guard lock(mutex);
    return stopRequested;
  }

  // Screen buffers are delivered on `queue`; outputs of other types are accepted and get nothing
  // from here.
  Status addOutput(StreamOutputType type, SerialQueue& queue) {
    if (type != StreamOutputType::kScreen) return Status::success();
    std::lock_guard lock(mutex);
    screenQueue = &queue;
    return Status::success();
  }

  // The first start of a stream that was not stopped: the state becomes running and `launch()`
  // gives the stream's thread, both under the mutex. False for any other start.
  template <class Launch>
  bool startOnce(Launch&& launch) {
    std::lock_guard lock(mutex);
    if (state != State::kIdle || stopRequested) return false;
    state = State::kRunning;
    thread = std::forward<Launch>(launch)();
    return true;
  }

  // The stream's own end (its source went away) while it runs and no stop was asked for: true
  // once, and the state is ended.
  bool endOnce() {
    std::lock_guard lock(mutex);
    if (stopRequested || state != State::kRunning) return false;
    state = State::kEnded;
    return true;
  }

  struct Stopped {
    bool wasStarted = false;
    SerialQueue* screenQueue = nullptr;
  };
  // A stop, for good: no delivery reaches the delegate from now on, the waits are woken and the
  // thread is joined, or let go when this runs on it (a delegate callback that stops or releases
  // the stream; the thread only returns from its loop after that). Any thread.
  Stopped stop() {
    Stopped stopped;
    std::thread taken;
    {
      std::lock_guard lock(mutex);
      stopped.wasStarted = state != State::kIdle;
      stopRequested = true;
      delivering = false;
      taken = std::move(thread);
      stopped.screenQueue = screenQueue;
    }
    wake();
    if (taken.joinable()) {
      if (taken.get_id() == std::this_thread::get_id()) {
        taken.detach();
      } else {
        taken.join();
      }
    }
    return stopped;
  }

  // After stop(): a delivery already running on the screen queue finishes before this returns;
  // later ones see `delivering` false and do nothing.
  static void drain(SerialQueue* queue) {
    if (queue && !queue->isCurrent()) queue->sync([] {});
  }

  // Queues `buffer` for the delegate on the screen queue. Dropped when no screen output was
  // added, once a stop has begun, or when the stream is gone.
  static void deliver(const std::shared_ptr<ScreenStreamControl>& control,
                      const std::weak_ptr<ScreenStream>& weakStream, SampleBuffer buffer) {
    SerialQueue* queue;
    {
      std::lock_guard lock(control->mutex);
      queue = control->screenQueue;
    }
    if (!queue || !control->delivering.load()) return;
    queue->async([control, weakStream, buffer = std::move(buffer)] {
      if (!control->delivering.load()) return;
      auto stream = weakStream.lock();
      if (!stream) return;
      control->delegate->streamDidOutputSampleBuffer(*stream, buffer, StreamOutputType::kScreen);
    });
  }

  StreamDelegate* const delegate;
  // Readable once a stop is requested (-1 if the system had none to give: waits must then look
  // at stopRequested now and then).
  const int stopFd;
  std::mutex mutex;
  State state = State::kIdle;          // guarded by mutex
  bool stopRequested = false;          // guarded by mutex
  SerialQueue* screenQueue = nullptr;  // guarded by mutex
  std::thread thread;                  // guarded by mutex (moved out before joining)
  // False from the moment a stop begins: deliveries still queued are dropped.
  std::atomic<bool> delivering{true};
};

}  // namespace norvane
