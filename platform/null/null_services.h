/*
 * These classes let a caller use a service pointer without testing whether the build has that
 * backend. They hold no state and start no work: results are returned at once, and callbacks run
 * on the calling thread before the call returns. Observers and delegates passed in are not kept.
 */
#pragma once

// Backends for a build without a service: every request fails with a clear error, device lists
// are empty.

#include "platform/camera_capture.h"
#include "platform/capture_devices.h"
#include "platform/content_picker.h"
#include "platform/media_writer.h"
#include "platform/pointer.h"
#include "platform/screen_capture.h"

namespace norvane {

class NullScreenCaptureService : public ScreenCaptureService {
 public:
  void getShareableContent(bool, bool,
                           std::function<void(Result<ShareableContent>)> completion) override;
  Result<std::shared_ptr<ScreenStream>> createStream(const ContentFilter&,
                                                     const StreamConfiguration&,
                                                     StreamDelegate*) override;
};

class NullCaptureDeviceDiscovery : public CaptureDeviceDiscovery {
 public:
  std::vector<CaptureDevice> devices(MediaType) override { return {}; }
  // Access is refused, in line with the empty list. The completion is called without a check, so
  // it must not be empty.
  void requestAccess(MediaType, std::function<void(bool)> completion) override {
    completion(false);
  }
};

class NullCameraCaptureService : public CameraCaptureService {
 public:
  Result<std::shared_ptr<CameraSession>> openSession(const std::string&,
                                                     const CameraSettings&) override {
    // Uses the camera domain and its not-found code, so callers that already handle a missing
    // camera handle this case too.
    return Error(kCameraErrorDomain, kCameraNotFound, "This build has no camera support.");
  }
};

// No buttons down, no position, no cursor: the telemetry stays silent.
class NullPointerService : public PointerService {
 public:
  void setObserver(PointerObserver*) override {}
  MouseButtons buttons() override { return {}; }
  std::optional<Point> location() override { return std::nullopt; }
  std::optional<CursorPicture> currentCursor() override { return std::nullopt; }
};

class NullContentPicker : public ContentSharingPicker {
 public:
  // The failure arrives while present() is still running, so the observer must be non-null and
  // ready for the callback before it makes the call.
  void present(const PickerConfiguration&, ContentPickerObserver* observer) override {
    observer->pickerStartDidFailWithError(
        Error("Picker", 1, "This build has no interactive source picker."));
  }
};

class NullMediaWriterFactory : public MediaWriterFactory {
 public:
  // Fails before touching the path, so no file is created.
  Result<std::unique_ptr<MediaFileWriter>> createWriter(const std::string& path, FileType) override;
};

}  // namespace norvane
