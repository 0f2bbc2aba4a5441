/*
 * Answers screen capture calls at once from preset results and lets a test push buffers through a
 * stream. Completions run on the calling thread before the call returns, while delivered buffers
 * reach the delegate on the queue registered for their type.
 */
#include "platform/fakes/fake_screen_capture.h"

namespace norvane {

Status FakeScreenStream::addStreamOutput(StreamOutputType type, SerialQueue& queue) {
  if (nextAddOutputError) return *nextAddOutputError;
  std::lock_guard lock(mutex_);
  // One slot per output type: registering a type again replaces its queue.
  queues_[static_cast<int>(type)] = &queue;
  return Status::success();
}

void FakeScreenStream::startCapture(std::function<void(std::optional<Error>)> completion) {
  if (nextStartError) return completion(nextStartError);
  running_.store(true);
  completion(std::nullopt);
}

void FakeScreenStream::stopCapture(std::function<void(std::optional<Error>)> completion) {
  // The stream counts as stopped even when nextStopError is reported.
  ++stopCalls_;
  running_.store(false);
  completion(nextStopError);
}

void FakeScreenStream::deliver(StreamOutputType type, SampleBuffer buffer) {
  SerialQueue* queue;
  {
    std::lock_guard lock(mutex_);
    queue = queues_[static_cast<int>(type)];
  }
  // Checked only before queueing, so a buffer already queued still reaches the delegate after
  // stopCapture.
  if (!queue || !running_.load()) return;
  queue->async([this, type, buffer = std::move(buffer)] {
    delegate_->streamDidOutputSampleBuffer(*this, buffer, type);
  });
}

void FakeScreenCaptureService::getShareableContent(
    bool, bool, std::function<void(Result<ShareableContent>)> completion) {
  if (contentError) return completion(*contentError);
  completion(content);
}

Result<std::shared_ptr<ScreenStream>> FakeScreenCaptureService::createStream(
    const ContentFilter& filter, const StreamConfiguration& config, StreamDelegate* delegate) {
  if (createError) return *createError;
  auto stream = std::make_shared<FakeScreenStream>(filter, config, delegate);
  std::lock_guard lock(mutex_);
  last_ = stream;
  return std::shared_ptr<ScreenStream>(stream);
}

}  // namespace norvane
