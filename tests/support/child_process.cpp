/*
 * Runs child processes for tests: spawn() forks and execs a program with pipes, a log file or
 * /dev/null on its streams, and the ChildProcess it returns owns the pid and our pipe ends. Piped
 * output goes through pump() into two buffers; readLine() cuts lines off the stdout buffer, and
 * finish() joins those lines with the rest. wait() is the one place that reaps a started child and
 * caches its status, which stop(), finish() and running() rely on. A closed descriptor is held as
 * -1, and the read loops take that as the end of a stream.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace norvane::test {
namespace {

// The one check shared by setOutputLineCheck() and finish(). It starts as an empty function, which
// finish() takes as no check.
OutputLineCheck& outputLineCheck() {
  static OutputLineCheck check;
  return check;
}

constexpr const char* kDomain = "ChildProcess";
// stop() may spend this twice, once after the first signal and once after SIGKILL, so about 6 s at
// worst.
constexpr auto kStopGrace = std::chrono::seconds(3);
// How long finish() keeps reading after it killed the child: a grandchild may hold the pipes.
constexpr auto kDrainAfterKill = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

// Exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
int statusFromWait(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Clamped at zero because poll() takes a negative timeout as "wait forever". Less than a whole
// millisecond left also counts as zero.
std::chrono::milliseconds timeLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// The executable for `name`: itself when it holds a '/', else the first match in PATH. Looked up
// before fork, because the child may only make async-signal-safe calls.
std::string resolveExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // With "/usr/bin:/bin" the first entry ends at 8, the next runs from 9 to 13, and start = 14
  // then passes the size and ends the loop.
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // Not found: execve does no PATH search of its own, so its failure on the bare name reaches the
  // caller through spawn()'s exec pipe.
  return name;
}

// The pointers lead into `strings`, which must stay alive and unchanged as long as they are used.
// The closing null is what execve needs to find the end.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Setting -1 makes a second call harmless, so error paths and the destructor can close without
// tracking what is still open.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Child side, between fork and exec: closes every descriptor from `from` on except `keep`.
void closeFrom(int from, int keep) {
  // With from = 4 and keep = 10 this closes 4 to 9, then 11 and up. When keep equals from, the
  // lower range would be empty and is skipped.
  const auto first = static_cast<unsigned>(from);
  const auto kept = static_cast<unsigned>(keep);
  const bool closed = keep < from ? close_range(first, UINT_MAX, 0) == 0
                                  : (keep == from || close_range(first, kept - 1, 0) == 0) &&
                                        close_range(kept + 1, UINT_MAX, 0) == 0;
  if (closed) return;
  for (int fd = from; fd < 1024; ++fd) {  // a kernel without close_range
    if (fd != keep) close(fd);
  }
}

}  // namespace

// An inherited entry whose key is overridden is dropped before the overrides are added, so the
// child never sees both values of one variable.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (overrides.count(entry.substr(0, entry.find('='))) == 0) env.push_back(std::move(entry));
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

Result<ChildProcess> ChildProcess::spawn(const Options& options) {
  if (options.argv.empty()) return makeError(kDomain, 1, "No program given.");
  std::vector<std::string> args = options.argv;
  const std::string program = resolveExecutable(args[0]);
  std::vector<std::string> env = options.env.empty() ? environmentWith({}) : options.env;
  // Built before fork, since allocating memory in the child is not async-signal-safe.
  std::vector<char*> cargs = cStrings(args);
  std::vector<char*> cenv = cStrings(env);

  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int execPipe[2] = {-1, -1};  // reports a failed exec (errno) to the parent
  int nullFd = -1;
  int logFd = -1;
  auto closeAllFds = [&] {
    for (int* p : {inPipe, outPipe, errPipe, execPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    closeFd(nullFd);
    closeFd(logFd);
  };
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile. For
  // execPipe it is also the success signal: a working exec closes the write end.
  if ((options.pipeStdin && pipe2(inPipe, O_CLOEXEC) != 0) ||
      (options.pipeStdout && pipe2(outPipe, O_CLOEXEC) != 0) ||
      (options.pipeStderr && pipe2(errPipe, O_CLOEXEC) != 0) || pipe2(execPipe, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may change errno.
    int err = errno;
    closeAllFds();
    return posixError("pipe", err);
  }
  nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (!options.logPath.empty()) {
    logFd = open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) {
      int err = errno;
      closeAllFds();
      return posixError("open " + options.logPath, err);
    }
  }
  // Taken before fork so that the child can tell whether it has already been handed to another
  // parent.
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    closeAllFds();
    return posixError("fork " + program, err);
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only until exec.
    prctl(PR_SET_PDEATHSIG, options.deathSignal);
    if (getppid() != parent) _exit(127);  // the starting thread ended before prctl
    // A clean signal state: the test may block signals or ignore SIGPIPE, and ignored signals
    // would stay ignored across exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    int report = execPipe[1];
    // The dup2 calls below replace descriptors 0 to 3 and would close a report pipe sitting there.
    // The duplicate is close-on-exec too, or the parent's read would not end on success.
    if (report <= 3) report = fcntl(report, F_DUPFD_CLOEXEC, 4);  // out of the way of fd 3
    const int sink = logFd >= 0 ? logFd : nullFd;
    dup2(options.pipeStdin ? inPipe[0] : nullFd, 0);
    dup2(options.pipeStdout ? outPipe[1] : sink, 1);
    dup2(options.pipeStderr ? errPipe[1] : sink, 2);
    int keepFrom = 3;
    if (options.passFd >= 0) {
      if (options.passFd == 3) {
        // dup2 of a descriptor onto itself does nothing and would leave close-on-exec set, so the
        // flag is cleared directly.
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(options.passFd, 3);
      }
      keepFrom = 4;
    }
    // Every other descriptor goes, so that no pipe of the test or of another child stays open
    // in this one; the exec report pipe closes on exec.
    closeFrom(keepFrom, report);
    execve(program.c_str(), cargs.data(), cenv.data());
    int err = errno;
    ssize_t ignored = ::write(report, &err, sizeof err);
    (void)ignored;
    _exit(127);
  }

  // The parent must drop the child's ends: while it held a write end itself, it would never read
  // an end of output, and the read of execPipe below would block forever after a good exec.
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(execPipe[1]);
  closeFd(nullFd);
  closeFd(logFd);
  ChildProcess child;
  child.pid_ = pid;
  child.stopSignal_ = options.stopSignal;
  child.program_ = options.argv[0];
  child.stdinFd_ = inPipe[1];
  child.stdoutFd_ = outPipe[0];
  child.stderrFd_ = errPipe[0];
  int execErr = 0;
  ssize_t n;
  do {
    // Blocks until the exec is decided: 0 bytes mean it worked, a whole int is the errno of its
    // failure.
    n = read(execPipe[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  closeFd(execPipe[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    // Reaps the child, which exits with 127 right after its report.
    child.wait(std::chrono::seconds(1));
    return posixError("exec " + program, execErr);
  }
  return child;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env) {
  Options options;
  options.argv = argv;
  options.env = environmentWith(env);
  options.pipeStdin = true;
  options.pipeStdout = true;
  options.pipeStderr = true;
  options.stopSignal = SIGKILL;
  auto child = spawn(options);
  // A constructor has no Result to return, so the error becomes an exception here.
  if (!child.ok()) throw std::runtime_error(child.error().fullDescription());
  *this = std::move(child.value());
}

ChildProcess::~ChildProcess() {
  stop();
  closeAll();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      exitStatus_(other.exitStatus_),
      peakResidentKiB_(other.peakResidentKiB_),
      stopSignal_(other.stopSignal_),
      stdinFd_(other.stdinFd_),
      stdoutFd_(other.stdoutFd_),
      stderrFd_(other.stderrFd_),
      outBuf_(std::move(other.outBuf_)),
      errBuf_(std::move(other.errBuf_)),
      lines_(std::move(other.lines_)),
      program_(std::move(other.program_)) {
  // The source gives up the child; otherwise its destructor would stop the process and close
  // descriptors that now belong to this object.
  other.pid_ = -1;
  other.stdinFd_ = -1;
  other.stdoutFd_ = -1;
  other.stderrFd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is stopped and its pipes closed before the members are overwritten, as
    // nothing else knows its pid.
    stop();
    closeAll();
    pid_ = other.pid_;
    exitStatus_ = other.exitStatus_;
    peakResidentKiB_ = other.peakResidentKiB_;
    stopSignal_ = other.stopSignal_;
    stdinFd_ = other.stdinFd_;
    stdoutFd_ = other.stdoutFd_;
    stderrFd_ = other.stderrFd_;
    outBuf_ = std::move(other.outBuf_);
    errBuf_ = std::move(other.errBuf_);
    lines_ = std::move(other.lines_);
    program_ = std::move(other.program_);
    other.pid_ = -1;
    other.stdinFd_ = -1;
    other.stdoutFd_ = -1;
    other.stderrFd_ = -1;
  }
  return *this;
}

void ChildProcess::closeAll() {
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
}

bool ChildProcess::write(const std::string& data) {
  if (stdinFd_ < 0) return false;
  // SIGPIPE is blocked in this thread for the write and a SIGPIPE it raised is taken back, rather
  // than ignored for the whole test process.
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  // A SIGPIPE that was pending before the write is not ours to take back. Standard signals do not
  // queue, so it could not be told from a new one afterwards.
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  const char* p = data.data();
  size_t left = data.size();
  bool broken = false;
  while (left > 0) {
    ssize_t n = ::write(stdinFd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      broken = errno == EPIPE;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (broken && !alreadyPending) {
    // A zero timeout takes the pending signal without waiting. This must come before the old mask
    // returns, or SIGPIPE would be delivered then.
    const timespec now{};
    while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return left == 0;
}

void ChildProcess::closeStdin() {
  closeFd(stdinFd_);
}

void ChildProcess::closeStdout() {
  closeFd(stdoutFd_);
}

// Does one poll and at most one read per stream, so callers loop. An interrupted poll returns
// early with nothing read.
void ChildProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  nfds_t count = 0;
  for (int fd : {stdoutFd_, stderrFd_}) {
    if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
  }
  if (count == 0) return;
  if (poll(fds, count, static_cast<int>(timeout.count())) <= 0) return;
  char buf[65536];
  for (nfds_t i = 0; i < count; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const bool isOut = fds[i].fd == stdoutFd_;
    // A reference to the member, so that closing it below also tells readLine() and finish() that
    // the stream has ended.
    int& fd = isOut ? stdoutFd_ : stderrFd_;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got > 0) {
      (isOut ? outBuf_ : errBuf_).append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      closeFd(fd);
    }
  }
}

Result<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // The buffer is searched before the descriptor and the time are checked, so lines already read
    // are still handed out after the output ended or with a zero timeout.
    const size_t nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      // Kept so that finish() can put the whole output together again.
      lines_.push_back(line);
      return line;
    }
    if (stdoutFd_ < 0) {
      return makeError(kDomain, 2, "The child's standard output ended or is not piped.");
    }
    const auto left = timeLeft(deadline);
    if (left.count() == 0) return makeError(kDomain, 3, "Timed out waiting for a line.");
    pump(left);
  }
}

Result<std::string> ChildProcess::waitForLine(const std::string& needle,
                                              std::chrono::milliseconds timeout) {
  // One deadline covers all lines passed over; a chatty child does not extend it.
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto line = readLine(timeLeft(deadline));
    if (!line.ok() || line->find(needle) != std::string::npos) return line;
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the cached status.
  if (exitStatus_ || pid_ <= 0) return exitStatus_;
  const auto deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int wstatus = 0;
    struct rusage usage {};
    const pid_t r = wait4(pid_, &wstatus, WNOHANG, &usage);
    if (r == pid_) {
      exitStatus_ = statusFromWait(wstatus);
      peakResidentKiB_ = usage.ru_maxrss;
      return exitStatus_;
    }
    if (r < 0 && errno != EINTR) {
      exitStatus_ = -1;  // reaped elsewhere: ended, status unknown
      return exitStatus_;
    }
    const auto left = timeLeft(deadline);
    // Checked after wait4, so a zero timeout still looks once.
    if (left.count() == 0) return std::nullopt;
    std::this_thread::sleep_for(std::min(pause, left));
    // The pauses go 1, 2, 4, 8, then 10 ms: quick children are noticed at once and slow ones cost
    // little polling.
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

int ChildProcess::stop(std::optional<int> signal) {
  if (running()) {
    ::kill(pid_, signal.value_or(stopSignal_));
    if (!wait(kStopGrace)) {
      ::kill(pid_, SIGKILL);
      wait(kStopGrace);
    }
  }
  return exitStatus_.value_or(-1);
}

void ChildProcess::kill(int signal) {
  // The guard matters: with no child pid_ is -1, and kill(-1) would signal every process the user
  // may signal.
  if (running()) ::kill(pid_, signal);
}

ProcessResult ChildProcess::finish(std::chrono::milliseconds timeout) {
  ProcessResult result;
  closeStdin();
  const auto deadline = Clock::now() + timeout;
  auto drain = [&](Clock::time_point until) {
    // Ends when both streams have closed or at `until`.
    while ((stdoutFd_ >= 0 || stderrFd_ >= 0) && Clock::now() < until) {
      pump(std::min(timeLeft(until), std::chrono::milliseconds(100)));
    }
  };
  auto killNow = [&] {
    if (!result.timedOut && running()) ::kill(pid_, SIGKILL);
    result.timedOut = true;
  };
  drain(deadline);
  // A stream still open here means the deadline passed.
  if (stdoutFd_ >= 0 || stderrFd_ >= 0) {
    killNow();
    drain(Clock::now() + kDrainAfterKill);
  }
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
  // A child may close its output and run on, so the exit gets what remains of the deadline, or a
  // fresh 5 s after a kill.
  if (!wait(result.timedOut ? kDrainAfterKill : timeLeft(deadline))) {
    killNow();
    wait(kDrainAfterKill);
  }
  result.exitStatus = exitStatus_.value_or(-1);
  result.peakResidentKiB = peakResidentKiB_;
  // If "a" was read as a line from "a\nb", lines_ gives "a\n" and outBuf_ adds "b".
  for (const auto& line : lines_) result.out += line + "\n";
  result.out += outBuf_;
  result.err = errBuf_;
  if (const OutputLineCheck& check = outputLineCheck()) {
    size_t begin = 0;
    // Text after the last line feed is not passed to the check.
    for (size_t end; (end = result.out.find('\n', begin)) != std::string::npos; begin = end + 1) {
      check(program_, result.out.substr(begin, end - begin));
    }
  }
  return result;
}

void setOutputLineCheck(OutputLineCheck check) {
  outputLineCheck() = std::move(check);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout) {
  ChildProcess child(argv, env);
  // The result is ignored: a child that ends without reading its input still has its status and
  // output reported by finish().
  child.write(input);
  return child.finish(timeout);
}

}  // namespace norvane::test
