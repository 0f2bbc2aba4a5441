/*
 * Joins a picture stream and up to two audio captures into one ScreenStream. Outputs are added
 * first, which opens the audio captures without starting them; startCapture then starts the
 * pictures and, once they run, the audio. Audio buffers are passed to the queue registered for
 * their type and reach the delegate from there, while picture output is left wholly to the inner
 * stream.
 */
#include "platform/composite_screen_capture.h"

#include <atomic>
#include <mutex>

namespace norvane {
namespace {

// Threads: addStreamOutput/startCapture/stopCapture come from the controller's jobs, one at a
// time; audio buffers arrive on the sound server's thread and are handed to the registered queue
// at once, never waited for.
class CompositeStream : public ScreenStream, public std::enable_shared_from_this<CompositeStream> {
 public:
  CompositeStream(std::shared_ptr<ScreenStream> pictures, AudioCaptureService* audio,
                  StreamConfiguration config, StreamDelegate* delegate)
      : pictures_(std::move(pictures)),
        audio_(audio),
        config_(std::move(config)),
        delegate_(delegate) {}

  Status addStreamOutput(StreamOutputType type, SerialQueue& queue) override {
    if (type == StreamOutputType::kScreen) return pictures_->addStreamOutput(type, queue);
    // Without an audio service only audio outputs fail; pictures work as before.
    if (!audio_) return Error("Platform", 1, "Audio capture is not available in this build.");
    Result<std::unique_ptr<AudioCaptureStream>> opened =
        type == StreamOutputType::kAudio
            ? audio_->openSystemAudio(config_.sampleRate, config_.channelCount)
            : audio_->openMicrophone(config_.microphoneCaptureDeviceID);
    if (!opened) return opened.error();
    // The capture is opened before the lock is taken, so a slow sound server does not hold up
    // stopCapture.
    std::lock_guard lock(mutex_);
    Output& output = outputs_[type == StreamOutputType::kAudio ? 0 : 1];
    output.type = type;
    output.queue = &queue;
    output.capture = std::move(*opened);
    return Status::success();
  }

  // The completion lambda holds self, so the stream outlives a start that finishes later. If the
  // pictures fail, no audio is started and their error is passed on.
  void startCapture(std::function<void(std::optional<Error>)> completion) override {
    auto self = shared_from_this();
    pictures_->startCapture([self, completion = std::move(completion)](std::optional<Error> error) {
      if (error) return completion(error);
      completion(self->startAudio());
    });
  }

  void stopCapture(std::function<void(std::optional<Error>)> completion) override {
    // Set before the captures are stopped, so that a failure they raise while shutting down is not
    // reported to the delegate as a broken stream.
    stopped_.store(true);
    {
      std::lock_guard lock(mutex_);
      for (auto& output : outputs_) {
        // stop() runs under mutex_, so the audio callbacks must not take that mutex: a backend
        // that waits for a running callback would otherwise deadlock here.
        if (output.capture) output.capture->stop();
      }
    }
    pictures_->stopCapture(std::move(completion));
  }

 private:
  struct Output {
    StreamOutputType type = StreamOutputType::kAudio;
    SerialQueue* queue = nullptr;
    std::unique_ptr<AudioCaptureStream> capture;
  };

  std::optional<Error> startAudio() {
    std::lock_guard lock(mutex_);
    for (auto& output : outputs_) {
      // A slot without a capture is an output that was not added.
      if (!output.capture) continue;
      // The stream owns the capture, which holds these callbacks; a strong pointer in them would
      // form a cycle and keep both alive.
      std::weak_ptr<CompositeStream> weak = weak_from_this();
      SerialQueue* queue = output.queue;
      StreamOutputType type = output.type;
      Status started = output.capture->start(
          [weak, queue, type](SampleBuffer buffer) {
            auto self = weak.lock();
            if (!self) return;
            // The queued block holds a strong reference, so the stream is still there when the
            // delegate is called, even if its last outside owner has let go.
            queue->async([self, type, buffer = std::move(buffer)] {
              self->delegate_->streamDidOutputSampleBuffer(*self, buffer, type);
            });
          },
          [weak](const Error& error) {
            auto self = weak.lock();
            if (!self || self->stopped_.load()) return;
            self->delegate_->streamDidStopWithError(*self, error);
          });
      if (!started) return started.error();
    }
    return std::nullopt;
  }

  std::shared_ptr<ScreenStream> pictures_;
  // Not owned: it points into the service that created this stream, which must outlive it. Null
  // when there is no audio backend.
  AudioCaptureService* audio_;
  StreamConfiguration config_;
  StreamDelegate* delegate_;
  std::mutex mutex_;
  Output outputs_[2];  // guarded by mutex_: system audio, microphone
  std::atomic<bool> stopped_{false};
};

}  // namespace

CompositeScreenCaptureService::CompositeScreenCaptureService(
    std::unique_ptr<ScreenCaptureService> pictures, std::unique_ptr<AudioCaptureService> audio)
    : pictures_(std::move(pictures)), audio_(std::move(audio)) {}

void CompositeScreenCaptureService::getShareableContent(
    bool excludeDesktopWindows, bool onScreenWindowsOnly,
    std::function<void(Result<ShareableContent>)> completion) {
  pictures_->getShareableContent(excludeDesktopWindows, onScreenWindowsOnly, std::move(completion));
}

Result<std::shared_ptr<ScreenStream>> CompositeScreenCaptureService::createStream(
    const ContentFilter& filter, const StreamConfiguration& config, StreamDelegate* delegate) {
  // The picture stream reports to the same delegate; the controller does not tell streams apart.
  auto pictures = pictures_->createStream(filter, config, delegate);
  if (!pictures) return pictures.error();
  // If the picture stream cannot be created, its error is returned above and no composite is made.
  return std::shared_ptr<ScreenStream>(
      std::make_shared<CompositeStream>(*pictures, audio_.get(), config, delegate));
}

}  // namespace norvane
