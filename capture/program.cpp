#include "capture/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "capture/capture.h"
#include "capture/command_loop.h"
#include "capture/process_exit.h"
#include "capture/protocol.h"
#include "capture/recording_plan.h"
#include "capture/sources/source_listing.h"
#include "platform/core/dispatch/job.h"
#include "platform/core/dispatch/serial_queue.h"
#include "platform/core/log.h"

namespace norvane {
namespace {

Task<void> listingJob(PlatformServices& services) {
  co_await listSources(*services.screen, *services.devices, kStudioBundleIdentifier);
  exitProcess(0);
}

// SIGINT (Ctrl-C in the terminal that launched the studio reaches its children too), SIGTERM and
// SIGHUP end a recording as the end of input does: its files finished, the summary and
// `finished` written, status 0. A second one while that runs ends the process at once, as the
// signal would have by default, leaving the files as a kill does.
int gSignalPipe[2] = {-1, -1};
std::atomic<int> gTerminationSignals{0};

void onTerminationSignal(int signo) {
  if (gTerminationSignals.fetch_add(1) > 0) {
    std::signal(signo, SIG_DFL);
    std::raise(signo);
    return;
  }
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

void endInputOnTerminationSignals(CommandLoop& loop) {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;  // the signals keep their default
  std::thread([&loop] {
    char byte;
    for (;;) {
      ssize_t n = ::read(gSignalPipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
        NORVANE_LOG(kInfo, "program") << "a termination signal: finishing as at the end of input";
        loop.endInput();
      }
      return;
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = &onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &action, nullptr);
}

}  // namespace

void runCaptureProgram(int argc, char** argv, PlatformServices platform) {
  // A standard stream the studio closed (`2>&-`, `>&-`) would hand its number to the next file
  // opened, and events or a library's messages would then land inside a recording. /dev/null
  // takes the place.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  // A reader that went away must not end the process: writes then just fail.
  std::signal(SIGPIPE, SIG_IGN);

  // Both live until the process exits (it ends by exit, never by returning).
  auto* services = new PlatformServices(std::move(platform));
  auto* recorder =
      new Capture({services->screen.get(), services->devices.get(), services->writers.get(),
                   services->cameras.get(), services->pointer.get(), services->picker.get()});

  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--list") == 0) listing = true;
  }
  NORVANE_LOG(kInfo, "program") << (listing ? "listing the sources"
                                            : "reading commands from standard input");
  if (listing) {
    spawn(listingJob(*services));
  } else {
    auto* loop = new CommandLoop(*recorder);  // lives until the process exits
    endInputOnTerminationSignals(*loop);
    std::thread([loop] { loop->run(STDIN_FILENO); }).detach();
  }
  runMainLoop();
}

}  // namespace norvane
