// norvane-speech: captions from an audio file, recognized on this device.
//
//   norvane-speech <audio file> <locale identifier> [ignored...]
//
// Success: one JSON array of {"start", "end", "text"} on standard output, status 0. Failure: one
// message on standard error, status 1. Neither stream ends with a line feed.

#include <string>
#include <vector>

#include "platform/core/dispatch/serial_queue.h"
#include "speech/process_end.h"
#include "speech/speech_authorizer.h"
#include "speech/speech_recognizer.h"
#include "speech/speech_tool.h"

int main(int argc, char** argv) {
  using namespace norvane::speech;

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
