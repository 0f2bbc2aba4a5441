/*
 * Starts a child process with fork and execve, then lets its owner wait for it, stop it and read
 * its piped output. A close-on-exec pipe carries a failed exec back, so spawn returns an error in
 * that case and not a child that has already died. A positive pid_ means the child has not been
 * reaped; once it is, pid_ becomes -1 and the saved status answers later calls. Output read beyond
 * one line stays in pending_, which readLine and readAll share.
 */
#include "tests/support/spawned_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace norvane::test {
namespace {

// Death by a signal maps to 128 plus its number, as shells do: SIGTERM (15) gives 143 and SIGKILL
// (9) gives 137.
int statusFromWait(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// The executable for `name`: itself when it holds a '/', else the first match in PATH. Looked up
// before fork, because the child may only make async-signal-safe calls.
std::string resolveExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // For "/usr/bin:/bin" the first round tries characters 0 to 7 and moves start to 9. The last
  // entry sets start to one past the length, which ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // Nothing matched. The bare name goes to execve, whose failure comes back through the exec pipe.
  return name;
}

// The pointers borrow the strings' storage, so the vector passed in must stay alive and unchanged
// until exec. The closing null is the end mark execve needs.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Resetting to -1 makes a second close harmless, which matters because a closed number may soon
// belong to another file.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reads what is there from `fd` into `out`, waiting up to `timeoutMs`. False at end of output.
bool readSome(int fd, std::string& out, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, timeoutMs);
  // An interrupted call counts as "nothing yet", and so does a timeout. True therefore does not
  // promise new data, and callers must check their own deadline.
  if (r < 0) return errno == EINTR;
  if (r == 0) return true;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Never negative, since poll would take a negative timeout as "wait forever". Less than a whole
  // millisecond left rounds down to 0, which callers treat as expired.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Inherited entries for overridden keys are dropped before the new ones are added, so a key
    // never appears with both its old and its new value.
    if (overrides.count(entry.substr(0, entry.find('='))) == 0) env.push_back(std::move(entry));
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

Result<SpawnedProcess> SpawnedProcess::spawn(const Options& options) {
  if (options.argv.empty()) return makeError("SpawnedProcess", 1, "No program given.");
  // Copies, because execve wants mutable pointers. All strings and arrays are built before the
  // fork, as the child may not allocate memory.
  std::vector<std::string> args = options.argv;
  const std::string program = resolveExecutable(args[0]);
  std::vector<std::string> env = options.env;
  if (env.empty()) env = environmentWith({});
  std::vector<char*> cargs = cStrings(args);
  std::vector<char*> cenv = cStrings(env);

  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int execPipe[2] = {-1, -1};  // reports a failed exec (errno) to the parent
  auto closeAll = [&] {
    for (int* p : {inPipe, outPipe, execPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((options.pipeStdin && pipe2(inPipe, O_CLOEXEC) != 0) ||
      (options.pipeStdout && pipe2(outPipe, O_CLOEXEC) != 0) || pipe2(execPipe, O_CLOEXEC) != 0) {
    // Saved first, because the close calls in closeAll may overwrite errno.
    int err = errno;
    closeAll();
    return posixError("pipe", err);
  }
  int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  int logFd = options.logPath.empty()
                  ? -1
                  : open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    closeAll();
    closeFd(nullFd);
    closeFd(logFd);
    return posixError("fork " + program, err);
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the death signal was armed, that signal will never come. A changed
    // parent pid reveals this, and the child leaves.
    if (getppid() != parent) _exit(127);
    // The signal mask and ignored signals survive exec, so the child would otherwise inherit a
    // blocked SIGTERM or an ignored SIGPIPE from the test.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    const int errFd = logFd >= 0 ? logFd : nullFd;
    dup2(options.pipeStdin ? inPipe[0] : nullFd, 0);
    dup2(options.pipeStdout ? outPipe[1] : errFd, 1);
    dup2(errFd, 2);
    int keepFrom = 3;
    if (options.passFd >= 0) {
      // dup2 of a descriptor onto itself does nothing and would leave close-on-exec set, so that
      // flag is cleared directly.
      if (options.passFd == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(options.passFd, 3);
      }
      keepFrom = 4;
    }
    // Every other descriptor except the exec report pipe goes; that one closes on exec.
    for (int fd = keepFrom; fd < 1024; ++fd) {
      if (fd != execPipe[1]) close(fd);
    }
    execve(program.c_str(), cargs.data(), cenv.data());
    int err = errno;
    ssize_t ignored = write(execPipe[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }

  // The parent must drop its copies of the write ends. While it holds one, reading the child's
  // output or the exec pipe would never reach end of file.
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(execPipe[1]);
  closeFd(nullFd);
  closeFd(logFd);
  SpawnedProcess child;
  child.pid_ = pid;
  child.stdinFd_ = inPipe[1];
  child.stdoutFd_ = outPipe[0];
  int execErr = 0;
  ssize_t n;
  // Blocks until the exec is settled: success closes the pipe and gives 0 bytes, while failure
  // delivers a whole errno.
  do {
    n = read(execPipe[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  closeFd(execPipe[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    // Reaps the child, which exits right after its report, so no zombie is left.
    child.wait(1000);
    return posixError("exec " + program, execErr);
  }
  return child;
}

SpawnedProcess::~SpawnedProcess() {
  stop();
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
}

SpawnedProcess::SpawnedProcess(SpawnedProcess&& other) noexcept
    : pid_(other.pid_),
      exitStatus_(other.exitStatus_),
      stdinFd_(other.stdinFd_),
      stdoutFd_(other.stdoutFd_),
      pending_(std::move(other.pending_)) {
  // With its pid and descriptors cleared, the moved-from object's destructor neither signals the
  // child nor closes the pipes.
  other.pid_ = -1;
  other.stdinFd_ = -1;
  other.stdoutFd_ = -1;
}

SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first, so an assignment can block for the length of stop().
    stop();
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    pid_ = other.pid_;
    exitStatus_ = other.exitStatus_;
    stdinFd_ = other.stdinFd_;
    stdoutFd_ = other.stdoutFd_;
    pending_ = std::move(other.pending_);
    other.pid_ = -1;
    other.stdinFd_ = -1;
    other.stdoutFd_ = -1;
  }
  return *this;
}

int SpawnedProcess::wait(int timeoutMs) {
  if (pid_ <= 0) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int wstatus = 0;
    pid_t r = waitpid(pid_, &wstatus, WNOHANG);
    // Errors other than an interruption, such as a child already reaped elsewhere, end the wait
    // too, with status -1. Clearing pid_ ensures that a number the system may reuse is not
    // signalled later.
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      exitStatus_ = r == pid_ ? statusFromWait(wstatus) : -1;
      pid_ = -1;
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int SpawnedProcess::stop(int signal) {
  if (pid_ <= 0) return exitStatus_;
  kill(pid_, signal);
  // -1 alone may also be a recorded status, so pid_ is what tells whether the child still runs.
  if (wait(3000) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait(3000);
  }
  return exitStatus_;
}

Result<std::string> SpawnedProcess::readLine(int timeoutMs) {
  if (stdoutFd_ < 0) return makeError("SpawnedProcess", 2, "The child's output is not piped.");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // Buffered text is searched before the pipe is read. If one read brings "a\nb\nc", the first
    // two calls return "a" and "b", and "c" stays in pending_ until its newline arrives. After a
    // timeout or end of output, such a partial line is still there for readAll.
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const int left = msLeft(deadline);
    if (left == 0) return makeError("SpawnedProcess", 3, "Timed out reading a line.");
    if (!readSome(stdoutFd_, pending_, left)) {
      return makeError("SpawnedProcess", 4, "The child's output ended.");
    }
  }
}

std::string SpawnedProcess::readAll(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Starts with what readLine left over, so no bytes are lost when the two are mixed. On a timeout
  // the caller gets the text collected so far, with no sign that it is incomplete.
  std::string out = std::move(pending_);
  pending_.clear();
  while (stdoutFd_ >= 0) {
    const int left = msLeft(deadline);
    if (left == 0 || !readSome(stdoutFd_, out, left)) break;
  }
  return out;
}

void SpawnedProcess::closeStdin() {
  closeFd(stdinFd_);
}

}  // namespace norvane::test
