/*
 * Both outcomes go through one function, which lets the first caller pass, writes its bytes
 * straight to the descriptor and leaves with _exit, while later callers pause until the process is
 * gone.
 */
#include "speech/process_end.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace norvane::speech {
namespace {

// Set by the first outcome and not cleared again; test_and_set is atomic, so two threads cannot
// both write.
std::atomic_flag decided = ATOMIC_FLAG_INIT;

// write(2) may take less than asked on a pipe; normally this is one call.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

[[noreturn]] void end(int fd, std::string_view bytes, int status, std::string_view note = {}) {
  if (decided.test_and_set()) {
    while (true) pause();
  }
  if (!note.empty()) writeAll(STDERR_FILENO, note);
  writeAll(fd, bytes);
  _exit(status);
}

}  // namespace

void ExitingProcessEnd::succeed(std::string_view json, std::string_view note) {
  end(STDOUT_FILENO, json, 0, note);
}

void ExitingProcessEnd::fail(std::string_view message) {
  end(STDERR_FILENO, message, 1);
}

}  // namespace norvane::speech
