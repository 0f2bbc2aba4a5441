/*
 * Plays the camera for tests: the service opens a session for a listed identifier, and each
 * picture pushed into a running session is passed to the delegate as work on the queue given to
 * startRunning.
 */
#include "platform/fakes/fake_camera_capture.h"

#include <algorithm>

namespace norvane {

Status FakeCameraSession::startRunning(SerialQueue& queue, CameraDelegate* delegate) {
  if (startError) return *startError;
  std::lock_guard lock(mutex_);
  queue_ = &queue;
  delegate_ = delegate;
  running_ = true;
  return Status::success();
}

void FakeCameraSession::stopRunning() {
  ++stopCalls_;
  running_ = false;
}

void FakeCameraSession::deliver(ImageRef image, MediaTime pts) {
  SerialQueue* queue;
  CameraDelegate* delegate;
  {
    std::lock_guard lock(mutex_);
    queue = queue_;
    delegate = delegate_;
  }
  if (!running_ || !queue) return;
  // Running is checked again when the work runs, since stopRunning may come between queueing and
  // delivery. The work holds plain pointers, so the session and the delegate must outlive it.
  queue->async([this, delegate, image = std::move(image), pts] {
    if (running_) delegate->cameraDidOutputFrame(image, pts);
  });
}

Result<std::shared_ptr<CameraSession>> FakeCameraCaptureService::openSession(
    const std::string& uniqueID, const CameraSettings&) {
  ++opens;
  if (openError) return *openError;
  if (std::find(cameras.begin(), cameras.end(), uniqueID) == cameras.end()) {
    return Error(kCameraErrorDomain, kCameraNotFound, "No camera has that identifier.");
  }
  auto session = std::make_shared<FakeCameraSession>(width, height);
  std::lock_guard lock(mutex_);
  last_ = session;
  return std::shared_ptr<CameraSession>(session);
}

}  // namespace norvane
