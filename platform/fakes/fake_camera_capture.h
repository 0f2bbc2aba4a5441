#pragma once

// An in-process stand-in for the camera capture service, for controller tests: knobs set the
// next answers, and the test pushes pictures through FakeCameraSession::deliver().

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/camera_capture.h"

namespace norvane {

class FakeCameraSession : public CameraSession {
 public:
  FakeCameraSession(int width, int height) : width_(width), height_(height) {}

  Status startRunning(SerialQueue& queue, CameraDelegate* delegate) override;
  void stopRunning() override;
  int width() const override { return width_; }
  int height() const override { return height_; }
  double frameRate() const override { return 30; }

  // Hands `image` at `pts` to the delegate on its queue, as the camera's thread would; dropped
  // when the session is not running.
  void deliver(ImageRef image, MediaTime pts);
  bool running() const { return running_.load(); }
  int stopCalls() const { return stopCalls_.load(); }

  // Knob: the answer of the next startRunning.
  std::optional<Error> startError;

 private:
  int width_;
  int height_;
  std::mutex mutex_;
  SerialQueue* queue_ = nullptr;        // guarded by mutex_
  CameraDelegate* delegate_ = nullptr;  // guarded by mutex_
  std::atomic<bool> running_{false};
  std::atomic<int> stopCalls_{0};
};

class FakeCameraCaptureService : public CameraCaptureService {
 public:
  Result<std::shared_ptr<CameraSession>> openSession(const std::string& uniqueID,
                                                     const CameraSettings& settings) override;

  std::shared_ptr<FakeCameraSession> lastSession() {
    std::lock_guard lock(mutex_);
    return last_;
  }

  // Knobs: the identifiers that open, the picture size, and the next failure.
  std::vector<std::string> cameras;
  int width = 1920;
  int height = 1080;
  std::optional<Error> openError;
  std::atomic<int> opens{0};

 private:
  std::mutex mutex_;
  std::shared_ptr<FakeCameraSession> last_;  // guarded by mutex_
};

}  // namespace norvane
