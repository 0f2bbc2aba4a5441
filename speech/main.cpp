// norvane-speech: captions from an audio file, recognized on this device.
//
//   norvane-speech <audio file> <locale identifier> [ignored...]
//
// Success: one JSON array of {"start", "end", "text"} on standard output, status 0. Failure: one
// message on standard error, status 1. Neither stream ends with a line feed. `--help` or
// `--version` as the only argument prints to standard output and exits with 0 (the studio never
// passes them; alone, any other single argument is still the missing-language failure).

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/dispatch/serial_queue.h"
#include "speech/process_end.h"
#include "speech/speech_authorizer.h"
#include "speech/speech_recognizer.h"
#include "speech/speech_tool.h"

int main(int argc, char** argv) {
  using namespace norvane::speech;

  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(
        "Usage: norvane-speech AUDIO_FILE LOCALE\n"
        "Recognises the speech in AUDIO_FILE (any file FFmpeg reads) on this machine and prints\n"
        "one JSON array of {\"start\", \"end\", \"text\"} caption segments, times in seconds.\n"
        "LOCALE: en-US (also en_US, en). On failure one message on standard error and status 1.\n",
        stdout);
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
