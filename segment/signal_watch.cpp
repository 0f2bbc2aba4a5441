/*
 * Turns blocked signals into callback calls on a queue's thread. start() blocks the set, opens a
 * signalfd and an eventfd, then queues watch(), which polls both until the destructor writes the
 * eventfd. settle() and the callback share a mutex, so a signal is handled before settling or
 * dropped.
 */
#include "segment/signal_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kestrava {

Result<std::unique_ptr<SignalWatch>> SignalWatch::start(std::initializer_list<int> signals,
                                                        std::function<void(int)> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  std::unique_ptr<SignalWatch> w(new SignalWatch());
  w->onSignal_ = std::move(onSignal);
  if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return posixFailure(err, "Could not block the signals that end a run");
  }
  w->signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (w->signalFd_ < 0) return posixFailure(errno, "Could not watch the signals that end a run");
  w->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (w->stopFd_ < 0) return posixFailure(errno, "Could not watch the signals that end a run");
  w->queue_ = std::make_unique<norvane::SerialQueue>("kestrava.segment.signals");
  // Returning w moves the ownership, not the object, so this bare pointer holds until the
  // destructor ends the task.
  SignalWatch* watcher = w.get();
  w->queue_->async([watcher] { watcher->watch(); });
  return w;
}

SignalWatch::~SignalWatch() {
  // No queue means start() failed partway: no thread is polling, so there is none to wake.
  if (queue_) {
    const uint64_t one = 1;
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    queue_.reset();
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

void SignalWatch::settle() {
  std::lock_guard lock(mutex_);
  settled_ = true;
}

void SignalWatch::watch() {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // cannot happen with two valid descriptors; the signals then stay blocked
    }
    // Stopping wins: a signal pending at the same moment stays unread.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info;
    const ssize_t got = ::read(signalFd_, &info, sizeof info);
    if (got != static_cast<ssize_t>(sizeof info)) continue;
    // Held through the callback, so onSignal_ must not call settle(): the mutex is not recursive.
    std::lock_guard lock(mutex_);
    if (!settled_) onSignal_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace kestrava
