#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/dispatch/serial_queue.h"
#include "platform/core/dispatch/timer.h"
#include "speech/process_end.h"
#include "speech/speech_authorizer.h"
#include "speech/speech_recognizer.h"

namespace norvane::speech {

inline constexpr const char* kUsageMessage = "Choose an audio file and language.";
inline constexpr const char* kPermissionMessage =
    "Speech recognition was refused for this program; allow it, then try again.";
inline constexpr const char* kUnavailableMessage =
    "On-device speech recognition is unavailable for this language: no speech model for it is "
    "installed (US English, en-US, comes with Debian's pocketsphinx-en-us package). Install one, "
    "or "
    "import an SRT file.";
inline constexpr const char* kTimeoutMessage =
    "Speech recognition timed out. Try a shorter clip or another language.";
inline constexpr const char* kUnwritableResultMessage =
    "The recognized text could not be written as JSON.";

// How long recognition may go without progress: from its start to its first progress, or between
// two progress reports (a stretch of the file read, an utterance recognized), before it counts as
// hung. A long file that is steadily worked through is never cut off by it.
inline constexpr std::chrono::milliseconds kRecognitionTimeout{120'000};

// What the tool needs from outside. The program passes the real ones (the main queue, which the
// main thread serves); tests pass a queue of their own, their own process end (which records
// instead of exiting), a refusing authorizer or a shorter timeout.
struct SpeechToolServices {
  SpeechAuthorizer& authorizer;
  std::function<std::unique_ptr<SpeechRecognizer>(const std::string& localeIdentifier)>
      makeRecognizer;
  SerialQueue& queue;
  ProcessEnd& processEnd;
  std::chrono::steady_clock::duration timeout = kRecognitionTimeout;
};

// One run of norvane-speech: arguments, permission, on-device recognition of the whole file, and
// exactly one outcome through the process end: the caption JSON, or a message.
//
// Lives on the services' queue: start(), the work it posts there and the destructor run on it (or
// before the queue runs anything, for start()); the recognizer's handler runs on the recognizer's
// thread and touches only the process end.
class SpeechTool {
 public:
  // `args` as the process got them: program name, audio path, locale identifier, anything else
  // (ignored).
  SpeechTool(std::vector<std::string> args, SpeechToolServices services);
  // Calls off the timeout, cancels a recognition still running and waits for its thread.
  ~SpeechTool();
  SpeechTool(const SpeechTool&) = delete;
  SpeechTool& operator=(const SpeechTool&) = delete;

  // Checks the arguments and asks for permission; the rest happens on the queue.
  void start();

 private:
  void startRecognition(SpeechAuthorizationStatus status);
  void handleResult(const RecognitionResult* result, const Error* error);
  // On the queue, when the timer falls due: times out, unless progress came since it was armed.
  void checkProgress();

  const std::vector<std::string> args_;
  SpeechToolServices services_;
  // On the queue only.
  std::unique_ptr<SpeechRecognizer> recognizer_;
  std::unique_ptr<QueueTimer> timeout_;
  // When recognition last moved on, as steady-clock ticks: written by the recognizer's threads,
  // read by checkProgress() on the queue.
  std::atomic<std::chrono::steady_clock::rep> lastProgress_{0};
  // On the queue only. Last, so that it is destroyed (and its thread joined) first.
  std::unique_ptr<RecognitionTask> task_;
};

}  // namespace norvane::speech
