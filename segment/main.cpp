// kestrava-segment <camera video> <matte video>
//
// Exit status 0 when the matte video was written, 1 after a failure or when SIGINT, SIGTERM or
// SIGHUP ended the run (one line on standard error; nothing at the matte video's path), 2 when the
// argument count is wrong (the usage on standard error, nothing written). `--help` (or `-h`),
// `--capabilities` (one JSON line) or `--version` as the only argument prints to standard output
// and exits with 0; the studio never passes them. The help text is segment/help.txt, which also
// makes the manual page.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/core/log.h"
#include "program_help.h"
#include "segment/capabilities.h"
#include "segment/model_location.h"
#include "segment/segment.h"
#include "segment/signal_watch.h"

namespace {

// Says where the model is read from now, so that a user can see which copy an installed program
// uses, or why none is found.
void printHelp() {
  std::fputs(kProgramHelp, stdout);
  const auto model = kestrava::locateModel("selfie_segmentation.tflite", kestrava::modelPlaces());
  const std::string where = model.ok() ? "Model folder: " + model.value().parent_path().string()
                                       : model.error().localizedDescription();
  std::printf("\n%s\n", where.c_str());
}

bool onlyArgument(int argc, char** argv, const char* option) {
  return argc == 2 && std::strcmp(argv[1], option) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (onlyArgument(argc, argv, "--help") || onlyArgument(argc, argv, "-h")) {
    printHelp();
    return 0;
  }
  if (onlyArgument(argc, argv, "--capabilities")) {
    std::fputs(kestrava::capabilitiesLine(NORVANE_VERSION).c_str(), stdout);
    return 0;
  }
  if (onlyArgument(argc, argv, "--version")) {
    std::printf("kestrava-segment %s\n", NORVANE_VERSION);
    return 0;
  }
  if (argc != 3) {
    std::fputs(kProgramUsage, stderr);
    std::fputs("Run \"kestrava-segment --help\" for more.\n", stderr);
    return 2;
  }
  // Standard error carries one line, the failure; FFmpeg and x264 chatter would break that.
  av_log_set_level(AV_LOG_QUIET);
  // A reader of the progress lines that went away fails the next write (EPIPE), which ends the run
  // like any failure, its temporary file removed, instead of killing the process mid-write.
  std::signal(SIGPIPE, SIG_IGN);

  kestrava::PartialOutput output(argv[2]);
  // Started before any other thread (decoding, encoding, the model's pool), which all inherit the
  // blocked signals. A signal ends the run from the watcher's thread: the temporary file goes,
  // one line says so, status 1. The lock behind settle() makes that line and the run's own
  // outcome exclusive.
  auto watch = kestrava::SignalWatch::start({SIGINT, SIGTERM, SIGHUP}, [&output](int signal) {
    // Once the matte video is whole at its path the run has done its work; it ends as it would.
    if (!output.abandon()) return;
    NORVANE_LOG(kInfo, "segment") << "signal " << signal << ": the run ends, leaving no file";
    const std::string line = kestrava::errorLine(kestrava::interruptedError(signal)) + "\n";
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
      // Nothing left to tell it to; the status still says it.
    }
    ::_exit(1);
  });
  if (!watch) {
    const std::string line = kestrava::errorLine(watch.error()) + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  NORVANE_LOG(kInfo, "segment") << "a matte of " << argv[1] << " to " << argv[2];
  const kestrava::Status failure = kestrava::segment(argv[1], output, stdout);
  watch.value()->settle();
  if (!failure.ok()) {
    NORVANE_LOG(kInfo, "segment") << "failed: " << kestrava::errorLine(failure.error());
    const std::string line = kestrava::errorLine(failure.error()) + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  return 0;
}
