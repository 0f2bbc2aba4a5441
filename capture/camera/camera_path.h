#pragma once

// The camera of a recording: its session, its latest picture, its file on the recording's time
// line, and its previews.

#include <functional>
#include <memory>
#include <string>

#include "capture/camera/camera_preview.h"
#include "capture/media/video_sink.h"
#include "platform/camera_capture.h"
#include "platform/capture_devices.h"
#include "platform/core/dispatch/job.h"
#include "platform/core/dispatch/serial_queue.h"
#include "platform/core/image_buffer.h"
#include "platform/core/media_time.h"
#include "platform/media_writer.h"

namespace norvane {

// open() and close() run in the start job while the capture queue takes no media for the
// recording (the switch that opens it orders them before the queue reads the session); every
// other operation but stopRunning() runs on the capture queue, which owns the picture, its time
// and the camera file. The camera's pictures themselves go to the controller (the session's
// delegate), which hands them on with take() and append().
class CameraPath {
 public:
  // Services may be null; they outlive this. `onWriterFailure` hears of a camera file that can
  // no longer be written while the recording runs.
  CameraPath(CaptureDeviceDiscovery* devices, CameraCaptureService* cameras,
             MediaWriterFactory* writers, std::function<void(const Error&)> onWriterFailure);
  // Stops the camera and lets the preview being made finish.
  ~CameraPath();
  CameraPath(const CameraPath&) = delete;
  CameraPath& operator=(const CameraPath&) = delete;

  // Start job: asks for camera access, finds the camera by its id and starts it, its pictures
  // going to `delegate` on `queue` at once (previews flow from here on). Fails with the Capture
  // codes 3 (access refused), 4 (no such camera), 5 and 6 (format or buffers refused), or the
  // system's error for a device that cannot be opened otherwise.
  Task<Status> open(const std::string& cameraID, SerialQueue& queue, CameraDelegate* delegate);
  // Start job: forgets the last recording's session (a recording without camera has none).
  void close();
  // Any thread: the camera stops delivering.
  void stopRunning();

  // Capture queue, before the recording takes media: the file to write, at `fps`, and no
  // picture, time or file of the last recording.
  void prepare(std::string path, int64_t fps);
  // True while a camera runs that has sent no picture yet: the recording does not begin then.
  bool awaitsFirstPicture() const;
  // Keeps `image` as the latest picture and offers it for a preview.
  void take(const ImageRef& image, MediaTime pts);
  // Writes `image` at `t` to the camera file, which is made at `origin` with the picture current
  // then; a time not after `origin` is not written again. Fails when the file cannot be made.
  Status append(const ImageRef& image, MediaTime t, MediaTime origin);
  // With the origin: the file begins with the latest picture, if there is one.
  Status beginAt(MediaTime origin);
  // The camera file's writer, once made.
  const std::shared_ptr<VideoSink>& sink() const { return sink_; }
  const std::string& path() const { return path_; }

 private:
  CaptureDeviceDiscovery* devices_;
  CameraCaptureService* cameras_;
  MediaWriterFactory* writers_;
  std::function<void(const Error&)> onWriterFailure_;
  std::shared_ptr<CameraSession> session_;  // written by the start job, see above
  // Only on the capture queue.
  std::string path_;
  int64_t fps_ = 0;
  std::shared_ptr<VideoSink> sink_;
  ImageRef picture_;
  MediaTime pictureTime_ = MediaTime::invalid();
  CameraPreviews previews_;
};

}  // namespace norvane
