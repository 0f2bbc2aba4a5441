#include "capture/camera/camera_path.h"

#include <cerrno>

#include "capture/capture_error.h"

namespace norvane {
namespace {

// The camera's own errors, in the terms the studio knows. A device that cannot be opened for
// another reason keeps the system's error.
Error cameraSetUpError(const Error& error) {
  if (error.domain != kCameraErrorDomain) return error;
  auto underlying = std::make_shared<Error>(error);
  switch (error.code) {
    case kCameraNotFound:
      return Error(kCaptureErrorDomain, kCameraDisconnected, "The selected camera is disconnected.",
                   underlying);
    case kCameraFormatRefused:
      return Error(kCaptureErrorDomain, kCameraInputRefused, std::nullopt, underlying);
    case kCameraBuffersRefused:
      return Error(kCaptureErrorDomain, kCameraOutputRefused, std::nullopt, underlying);
    default:
      return error;
  }
}

}  // namespace

CameraPath::CameraPath(CaptureDeviceDiscovery* devices, CameraCaptureService* cameras,
                       MediaWriterFactory* writers,
                       std::function<void(const Error&)> onWriterFailure)
    : devices_(devices),
      cameras_(cameras),
      writers_(writers),
      onWriterFailure_(std::move(onWriterFailure)) {}

CameraPath::~CameraPath() {
  stopRunning();
}

Task<Status> CameraPath::open(const std::string& cameraID, SerialQueue& queue,
                              CameraDelegate* delegate) {
  bool granted = co_await awaitAnswer<bool>(
      [this](auto done) { devices_->requestAccess(MediaType::kVideo, std::move(done)); });
  if (!granted) {
    co_return Error(
        kCaptureErrorDomain, kCameraAccessRefused,
        "The camera cannot be opened: this user may not use the video devices. Add the user to the "
        "video group (or give read and write access to /dev/video*), then log in again.");
  }
  bool found = false;
  std::string present;
  for (const auto& device : devices_->devices(MediaType::kVideo)) {
    if (device.uniqueID == cameraID) found = true;
    present += (present.empty() ? "" : ", ") + device.uniqueID;
  }
  if (!found || !cameras_) {
    // The user's text stays the contract's; the diagnostic says which id was looked for among
    // which, since a mistyped id reads the same as an unplugged camera otherwise.
    auto why = std::make_shared<Error>(
        "NSPOSIXErrorDomain", ENODEV,
        "No camera has the id \"" + cameraID + "\"; " +
            (present.empty() ? std::string("no camera is connected") : "the cameras: " + present) +
            ".");
    co_return Error(kCaptureErrorDomain, kCameraDisconnected,
                    "The selected camera is disconnected.", std::move(why));
  }
  auto opened = cameras_->openSession(cameraID, CameraSettings{});
  if (!opened.ok()) co_return cameraSetUpError(opened.error());
  // Kept before it runs: the capture queue asks it whether a first picture is still awaited.
  session_ = *opened;
  if (Status running = session_->startRunning(queue, delegate); !running.ok()) {
    co_return cameraSetUpError(running.error());
  }
  co_return Status::success();
}

void CameraPath::close() {
  session_.reset();
}

void CameraPath::stopRunning() {
  if (session_) session_->stopRunning();
}

void CameraPath::prepare(std::string path, int64_t fps) {
  path_ = std::move(path);
  fps_ = fps;
  sink_.reset();
  picture_.reset();
  pictureTime_ = MediaTime::invalid();
}

bool CameraPath::awaitsFirstPicture() const {
  return session_ && !picture_;
}

void CameraPath::take(const ImageRef& image, MediaTime pts) {
  picture_ = image;
  pictureTime_ = pts;
  previews_.offer(image, pts);
}

Status CameraPath::append(const ImageRef& image, MediaTime t, MediaTime origin) {
  if (!sink_) {
    auto created = VideoSink::create(*writers_, path_, image->width, image->height, fps_, origin,
                                     VideoOutputSettings::Content::kCamera);
    if (!created) return created.error();
    sink_ = *created;
    sink_->setFailureHandler(onWriterFailure_);
    // The camera file begins with the picture that was current at the origin.
    sink_->append(image, origin);
  }
  if (t > origin) sink_->append(image, t);
  return Status::success();
}

Status CameraPath::beginAt(MediaTime origin) {
  if (!picture_) return Status::success();
  return append(picture_, pictureTime_, origin);
}

}  // namespace norvane
