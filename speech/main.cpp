// norvane-speech: captions from an audio file, recognized on this device.
//
//   norvane-speech <audio file> <locale identifier> [ignored...]
//
// Success: one JSON array of {"start", "end", "text"} on standard output, status 0. Failure: one
// message on standard error, status 1. Neither stream ends with a line feed. `--help`,
// `--capabilities` (one JSON line) or `--version` as the only argument prints to standard output
// and exits with 0 (the studio never passes them; alone, any other single argument is still the
// missing-language failure). There is no usage error of status 2: the studio reads "Choose an audio
// file and language." with status 1 for too few arguments, so that answer stays as it is. The help
// text is speech/help.txt, which also makes the manual page.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/dispatch/serial_queue.h"
#include "program_help.h"
#include "speech/capabilities.h"
#include "speech/process_end.h"
#include "speech/speech_authorizer.h"
#include "speech/speech_recognizer.h"
#include "speech/speech_tool.h"

int main(int argc, char** argv) {
  using namespace norvane::speech;

  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kProgramHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--capabilities") == 0) {
    std::fputs(capabilitiesLine(NORVANE_VERSION).c_str(), stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("norvane-speech %s\n", NORVANE_VERSION);
    return 0;
  }

  std::vector<std::string> args(argv, argv + argc);
  ExitingProcessEnd processEnd;
  DeviceSpeechAuthorizer authorizer;
  SpeechTool tool(std::move(args),
                  SpeechToolServices{authorizer, makeSpeechRecognizer, norvane::mainQueue(),
                                     processEnd, kRecognitionTimeout});
  tool.start();
  // Serves the main queue for good: the process ends through the process end, which exits.
  norvane::runMainLoop();
}
