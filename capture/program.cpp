#include "capture/program.h"

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "capture/capture.h"
#include "capture/command_loop.h"
#include "capture/process_exit.h"
#include "capture/protocol.h"
#include "capture/sources/source_listing.h"
#include "platform/core/dispatch/job.h"
#include "platform/core/dispatch/serial_queue.h"

namespace norvane {
namespace {

Task<void> listingJob(PlatformServices& services) {
  co_await listSources(*services.screen, *services.devices, kStudioBundleIdentifier);
  exitProcess(0);
}

}  // namespace

void runCaptureProgram(int argc, char** argv, PlatformServices platform) {
  // A reader that went away must not end the process: writes then just fail.
  std::signal(SIGPIPE, SIG_IGN);
  outputLock();

  // Both live until the process exits (it ends by exit, never by returning).
  auto* services = new PlatformServices(std::move(platform));
  auto* recorder =
      new Capture({services->screen.get(), services->devices.get(), services->writers.get(),
                   services->cameras.get(), services->pointer.get(), services->picker.get()});

  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--list") == 0) listing = true;
  }
  if (listing) {
    spawn(listingJob(*services));
  } else {
    std::thread([recorder] { runCommandLoop(*recorder, STDIN_FILENO); }).detach();
  }
  runMainLoop();
}

}  // namespace norvane
