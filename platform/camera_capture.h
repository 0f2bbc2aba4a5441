#pragma once

// Camera capture: one running camera that delivers 32-bit BGRA pictures, stamped on the host
// clock, to a serial queue of the caller's choosing. The V4L2 backend lives in platform/v4l2,
// with a scripted fake device for tests beside it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/dispatch/serial_queue.h"
#include "platform/core/error.h"
#include "platform/core/image_buffer.h"
#include "platform/core/media_time.h"

namespace norvane {

inline constexpr const char* kCameraErrorDomain = "Camera";

// Codes of the "Camera" error domain. A device that cannot be opened for another reason fails
// with the system's own error (domain "NSPOSIXErrorDomain", code errno) instead.
enum CameraErrorCode : int64_t {
  kCameraNotFound = 1,        // no camera has the unique identifier (any more)
  kCameraFormatRefused = 2,   // the device offers or accepts no picture format that we can use
  kCameraBuffersRefused = 3,  // the device refuses streaming buffers, or refuses to stream
};

// What a session is set up for: the device's mode nearest this size (exact when offered), at the
// highest frame rate it offers for that mode up to maxFrameRate.
struct CameraSettings {
  int preferredWidth = 1920;
  int preferredHeight = 1080;
  int maxFrameRate = 60;
};

// Receives a running camera's pictures. Implemented by the recording controller.
class CameraDelegate {
 public:
  virtual ~CameraDelegate() = default;
  // On the queue given to startRunning, one call at a time. `image` is BGRA and read-only for
  // every holder; `pts` is the capture time on the host clock (the driver's buffer time when it
  // is on CLOCK_MONOTONIC, else the moment the picture was taken from the driver).
  virtual void cameraDidOutputFrame(const ImageRef& image, MediaTime pts) = 0;
};

// One opened and configured camera. Late pictures are discarded, never queued: at most one
// picture waits for the delegate's queue, and a newer one replaces it without being counted.
// If the camera goes away while it runs (unplugged), pictures just stop; no error is reported.
class CameraSession {
 public:
  virtual ~CameraSession() = default;
  // Starts streaming. Fails with kCameraBuffersRefused when the device refuses to stream. Call
  // once. `queue` and `delegate` must outlive the session.
  virtual Status startRunning(SerialQueue& queue, CameraDelegate* delegate) = 0;
  // Stops streaming and closes the device. Returns once no further picture will be handed to the
  // queue (one already handed over may still run there). Safe to call more than once, and from
  // any thread but the delegate's queue.
  virtual void stopRunning() = 0;
  // The picture size that the session delivers, in pixels.
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Frames per second that the device was asked for.
  virtual double frameRate() const = 0;
};

class CameraCaptureService {
 public:
  virtual ~CameraCaptureService() = default;
  // Opens the camera whose unique identifier (as CaptureDeviceDiscovery lists it) is `uniqueID`,
  // chooses its mode for `settings` and sets up its buffers. Any thread; may take a moment.
  // Fails with kCameraNotFound, kCameraFormatRefused, kCameraBuffersRefused, or the system's error
  // when the device cannot be opened.
  virtual Result<std::shared_ptr<CameraSession>> openSession(const std::string& uniqueID,
                                                             const CameraSettings& settings) = 0;
};

}  // namespace norvane
