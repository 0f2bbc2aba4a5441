#pragma once

// Runs a program as a child with pipes on its standard streams, for end-to-end tests that drive
// the built binaries.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvane::testing {

struct ProcessResult {
  int exitStatus = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts `argv` with the current environment plus `env` (which overrides).
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write(const std::string& data);
  void closeStdin();
  // Closes our end of the child's standard output, as a reader that went away would.
  void closeStdout();
  // The next line of standard output without its line feed, or nothing when the output ended or
  // `timeout` passed.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Reads lines until one contains `needle`; returns it, or nothing on end or timeout. Lines read
  // on the way are kept in linesRead().
  std::optional<std::string> waitForLine(const std::string& needle, std::chrono::milliseconds timeout);
  const std::vector<std::string>& linesRead() const { return lines_; }
  // Closes standard input if still open, waits for the exit (killing the child after `timeout`),
  // and returns the status with all remaining output.
  ProcessResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void kill(int signal);
  pid_t pid() const { return pid_; }

 private:
  void pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// Runs `argv` to completion with `input` on its standard input.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace norvane::testing
