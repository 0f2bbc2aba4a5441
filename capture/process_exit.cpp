#include "capture/process_exit.h"

#include <unistd.h>

#include <atomic>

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
  ::_exit(status);
}

void exitProcessAfter(int status, const std::function<void()>& lastWords) {
  claimExit();
  if (lastWords) lastWords();
  ::_exit(status);
}

}  // namespace norvane
