#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace norvane::speech {

// The domain of errors that a recognition engine reports (its model, its decoding); errors in
// reading the audio are in kAudioErrorDomain (audio_decoder.h).
inline constexpr const char* kRecognizerErrorDomain = "Speech.Recognizer";

// One recognized word or phrase, with times in seconds from the beginning of the audio.
struct TranscriptionSegment {
  double timestamp = 0.0;
  double duration = 0.0;
  std::string substring;
};

struct RecognitionResult {
  bool isFinal = false;
  // The best transcription's segments, in spoken order.
  std::vector<TranscriptionSegment> segments;
  // One line for standard error beside a successful result, saying why the engine did less than
  // it could (adaptation skipped, and why); empty when there is nothing to say.
  std::string note;
};

// What to recognize and how.
struct RecognitionRequest {
  std::string path;
  // No engine here ever leaves the device; the flag is kept so that an engine that could must
  // honour it.
  bool requiresOnDeviceRecognition = true;
  // Partial results would be delivered with isFinal false before the final one.
  bool shouldReportPartialResults = false;
  // Sentence case and a full stop at the end of each utterance.
  bool addsPunctuation = true;
};

// Called with a result, an error, or neither (never both null for a final outcome). Runs on a
// thread of the engine's own; the pointers are valid only during the call.
using RecognitionResultHandler =
    std::function<void(const RecognitionResult* result, const Error* error)>;

// Called each time the engine has moved on through the file (a stretch of audio read, an
// utterance recognized), from the engine's threads, possibly from several at once; never while it
// is stuck. A caller tells a long recognition that is working from one that hangs by it. Must be
// cheap and must not block.
using RecognitionProgressHandler = std::function<void()>;

// A running recognition. Destroying it cancels it and waits until its thread has ended, so the
// handler is never called after the destructor returns.
class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  // Stops the recognition as soon as the engine can; after it returns the handler is not called
  // again with a new outcome. Callable from any thread.
  virtual void cancel() = 0;
};

// A speech recognizer for one language, on this device.
class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual bool supportsOnDeviceRecognition() const = 0;
  // Starts recognizing in the background and returns at once. The handler gets the final result or
  // an error exactly once, unless the task is cancelled first; `progress` (may be empty) is called
  // along the way, never after the task is cancelled.
  virtual std::unique_ptr<RecognitionTask> recognitionTask(const RecognitionRequest& request,
                                                           RecognitionResultHandler handler,
                                                           RecognitionProgressHandler progress) = 0;
};

// The environment variable that turns the second, speaker-adapted pass on ("on", "1") or off
// ("off", "0").
inline constexpr const char* kAdaptationVariable = "NORVANE_SPEECH_ADAPTATION";

// The recognizer for a locale identifier such as "en-US", "en_US" or "en", or null when no engine
// has an installed model for it. Reads kAdaptationVariable.
std::unique_ptr<SpeechRecognizer> makeSpeechRecognizer(const std::string& localeIdentifier);

}  // namespace norvane::speech
