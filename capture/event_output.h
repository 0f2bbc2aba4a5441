#pragma once

// Event lines on their way to standard output.
//
// A reader that stops reading for a while (a busy studio, a pipe nobody drains) must hold up
// nothing but the writing of its own events: not the capture queue that reports a click, not the
// writers, not a stop. So lines wait in a queue of their own, and one thread of the output's own
// writes them, blocking on the descriptor for as long as the reader makes it.
//
// The queue is bounded. Lines that a later one of their kind makes worthless (a cursor shape, a
// camera preview: the studio wants the newest) give way first: once the waiting lines hold more
// than `coalesceAboveBytes`, a new line of such a kind replaces every waiting line of its kind
// (it goes to the end of the queue, so times still rise). Every other line (`prepared`,
// `started`, clicks, errors, `finished`, the listing) is kept as long as the kept lines stay below
// `keptBytes`, a bound that human-rate events do not reach in hours of a stalled reader; beyond
// it new ones are counted as lost rather than let memory grow without end.
//
// Lines keep the order in which they were posted. A write error (the reader closed its end) loses
// that line and every later one, as a vanished reader would.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace norvane {

class EventOutput {
 public:
  enum class Kind { kKept, kCursorShape, kCameraPreview };

  struct Limits {
    size_t coalesceAboveBytes = size_t{1} << 20;
    size_t keptBytes = size_t{16} << 20;
  };

  struct Statistics {
    int64_t written = 0;    // lines handed whole to the descriptor
    int64_t coalesced = 0;  // lines replaced by a newer one of their kind before being written
    int64_t lost = 0;       // lines refused at the bound, or not written: the reader went away
  };

  // The process's one output, writing to standard output. Never destroyed: threads post until
  // the process exits.
  static EventOutput& shared();

  EventOutput(int fd, Limits limits);
  // Writes out what is queued first (see flush()).
  ~EventOutput();
  EventOutput(const EventOutput&) = delete;
  EventOutput& operator=(const EventOutput&) = delete;

  // Queues one whole line (with its line feed). Never waits for the reader. Any thread.
  void post(std::string line, Kind kind);

  // Returns once every line posted before the call has been written or lost, however long the
  // reader takes. For the process's exit, and for tests that read what was posted.
  void flush();

  // Where lines go from now on; what was posted before still goes to the old descriptor.
  void setFd(int fd);

  Statistics statistics() const;

 private:
  struct Line {
    std::string text;
    Kind kind;
  };

  void run();
  void coalesce(Kind kind);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Line> lines_;  // guarded by mutex_
  size_t queuedBytes_ = 0;  // guarded by mutex_: all waiting lines
  size_t keptBytes_ = 0;    // guarded by mutex_: waiting lines of kind kKept
  bool writing_ = false;    // guarded by mutex_: the thread holds a line outside the queue
  bool broken_ = false;     // guarded by mutex_: the descriptor failed; lines are dropped
  bool stopping_ = false;   // guarded by mutex_
  int fd_;                  // guarded by mutex_
  Statistics statistics_;   // guarded by mutex_
  std::thread thread_;      // started with the first line
};

}  // namespace norvane
