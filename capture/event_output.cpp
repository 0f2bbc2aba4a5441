/*
 * Separates posting from writing: callers only append to a queue in memory, and a single thread
 * takes lines from its front and writes them with the mutex released. One condition variable
 * serves both sides, waking the thread for new lines or for stopping, and waking flush() once a
 * line is dealt with. The byte counters cover waiting lines only, so a line leaves them before it
 * is written.
 */
#include "capture/event_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/log.h"

namespace norvane {

EventOutput& EventOutput::shared() {
  static EventOutput* output = new EventOutput(STDOUT_FILENO, Limits{});
  return *output;
}

EventOutput::EventOutput(int fd, Limits limits) : limits_(limits), fd_(fd) {}

EventOutput::~EventOutput() {
  flush();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EventOutput::post(std::string line, Kind kind) {
  {
    std::lock_guard lock(mutex_);
    if (broken_) {
      // The reader is gone: the line is lost like those that were waiting when it went.
      ++statistics_.lost;
      return;
    }
    if (kind == Kind::kKept) {
      // Only kept bytes count here, so previews cannot crowd out a kept line. An exact fit is
      // accepted.
      if (keptBytes_ + line.size() > limits_.keptBytes) {
        ++statistics_.lost;
        NORVANE_LOG(kInfo, "events") << "an event is lost: " << keptBytes_
                                     << " bytes of events wait for a reader that does not read";
        return;
      }
      keptBytes_ += line.size();
    } else if (queuedBytes_ + line.size() > limits_.coalesceAboveBytes) {
      coalesce(kind);
    }
    queuedBytes_ += line.size();
    lines_.push_back(Line{std::move(line), kind});
    // Starting the thread under the mutex keeps two first posts from each starting one.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void EventOutput::coalesce(Kind kind) {
  for (auto it = lines_.begin(); it != lines_.end();) {
    if (it->kind == kind) {
      queuedBytes_ -= it->text.size();
      ++statistics_.coalesced;
      NORVANE_LOG(kDebug, "events")
          << (kind == Kind::kCursorShape ? "a cursor-shape" : "a camera-preview")
          << " event is replaced by a newer one: the reader is slow";
      it = lines_.erase(it);
    } else {
      ++it;
    }
  }
}

void EventOutput::flush() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the last line leaves it before its write begins, and writing_
  // covers that gap.
  changed_.wait(lock, [this] { return lines_.empty() && !writing_; });
}

void EventOutput::setFd(int fd) {
  flush();
  std::lock_guard lock(mutex_);
  fd_ = fd;
  broken_ = false;
}

EventOutput::Statistics EventOutput::statistics() const {
  std::lock_guard lock(mutex_);
  return statistics_;
}

void EventOutput::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
    // Stopping is acted on only when the queue is empty, so waiting lines are still written.
    if (lines_.empty()) return;  // stopping, and nothing left
    Line line = std::move(lines_.front());
    lines_.pop_front();
    queuedBytes_ -= line.text.size();
    if (line.kind == Kind::kKept) keptBytes_ -= line.text.size();
    writing_ = true;
    const int fd = fd_;
    lock.unlock();

    // The line goes whole, in as many writes as the descriptor takes; only this thread writes,
    // so lines never interleave.
    const char* data = line.text.data();
    size_t left = line.text.size();
    bool failed = false;
    while (left > 0) {
      ssize_t n = ::write(fd, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          // A descriptor the reader made non-blocking: wait for room as a blocking one would.
          pollfd room{fd, POLLOUT, 0};
          if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
        }
        failed = true;  // the reader is gone or the descriptor is broken
        break;
      }
      // A write may take only part: if 4 of 10 bytes go, the next round offers the remaining 6.
      data += n;
      left -= static_cast<size_t>(n);
    }

    lock.lock();
    writing_ = false;
    if (failed) {
      NORVANE_LOG(kInfo, "events") << "standard output cannot be written (" << std::strerror(errno)
                                   << "): the reader went away; " << lines_.size() + 1
                                   << " events lost, and every later one";
      broken_ = true;
      // The extra one is the line in hand, already out of the queue: three waiting lines make four
      // lost.
      statistics_.lost += static_cast<int64_t>(lines_.size()) + 1;
      lines_.clear();
      queuedBytes_ = 0;
      keptBytes_ = 0;
    } else {
      ++statistics_.written;
    }
    changed_.notify_all();
  }
}

}  // namespace norvane
