#pragma once

// Camera capture on V4L2 (CameraCaptureService). A session opens the camera's node, picks its
// mode (the size nearest the one asked for, MJPEG before YUYV and NV12 at that size, the highest
// frame rate up to the limit), streams through four memory-mapped buffers and decodes each frame
// on a private thread into a pooled BGRA picture for the delegate's queue.
//
// Every system call on the device goes through V4l2SystemCalls, so FakeV4l2Camera
// (fake_v4l2_camera.h) can stand in for a camera.

#include <memory>
#include <string>

#include "platform/camera_capture.h"
#include "platform/v4l2/v4l2_camera_discovery.h"

namespace norvane {

class V4l2CameraCaptureService final : public CameraCaptureService {
 public:
  // The real devices under /dev.
  V4l2CameraCaptureService();
  // The same options as the V4l2CameraDiscovery that lists the cameras, so that both see the
  // same devices (null `calls`: the real system calls).
  explicit V4l2CameraCaptureService(V4l2CameraDiscovery::Options options);

  // kCameraNotFound also when the camera vanishes (ENODEV) while it is being set up.
  Result<std::shared_ptr<CameraSession>> openSession(const std::string& uniqueID,
                                                     const CameraSettings& settings) override;

 private:
  std::shared_ptr<V4l2SystemCalls> calls_;
  V4l2CameraDiscovery discovery_;
};

}  // namespace norvane
