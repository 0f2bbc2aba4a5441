#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "speech/main_loop.h"
#include "speech/process_end.h"
#include "speech/speech_authorizer.h"
#include "speech/speech_recognizer.h"

namespace norvane::speech {

inline constexpr const char* kUsageMessage = "Choose an audio file and language.";
inline constexpr const char* kPermissionMessage =
    "Enable Speech Recognition for Kestrava in System Settings, then try again.";
inline constexpr const char* kUnavailableMessage =
    "On-device speech recognition is unavailable for this language. Enable Dictation and download "
    "its language in macOS Keyboard settings, or import an SRT file.";
inline constexpr const char* kTimeoutMessage =
    "Speech recognition timed out. Try a shorter clip or another language.";
inline constexpr const char* kUnwritableResultMessage =
    "The recognized text could not be written as JSON.";

// How long recognition may take, counted from its start (not from the start of the process).
inline constexpr std::chrono::milliseconds kRecognitionTimeout{120'000};

// What the tool needs from outside. The program passes the real ones; tests pass their own
// process end (which records instead of exiting), a refusing authorizer or a shorter timeout.
struct SpeechToolServices {
  SpeechAuthorizer& authorizer;
  std::function<std::unique_ptr<SpeechRecognizer>(const std::string& localeIdentifier)>
      makeRecognizer;
  MainLoop& mainLoop;
  ProcessEnd& processEnd;
  MainLoop::Clock::duration timeout = kRecognitionTimeout;
};

// One run of norvane-speech: arguments, permission, on-device recognition of the whole file, and
// exactly one outcome through the process end: the caption JSON, or a message.
//
// Lives on the main thread. start() and the jobs it posts run there; the recognizer's handler runs
// on the recognizer's thread and touches only the process end.
class SpeechTool {
 public:
  // `args` as the process got them: program name, audio path, locale identifier, anything else
  // (ignored).
  SpeechTool(std::vector<std::string> args, SpeechToolServices services);
  // Cancels a recognition still running and waits for its thread.
  ~SpeechTool();
  SpeechTool(const SpeechTool&) = delete;
  SpeechTool& operator=(const SpeechTool&) = delete;

  // Checks the arguments and asks for permission; the rest happens in jobs on the main loop, which
  // the caller runs.
  void start();

 private:
  void startRecognition(SpeechAuthorizationStatus status);
  void handleResult(const RecognitionResult* result, const Error* error);
  void timeOut();

  const std::vector<std::string> args_;
  SpeechToolServices services_;
  // Main thread only.
  std::unique_ptr<SpeechRecognizer> recognizer_;
  // Main thread only. Last, so that it is destroyed (and its thread joined) first.
  std::unique_ptr<RecognitionTask> task_;
};

}  // namespace norvane::speech
