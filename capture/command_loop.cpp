/*
 * Turns input lines into jobs and holds back the process exit until those jobs have answered. The
 * reading thread takes a ticket for a parsed command and spawns a job, which passes a start or
 * stop to the recorder and then ends the ticket. When the input ends, one last job waits for the
 * count of working commands to reach zero, lets the recorder finish and exits. One mutex guards
 * that count and the tickets' flags.
 */
#include "capture/command_loop.h"

#include "capture/command_reader.h"
#include "capture/process_exit.h"
#include "platform/core/log.h"

namespace norvane {

struct CommandsInFlight::Ticket {
  bool counting = true;  // guarded by the owner's mutex
  bool ended = false;    // guarded by the owner's mutex
};

std::shared_ptr<CommandsInFlight::Ticket> CommandsInFlight::begin() {
  std::lock_guard lock(mutex_);
  ++counting_;
  return std::make_shared<Ticket>();
}

void CommandsInFlight::setWaitingForUser(const std::shared_ptr<Ticket>& ticket, bool waiting) {
  std::unique_lock lock(mutex_);
  // A ticket already in the requested state is left alone, so a repeated call cannot move the
  // count twice.
  if (ticket->ended || ticket->counting == !waiting) return;
  ticket->counting = !waiting;
  if (waiting) {
    --counting_;
    release(lock);
  } else {
    ++counting_;
  }
}

void CommandsInFlight::end(const std::shared_ptr<Ticket>& ticket) {
  std::unique_lock lock(mutex_);
  if (ticket->ended) return;
  ticket->ended = true;
  // A ticket waiting for the user has already given its count back; taking it off again would hide
  // another command that still runs.
  if (!ticket->counting) return;
  --counting_;
  release(lock);
}

void CommandsInFlight::waitUntilFewerThan(int limit) {
  std::unique_lock lock(mutex_);
  fewer_.wait(lock, [&] { return counting_ < limit; });
}

// Call with the mutex held, just after lowering the count. At zero it returns with the lock
// released, so callers must not touch guarded state afterwards. Waiters complete outside the mutex
// so that whatever they run may take it again.
void CommandsInFlight::release(std::unique_lock<std::mutex>& lock) {
  fewer_.notify_all();
  if (counting_ > 0) return;
  std::vector<Completion<bool>> waiters = std::move(waiters_);
  waiters_.clear();
  lock.unlock();
  for (auto& waiter : waiters) waiter.complete(true);
}

Task<void> CommandsInFlight::drained() {
  Completion<bool> done;
  {
    // Testing and registering under one lock keeps the last end() from slipping in between, which
    // would leave this waiter never completed.
    std::lock_guard lock(mutex_);
    if (counting_ == 0) co_return;
    waiters_.push_back(done);
  }
  co_await done;
}

namespace {

// Commands answer in microseconds unless they wait (a start's countdown, a stop's finishing):
// more than this many unanswered means the input outruns them, and reading pauses.
constexpr int kMostCommandsInFlight = 64;

Task<void> endOfInputJob(Capture& recorder, std::shared_ptr<CommandsInFlight> inFlight) {
  NORVANE_LOG(kInfo, "commands") << "end of input: finishing what runs, then exit";
  co_await inFlight->drained();
  co_await recorder.endOfInput();
  exitProcess(0);
}

}  // namespace

Task<void> commandJob(Capture& recorder, Json command, std::shared_ptr<CommandsInFlight> inFlight,
                      std::shared_ptr<CommandsInFlight::Ticket> ticket) {
  auto it = command.find("command");
  if (it != command.end() && it->is_string()) {
    const std::string& name = it->get_ref<const std::string&>();
    if (name == "stop") {
      NORVANE_LOG(kInfo, "commands") << "stop";
      co_await recorder.stop();
    } else if (name == "start") {
      NORVANE_LOG(kInfo, "commands") << "start";
      std::function<void(bool)> waitingForUser;
      if (inFlight && ticket) {
        waitingForUser = [inFlight, ticket](bool waiting) {
          inFlight->setWaitingForUser(ticket, waiting);
        };
      }
      Status status = co_await recorder.start(std::move(command), std::move(waitingForUser));
      if (!status) {
        NORVANE_LOG(kInfo, "commands") << "the start failed: " << status.error().fullDescription();
        fail(status.error());
      }
    }
  }
  // Objects without a known command come through here too; otherwise their tickets would hold up
  // the exit.
  if (inFlight && ticket) inFlight->end(ticket);
}

CommandLoop::CommandLoop(Capture& recorder) : recorder_(recorder) {}

void CommandLoop::run(int inputFd) {
  readCommandLines(inputFd, [&](std::string_view line) {
    if (ended_.load()) return;
    std::optional<Json> command = parseCommandLine(line);
    if (!command) return;
    // With 64 commands counting, reading stops here until one ends or starts waiting for the user.
    inFlight_->waitUntilFewerThan(kMostCommandsInFlight);
    // Counted from the moment it is read, so that the end of input cannot overtake it.
    auto ticket = inFlight_->begin();
    spawn(commandJob(recorder_, std::move(*command), inFlight_, std::move(ticket)));
  });
  endInput();
}

void CommandLoop::endInput() {
  if (ended_.exchange(true)) return;
  spawn(endOfInputJob(recorder_, inFlight_));
}

}  // namespace norvane
