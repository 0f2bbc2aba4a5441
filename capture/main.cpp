// norvane-capture: records a display, a window or a region with optional camera and audio, driven
// by JSON command lines on standard input and reporting JSON event lines on standard output.
//   norvane-capture --list    one `sources` event, then exit
//   norvane-capture           read `start` / `stop` commands until standard input ends
//   norvane-capture --help    usage (and --version: the version), then exit with status 0
//   norvane-capture --capabilities    one `capabilities` line: what works on this machine
// The help text is capture/help.txt, which also makes the manual page.

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "capture/capabilities_report.h"
#include "capture/program.h"
#include "program_help.h"

namespace {

// Only a sole --help, -h, --version or --capabilities is ours: the studio never passes them, and
// every other command line keeps its meaning (arguments other than --list are ignored).
bool onlyArgument(int argc, char** argv, const char* option) {
  return argc == 2 && std::strcmp(argv[1], option) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (onlyArgument(argc, argv, "--help") || onlyArgument(argc, argv, "-h")) {
    std::fputs(kProgramHelp, stdout);
    return 0;
  }
  if (onlyArgument(argc, argv, "--version")) {
    std::printf("norvane-capture %s\n", NORVANE_VERSION);
    return 0;
  }
  if (onlyArgument(argc, argv, "--capabilities")) {
    // A name from the environment that is not UTF-8 is shown replaced, not a reason to say
    // nothing.
    const std::string line =
        norvane::capabilitiesEvent(norvane::probePlatformCapabilities(), NORVANE_VERSION)
            .dump(-1, ' ', false, norvane::Json::error_handler_t::replace);
    std::printf("%s\n", line.c_str());
    return 0;
  }
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--list") == 0;
  // A person who starts the program by hand would otherwise face a silent wait. The studio's
  // input is a pipe, so it never sees this line.
  if (!listing && isatty(STDIN_FILENO) == 1) {
    // Arguments are ignored, as the studio may rely on; a person who mistyped one hears of it.
    for (int i = 1; i < argc; ++i) {
      std::fprintf(stderr, "norvane-capture: ignoring the argument \"%s\" (see --help).\n",
                   argv[i]);
    }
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
