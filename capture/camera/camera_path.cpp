// The camera's side of the recording controller: setting the camera up inside `start`, taking
// its pictures on the capture queue, writing them to the camera file on the recording's time
// line, and gating the previews.

#include <cerrno>
#include <cmath>

#include "capture/capture.h"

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

Task<Status> Capture::setUpCamera(const std::string& cameraID) {
  bool granted = co_await awaitAnswer<bool>(
      [this](auto done) { services_.devices->requestAccess(MediaType::kVideo, std::move(done)); });
  if (!granted) {
    co_return Error(
        kCaptureErrorDomain, kCameraAccessRefused,
        "The camera cannot be opened: this user may not use the video devices. Add the user to the "
        "video group (or give read and write access to /dev/video*), then log in again.");
  }
  bool found = false;
  std::string present;
  for (const auto& device : services_.devices->devices(MediaType::kVideo)) {
    if (device.uniqueID == cameraID) found = true;
    present += (present.empty() ? "" : ", ") + device.uniqueID;
  }
  if (!found || !services_.cameras) {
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
  auto opened = services_.cameras->openSession(cameraID, CameraSettings{});
  if (!opened.ok()) co_return cameraSetUpError(opened.error());
  // Stored before it runs: its pictures read `cameraSession` on the capture queue.
  cameraSession = *opened;
  if (Status running = cameraSession->startRunning(queue, this); !running.ok()) {
    co_return cameraSetUpError(running.error());
  }
  co_return Status::success();
}

void Capture::cameraDidOutputFrame(const ImageRef& image, MediaTime pts) {
  if (!image) return;
  cameraFrame = image;
  cameraTime = pts;
  if (accepting && !origin && heldScreen_) {
    // The screen picture that waited for the camera is still what the screen shows (a newer one
    // would have replaced it), so the recording begins with it now, at the camera's time.
    SampleBuffer first = std::move(*heldScreen_);
    heldScreen_.reset();
    if (first.pts < pts) first.pts = pts;
    routeScreen(first);
  }
  previewStep(image, pts);
  if (accepting) {
    if (Status s = appendCamera(image, pts); !s.ok()) endWithError(s.error());
  }
}

Status Capture::appendCamera(const ImageRef& image, MediaTime t) {
  if (!origin) return Status::success();
  if (!cameraSink) {
    auto created = VideoSink::create(*services_.writers, cameraPath, image->width, image->height,
                                     fps, *origin, VideoOutputSettings::Content::kCamera);
    if (!created) return created.error();
    cameraSink = *created;
    cameraSink->setFailureHandler(writerFailureHandler());
    // The camera file begins with the picture that was current at the origin.
    cameraSink->append(image, *origin);
  }
  if (t > *origin) cameraSink->append(image, t);
  return Status::success();
}

void Capture::previewStep(const ImageRef& image, MediaTime t) {
  const double seconds = t.seconds();
  if (!std::isfinite(seconds) || !(seconds - lastPreviewSeconds >= kPreviewSpacingSeconds)) return;
  // One preview in flight at most: a frame that finds one still being made gets none, and the
  // next frame tries again.
  if (!previewGate.try_acquire()) return;
  lastPreviewSeconds = seconds;
  previewQueue.async([this, image] { previewJob(image); });
}

void Capture::previewJob(const ImageRef& image) {
  auto jpeg = previewContext->render(*image);
  if (jpeg.ok()) emit(Json{{"event", "camera-preview"}, {"jpeg", *jpeg}});
  previewGate.release();
}

}  // namespace norvane
