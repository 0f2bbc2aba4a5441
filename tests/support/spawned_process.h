#pragma once

// A daemon or helper process for the virtual desktop: started with an explicit environment,
// optionally with pipes on its standard input and output and one extra descriptor, and killed
// with the test. The child asks the kernel for SIGKILL when the thread that started it ends
// (PR_SET_PDEATHSIG), so a crashed or killed test leaves no X server or helper behind; start
// children from a thread that lives as long as they should.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "platform/error.h"

namespace norvane::test {

class SpawnedProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no '/'
    std::vector<std::string> env;   // "KEY=VALUE"; empty: the current environment
    bool pipeStdin = false;         // else /dev/null
    bool pipeStdout = false;        // else logPath (or /dev/null)
    std::string logPath;            // stderr (and stdout unless piped) are appended here when set
    int passFd = -1;                // handed to the child as its fd 3
  };

  SpawnedProcess() = default;
  static Result<SpawnedProcess> spawn(const Options& options);
  // Stops the process (SIGTERM, then SIGKILL after a grace period) unless it has ended.
  ~SpawnedProcess();
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  SpawnedProcess(SpawnedProcess&& other) noexcept;
  SpawnedProcess& operator=(SpawnedProcess&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Waits up to `timeoutMs` (0: just looks) for the process to end; returns its exit status
  // (128 + signal when killed) or -1 while it still runs.
  int wait(int timeoutMs);
  // Sends `signal`, waits up to 3 s, then SIGKILL. Returns the exit status.
  int stop(int signal = 15 /* SIGTERM */);

  // Reads one line (without the newline) from the child's piped stdout, waiting up to
  // `timeoutMs`. Fails on timeout or end of output.
  Result<std::string> readLine(int timeoutMs);
  // Reads the child's piped stdout to its end (or until `timeoutMs` passes).
  std::string readAll(int timeoutMs);
  // Closes the child's piped stdin (the child sees end of input).
  void closeStdin();

 private:
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string pending_;  // stdout bytes read but not yet returned
};

// The current environment with `overrides` replacing or adding their variables.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides);

}  // namespace norvane::test
