#pragma once

// A program run by a test: the built programs under test, the X server and window manager of the
// virtual desktop, the sound server's daemons, helper programs and tools such as ffprobe.
//
//   ChildProcess capture({kCapture}, {{"DISPLAY", display}});  // stdin, stdout, stderr piped
//   capture.write("{\"command\":\"stop\"}\n");
//   auto line = capture.waitForLine("\"error\"", 20s);
//   ProcessResult r = capture.finish(20s);  // exit status, all of stdout, stderr
//
//   ChildProcess::Options o;  // a daemon: explicit environment, output to a log file
//   o.argv = {"Xvfb", ...};
//   o.logPath = dir + "/xvfb.log";
//   auto server = ChildProcess::spawn(o);
//
// Children die with the test. Each child asks the kernel for Options::deathSignal (SIGKILL unless
// asked otherwise) when its parent goes away (PR_SET_PDEATHSIG), so a test that crashes or is
// killed leaves no X server, daemon or program behind. The kernel ties this to the *thread* that
// started the child, not to the process: a child started from a thread that ends is signalled at
// that moment. Start children from a thread that lives as long as they should, normally the
// test's main thread.
//
// Exit statuses are the exit code, or 128 + the signal's number when the child was killed.
// Timeouts never block a test longer than asked, except for the few seconds a child that has been
// sent SIGKILL may take to go.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace norvane::test {

// What a child left when it ended.
struct ProcessResult {
  int exitStatus = -1;  // exit code, or 128 + signal
  // All of the piped standard output: the lines readLine() already handed out come first.
  std::string out;
  std::string err;           // the piped standard error
  bool timedOut = false;     // finish() had to kill the child
  long peakResidentKiB = 0;  // the child's largest resident set, once it has ended
};

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no '/'
    std::vector<std::string> env;   // "KEY=VALUE"; empty: the current environment
    bool pipeStdin = false;         // else /dev/null
    bool pipeStdout = false;        // else logPath (or /dev/null)
    bool pipeStderr = false;        // else logPath (or /dev/null)
    std::string logPath;            // the streams not piped (but stdin) are appended here when set
    int passFd = -1;                // handed to the child as its fd 3
    // Sent first by stop() and the destructor, which send SIGKILL when the child is still there
    // 3 s later.
    int stopSignal = SIGTERM;
    // What the child gets when the thread that started it ends.
    int deathSignal = SIGKILL;
  };

  // Starts a child as `options` say. Fails when the program cannot be executed.
  static Result<ChildProcess> spawn(const Options& options);
  // Starts `argv` with pipes on all three standard streams and the current environment plus
  // `env` (which overrides), to be stopped with SIGKILL. Throws std::runtime_error when the
  // program cannot be executed (a test that does this fails with the reason).
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env = {});
  // No child: not running, and every call returns at once.
  ChildProcess() = default;
  // Stops a child still running as stop() does.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  pid_t pid() const { return pid_; }
  // Started and not yet seen to end (by wait(), stop() or finish()).
  bool running() const { return pid_ > 0 && !exitStatus_; }

  // Writes all of `data` to the piped standard input. False when the child does not take it (its
  // input is closed or not piped); a child that went away never raises SIGPIPE in the test.
  bool write(const std::string& data);
  // Closes the piped standard input: the child sees the end of its input.
  void closeStdin();
  // Closes our end of the piped standard output, as a reader that went away would.
  void closeStdout();

  // The next line of the piped standard output without its line feed. Fails when `timeout`
  // passes first, when the output ends, or when it is not piped. Piped standard error is
  // collected meanwhile, so a chatty child never blocks on it.
  Result<std::string> readLine(std::chrono::milliseconds timeout);
  // Reads lines until one contains `needle` and returns it; fails as readLine() does.
  Result<std::string> waitForLine(const std::string& needle, std::chrono::milliseconds timeout);
  // Every line readLine() and waitForLine() have handed out or passed over, in order.
  const std::vector<std::string>& linesRead() const { return lines_; }

  // Waits up to `timeout` (0: just looks) for the child to end. Returns its exit status, or
  // nothing while it runs (and at once when there is no child).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Sends `signal` (Options::stopSignal when absent), waits up to 3 s, then sends SIGKILL.
  // Returns the exit status (-1 when there is no child).
  int stop(std::optional<int> signal = std::nullopt);
  // Sends `signal` to a running child and returns at once.
  void kill(int signal);
  // Closes standard input if piped and still open, reads the piped output to its end and waits
  // for the exit. When `timeout` passes first the child is killed (SIGKILL) and the result says
  // so.
  ProcessResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  // Reads what the piped stdout and stderr have within `timeout`.
  void pump(std::chrono::milliseconds timeout);
  void closeAll();

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  long peakResidentKiB_ = 0;
  int stopSignal_ = SIGTERM;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::string outBuf_;  // stdout read but not yet handed out as a line
  std::string errBuf_;
  std::vector<std::string> lines_;
  std::string program_;  // argv[0] as given
};

// Called by finish() with argv[0] and each line of the child's standard output: how a test binary
// checks every line a program writes (the end-to-end tests hold norvane-capture's events to the
// protocol's schema). Set once, before any child is finished; none by default.
using OutputLineCheck = std::function<void(const std::string& program, const std::string& line)>;
void setOutputLineCheck(OutputLineCheck check);

// Runs `argv` to completion with `input` on its standard input and `env` added to the current
// environment, as ChildProcess(argv, env) followed by finish(timeout).
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The current environment with `overrides` replacing or adding their variables.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides);

}  // namespace norvane::test
