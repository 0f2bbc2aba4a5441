#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace norvane {

// The commands read before the end of input that have not yet given their answer. The end of
// input waits for them, so that a start that fails, or a stop, reports before the process exits
// with status 0. A start that waits for the user in the picker does not hold the end of input up
// while it waits: the user may never answer. Any thread.
class CommandsInFlight {
 public:
  struct Ticket;

  std::shared_ptr<Ticket> begin();
  // Marks a command as waiting for the user (it stops counting) or working again.
  void setWaitingForUser(const std::shared_ptr<Ticket>& ticket, bool waiting);
  // The command has answered. Further calls for the same ticket do nothing.
  void end(const std::shared_ptr<Ticket>& ticket);
  // Resumes once no command counts any more.
  Task<void> drained();
  // Blocks the calling thread while `limit` or more commands count, so that input arriving much
  // faster than commands answer cannot pile up jobs without bound.
  void waitUntilFewerThan(int limit);

 private:
  void release(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable fewer_;          // a command stopped counting
  int counting_ = 0;                       // guarded by mutex_
  std::vector<Completion<bool>> waiters_;  // guarded by mutex_
};

// The command loop of one process: reads command lines, starting one job per `start` or `stop`
// object, until the input ends or a termination signal asks for the same ending; then the
// end-of-input job stops what runs (files finished, `finished` written) and exits the process
// with status 0 once nothing is left running. Lines that are not JSON objects (too long, holding a
// NUL byte, not JSON), objects without a known `command`, and lines read after the ending began
// are dropped without a reply.
class CommandLoop {
 public:
  explicit CommandLoop(Capture& recorder);
  CommandLoop(const CommandLoop&) = delete;
  CommandLoop& operator=(const CommandLoop&) = delete;

  // Reads `inputFd` until it ends (blocking; run on the input thread), then ends the input.
  void run(int inputFd);
  // Begins the ending: at once from any thread; only the first call counts.
  void endInput();

 private:
  Capture& recorder_;
  std::shared_ptr<CommandsInFlight> inFlight_ = std::make_shared<CommandsInFlight>();
  std::atomic<bool> ended_{false};
};

// The job for one command object; `ticket` is ended once the command has answered.
Task<void> commandJob(Capture& recorder, Json command,
                      std::shared_ptr<CommandsInFlight> inFlight = nullptr,
                      std::shared_ptr<CommandsInFlight::Ticket> ticket = nullptr);

}  // namespace norvane
