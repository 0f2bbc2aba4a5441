// norvane-capture: records a display, a window or a region with optional camera and audio, driven
// by JSON command lines on standard input and reporting JSON event lines on standard output.
//   norvane-capture --list    one `sources` event, then exit
//   norvane-capture           read `start` / `stop` commands until standard input ends
//   norvane-capture --help    usage (and --version: the version), then exit with status 0

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "capture/program.h"

// ThreadSanitizer builds: libpulse creates some of its mutexes lazily, which TSan reports as a
// race inside pa_mutex_lock. Unused in other builds.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n";
}

namespace {

constexpr const char* kUsage =
    "Usage: norvane-capture [--list]\n"
    "Records a display, a window or a region (X11) with a camera, the system audio and a\n"
    "microphone into H.264 MP4 and AAC M4A files.\n"
    "  --list     print the displays, windows, cameras and microphones as one JSON line, then "
    "exit\n"
    "  (none)     read JSON commands, one per line, on standard input, and report JSON events on\n"
    "             standard output, until the input ends; for example\n"
    "             "
    "{\"command\":\"start\",\"source\":\"screen:<displayId>\",\"video\":\"/tmp/take.mp4\"}\n"
    "             {\"command\":\"stop\"}\n"
    "  --help     this text\n"
    "  --version  the version\n";

// Only a sole --help or --version is ours: the studio never passes them, and every other command
// line keeps its meaning (arguments other than --list are ignored).
bool onlyArgument(int argc, char** argv, const char* option) {
  return argc == 2 && std::strcmp(argv[1], option) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (onlyArgument(argc, argv, "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (onlyArgument(argc, argv, "--version")) {
    std::printf("norvane-capture %s\n", NORVANE_VERSION);
    return 0;
  }
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--list") == 0;
  // A person who starts the program by hand would otherwise face a silent wait. The studio's
  // input is a pipe, so it never sees this line.
  if (!listing && isatty(STDIN_FILENO) == 1) {
    std::fputs(
        "norvane-capture: reading JSON commands, one per line, from standard input (see --help); "
        "end the input (Ctrl-D) to quit.\n",
        stderr);
  }
  norvane::runCaptureProgram(
      argc, argv,
      norvane::makePlatformServices(listing ? norvane::ServicesUse::kListing
                                            : norvane::ServicesUse::kRecording));
}
