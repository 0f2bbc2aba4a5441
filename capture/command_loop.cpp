#include "capture/command_loop.h"

#include <cstdlib>

#include "capture/process_exit.h"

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
  if (!ticket->counting) return;
  --counting_;
  release(lock);
}

void CommandsInFlight::release(std::unique_lock<std::mutex>& lock) {
  if (counting_ > 0) return;
  std::vector<Completion<bool>> waiters = std::move(waiters_);
  waiters_.clear();
  lock.unlock();
  for (auto& waiter : waiters) waiter.complete(true);
}

Task<void> CommandsInFlight::drained() {
  Completion<bool> done;
  {
    std::lock_guard lock(mutex_);
    if (counting_ == 0) co_return;
    waiters_.push_back(done);
  }
  co_await done;
}

namespace {

Task<void> endOfInputJob(Capture& recorder, std::shared_ptr<CommandsInFlight> inFlight) {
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
      co_await recorder.stop();
    } else if (name == "start") {
      std::function<void(bool)> waitingForUser;
      if (inFlight && ticket) {
        waitingForUser = [inFlight, ticket](bool waiting) {
          inFlight->setWaitingForUser(ticket, waiting);
        };
      }
      Status status = co_await recorder.start(std::move(command), std::move(waitingForUser));
      if (!status) fail(status.error());
    }
  }
  if (inFlight && ticket) inFlight->end(ticket);
}

void runCommandLoop(Capture& recorder, std::FILE* input) {
  auto inFlight = std::make_shared<CommandsInFlight>();
  char* buffer = nullptr;
  size_t capacity = 0;
  for (;;) {
    ssize_t length = ::getline(&buffer, &capacity, input);
    if (length < 0) break;
    std::string line(buffer, static_cast<size_t>(length));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Json command = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (command.is_discarded() || !command.is_object()) continue;
    // Counted from the moment it is read, so that the end of input cannot overtake it.
    auto ticket = inFlight->begin();
    spawn(commandJob(recorder, std::move(command), inFlight, std::move(ticket)));
  }
  std::free(buffer);
  spawn(endOfInputJob(recorder, inFlight));
}

}  // namespace norvane
