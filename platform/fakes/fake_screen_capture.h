#pragma once

// In-process stand-ins for the screen capture service and device discovery, for controller tests.
// Knobs set the next answers; the test pushes buffers through FakeScreenStream::deliver().

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/capture_devices.h"
#include "platform/screen_capture.h"

namespace norvane {

class FakeScreenStream : public ScreenStream {
 public:
  FakeScreenStream(ContentFilter filter, StreamConfiguration config, StreamDelegate* delegate)
      : filter_(std::move(filter)), config_(std::move(config)), delegate_(delegate) {}

  Status addStreamOutput(StreamOutputType type, SerialQueue& queue) override;
  void startCapture(std::function<void(std::optional<Error>)> completion) override;
  void stopCapture(std::function<void(std::optional<Error>)> completion) override;

  // Delivers `buffer` on the queue registered for `type` (dropped when none is registered or the
  // stream is not running, as a real stream would never deliver then).
  void deliver(StreamOutputType type, SampleBuffer buffer);
  // Reports the stream ending on its own, from the calling thread.
  void failWith(const Error& error) { delegate_->streamDidStopWithError(*this, error); }

  const ContentFilter& filter() const { return filter_; }
  const StreamConfiguration& configuration() const { return config_; }
  bool running() const { return running_.load(); }
  int stopCalls() const { return stopCalls_.load(); }

  // Knobs.
  std::optional<Error> nextAddOutputError;
  std::optional<Error> nextStartError;
  std::optional<Error> nextStopError;

 private:
  ContentFilter filter_;
  StreamConfiguration config_;
  StreamDelegate* delegate_;
  std::mutex mutex_;
  SerialQueue* queues_[3] = {nullptr, nullptr, nullptr};  // guarded by mutex_
  std::atomic<bool> running_{false};
  std::atomic<int> stopCalls_{0};
};

class FakeScreenCaptureService : public ScreenCaptureService {
 public:
  void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                           std::function<void(Result<ShareableContent>)> completion) override;
  Result<std::shared_ptr<ScreenStream>> createStream(const ContentFilter& filter,
                                                     const StreamConfiguration& config,
                                                     StreamDelegate* delegate) override;

  std::shared_ptr<FakeScreenStream> lastStream() {
    std::lock_guard lock(mutex_);
    return last_;
  }

  // Knobs.
  ShareableContent content;
  std::optional<Error> contentError;
  std::optional<Error> createError;

 private:
  std::mutex mutex_;
  std::shared_ptr<FakeScreenStream> last_;  // guarded by mutex_
};

class FakeCaptureDeviceDiscovery : public CaptureDeviceDiscovery {
 public:
  std::vector<CaptureDevice> devices(MediaType type) override {
    ++deviceLookups;
    return type == MediaType::kVideo ? cameras : microphones;
  }
  void requestAccess(MediaType type, std::function<void(bool)> completion) override {
    ++accessRequests;
    completion(type == MediaType::kVideo ? cameraGranted : microphoneGranted);
  }

  std::vector<CaptureDevice> cameras;
  std::vector<CaptureDevice> microphones;
  bool cameraGranted = true;
  bool microphoneGranted = true;
  std::atomic<int> accessRequests{0};
  std::atomic<int> deviceLookups{0};
};

}  // namespace norvane
