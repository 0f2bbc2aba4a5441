// norvane-capture: records a display, a window or a region with optional audio, driven by JSON
// command lines on standard input and reporting JSON event lines on standard output.
//   norvane-capture --list    one `sources` event, then exit
//   norvane-capture           read `start` / `stop` commands until standard input ends

#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "capture/capture.h"
#include "capture/command_loop.h"
#include "capture/protocol.h"
#include "capture/sources/source_listing.h"
#include "platform/dispatch/job.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/services.h"

// ThreadSanitizer builds: libpulse creates some of its mutexes lazily, which TSan reports as a
// race inside pa_mutex_lock. Unused in other builds.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n";
}

namespace {

norvane::Task<void> listingJob(norvane::PlatformServices& services) {
  co_await norvane::listSources(*services.screen, *services.devices,
                                norvane::kStudioBundleIdentifier);
  norvane::exitProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away must not end the process: writes then just fail.
  std::signal(SIGPIPE, SIG_IGN);
  norvane::outputLock();

  // Both live until the process exits (it ends by exit, never by returning from main).
  auto* services = new norvane::PlatformServices(norvane::makePlatformServices());
  auto* recorder = new norvane::Capture({services->screen.get(), services->devices.get(),
                                         services->writers.get(), services->cameras.get(),
                                         services->pointer.get(), services->picker.get()});

  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--list") == 0) listing = true;
  }
  if (listing) {
    norvane::spawn(listingJob(*services));
  } else {
    std::thread([recorder] { norvane::runCommandLoop(*recorder, stdin); }).detach();
  }
  norvane::runMainLoop();
}
