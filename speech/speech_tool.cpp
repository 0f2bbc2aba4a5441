#include "speech/speech_tool.h"

#include "speech/caption.h"

namespace norvane::speech {

SpeechTool::SpeechTool(std::vector<std::string> args, SpeechToolServices services)
    : args_(std::move(args)), services_(std::move(services)) {}

SpeechTool::~SpeechTool() {
  timeout_.reset();
  task_.reset();
}

void SpeechTool::start() {
  if (args_.size() < 3) {
    services_.processEnd.fail(kUsageMessage);
    return;
  }
  // The answer may come on any thread; everything after it runs on the queue.
  services_.authorizer.requestAuthorization([this](SpeechAuthorizationStatus status) {
    services_.queue.async([this, status] { startRecognition(status); });
  });
}

void SpeechTool::startRecognition(SpeechAuthorizationStatus status) {
  if (status != SpeechAuthorizationStatus::kAuthorized) {
    services_.processEnd.fail(kPermissionMessage);
    return;
  }
  recognizer_ = services_.makeRecognizer(args_[2]);
  if (!recognizer_ || !recognizer_->supportsOnDeviceRecognition()) {
    services_.processEnd.fail(kUnavailableMessage);
    return;
  }
  // The file is not checked here: a missing or unreadable file surfaces as a recognition error.
  RecognitionRequest request;
  request.path = args_[1];
  request.requiresOnDeviceRecognition = true;
  request.shouldReportPartialResults = false;
  request.addsPunctuation = true;
  task_ = recognizer_->recognitionTask(
      request,
      [this](const RecognitionResult* result, const Error* error) { handleResult(result, error); });
  // Counted from the start of recognition. In the program every other outcome ends the process
  // first; a test's tool calls it off when it is destroyed.
  timeout_ = std::make_unique<QueueTimer>(services_.queue, [this] { timeOut(); });
  timeout_->armAfter(services_.timeout);
}

void SpeechTool::handleResult(const RecognitionResult* result, const Error* error) {
  if (result != nullptr && result->isFinal) {
    std::vector<CaptionItem> items;
    items.reserve(result->segments.size());
    for (const TranscriptionSegment& segment : result->segments) {
      items.push_back(captionItem(segment));
    }
    if (std::optional<std::string> json = captionJson(items)) {
      services_.processEnd.succeed(*json);
    } else {
      // Success with no output would leave the studio with nothing to read and no reason.
      services_.processEnd.fail(kUnwritableResultMessage);
    }
    return;
  }
  if (error != nullptr) {
    services_.processEnd.fail(error->localizedDescription());
  }
  // A partial result without an error: wait for the next call.
}

void SpeechTool::timeOut() {
  if (task_) task_->cancel();
  services_.processEnd.fail(kTimeoutMessage);
}

}  // namespace norvane::speech
