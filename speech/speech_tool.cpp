#include "speech/speech_tool.h"

#include "platform/core/log.h"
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
    NORVANE_LOG(kInfo, "speech") << "too few arguments (" << args_.size() - 1 << ")";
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
    NORVANE_LOG(kInfo, "speech") << "speech recognition is not authorized";
    services_.processEnd.fail(kPermissionMessage);
    return;
  }
  recognizer_ = services_.makeRecognizer(args_[2]);
  if (!recognizer_ || !recognizer_->supportsOnDeviceRecognition()) {
    NORVANE_LOG(kInfo, "speech") << "language \"" << args_[2] << "\": "
                                 << (recognizer_ ? "its model is not installed"
                                                 : "no engine has a model for it");
    services_.processEnd.fail(kUnavailableMessage);
    return;
  }
  NORVANE_LOG(kInfo, "speech")
      << "language \"" << args_[2] << "\": recognizing " << args_[1] << " on this machine, "
      << std::chrono::duration_cast<std::chrono::seconds>(services_.timeout).count()
      << " s without progress count as hung";
  // The file is not checked here: a missing or unreadable file surfaces as a recognition error.
  RecognitionRequest request;
  request.path = args_[1];
  request.requiresOnDeviceRecognition = true;
  request.shouldReportPartialResults = false;
  request.addsPunctuation = true;
  // Counted from the start of recognition, and again from each progress report: the timer is not
  // re-armed from the recognizer's threads (one report per utterance or packet would be a timer
  // operation each); instead, when it falls due, it looks when the last progress came and waits
  // on from there. In the program every other outcome ends the process first; a test's tool calls
  // it off when it is destroyed.
  lastProgress_ = std::chrono::steady_clock::now().time_since_epoch().count();
  timeout_ = std::make_unique<QueueTimer>(services_.queue, [this] { checkProgress(); });
  timeout_->armAfter(services_.timeout);
  task_ = recognizer_->recognitionTask(
      request,
      [this](const RecognitionResult* result, const Error* error) { handleResult(result, error); },
      [this] {
        lastProgress_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                            std::memory_order_relaxed);
      });
}

void SpeechTool::handleResult(const RecognitionResult* result, const Error* error) {
  if (result != nullptr && result->isFinal) {
    std::vector<CaptionItem> items;
    items.reserve(result->segments.size());
    for (const TranscriptionSegment& segment : result->segments) {
      items.push_back(captionItem(segment));
    }
    NORVANE_LOG(kInfo, "speech") << "recognized " << items.size() << " segments";
    if (std::optional<std::string> json = captionJson(items)) {
      services_.processEnd.succeed(*json, result->note);
    } else {
      // Success with no output would leave the studio with nothing to read and no reason.
      services_.processEnd.fail(kUnwritableResultMessage);
    }
    return;
  }
  if (error != nullptr) {
    NORVANE_LOG(kInfo, "speech") << "recognition failed: " << error->fullDescription();
    services_.processEnd.fail(error->localizedDescription());
  }
  // A partial result without an error: wait for the next call.
}

void SpeechTool::checkProgress() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::time_point(Clock::duration(lastProgress_.load(std::memory_order_relaxed))) +
      services_.timeout;
  if (deadline > Clock::now()) {
    timeout_->armAt(deadline);
    return;
  }
  NORVANE_LOG(kInfo, "speech")
      << "no progress for "
      << std::chrono::duration_cast<std::chrono::seconds>(services_.timeout).count()
      << " s: recognition is called off";
  if (task_) task_->cancel();
  services_.processEnd.fail(kTimeoutMessage);
}

}  // namespace norvane::speech
