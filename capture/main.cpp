// norvane-capture: records a display, a window or a region with optional camera and audio, driven
// by JSON command lines on standard input and reporting JSON event lines on standard output.
//   norvane-capture --list    one `sources` event, then exit
//   norvane-capture           read `start` / `stop` commands until standard input ends

#include "capture/program.h"

// ThreadSanitizer builds: libpulse creates some of its mutexes lazily, which TSan reports as a
// race inside pa_mutex_lock. Unused in other builds.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n";
}

int main(int argc, char** argv) {
  norvane::runCaptureProgram(argc, argv, norvane::makePlatformServices());
}
