#include "capture/process_exit.h"

#include <unistd.h>

#include <atomic>

#include "capture/event_output.h"

namespace norvane {
namespace {

std::atomic<bool> gExiting{false};

void claimExit() {
  if (gExiting.exchange(true)) {
    for (;;) ::pause();
  }
}

}  // namespace

void exitProcess(int status) {
  claimExit();
  // Every event is out before the process is: a reader that was behind still gets `finished` or
  // the error, however late it reads.
  EventOutput::shared().flush();
  ::_exit(status);
}

void exitProcessAfter(int status, const std::function<void()>& lastWords) {
  claimExit();
  if (lastWords) lastWords();
  EventOutput::shared().flush();
  ::_exit(status);
}

}  // namespace norvane
