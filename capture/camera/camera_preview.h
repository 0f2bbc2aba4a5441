#pragma once

// Camera previews: small JPEG pictures of the camera, made off the capture queue, for the
// studio's live view.

#include <memory>
#include <semaphore>
#include <string>
#include <utility>

#include "platform/core/dispatch/serial_queue.h"
#include "platform/core/error.h"
#include "platform/core/image_buffer.h"
#include "platform/core/media_time.h"
#include "platform/imaging/jpeg_encoder.h"
#include "platform/imaging/lanczos_scaler.h"

namespace norvane {

// The preview queue's label (a build-time constant of the tool).
inline constexpr const char* kPreviewQueueLabel = "com.kestrava.norvane.camera-preview";

// At most one preview per this much camera time (24 a second).
inline constexpr double kPreviewSpacingSeconds = 1.0 / 24.0;
// Previews are scaled so that their shorter side has this many pixels, never enlarged.
inline constexpr int kPreviewShorterSide = 540;
inline constexpr int kPreviewJpegQuality = 82;

// The preview size for a camera picture: the shorter side 540 pixels, the aspect kept; a picture
// whose shorter side is 540 or less keeps its size.
std::pair<int, int> previewSize(int width, int height);

// Turns a camera picture into a preview: Lanczos scaling to previewSize(), then JPEG at quality
// 82, as standard Base64. Keeps its scaler and encoder between pictures. One thread at a time
// (the preview queue).
class PreviewRenderer {
 public:
  virtual ~PreviewRenderer() = default;
  virtual Result<std::string> render(const ImageBuffer& picture);

 private:
  LanczosScaler scaler_;
  JpegEncoder encoder_;
};

// The `camera-preview` events of a recording's camera. offer() is called on the capture queue and
// does no image work: it compares one time and makes one non-waiting attempt at the gate. The
// preview is made on a low-priority queue of its own, one at a time; a picture that finds one
// still being made gets none, which keeps previews current rather than late and memory at one
// picture in flight. The gate is the only thing the two queues share.
class CameraPreviews {
 public:
  explicit CameraPreviews(
      std::unique_ptr<PreviewRenderer> renderer = std::make_unique<PreviewRenderer>());
  // Lets the preview being made, if any, finish.
  ~CameraPreviews();
  CameraPreviews(const CameraPreviews&) = delete;
  CameraPreviews& operator=(const CameraPreviews&) = delete;

  // On the capture queue: a preview of `image` (held by reference), unless the last one was less
  // than kPreviewSpacingSeconds of camera time before `t` or is still being made. A preview that
  // cannot be made gives no event and leaves the gate free for the next picture.
  void offer(const ImageRef& image, MediaTime t);
  // Returns once the preview being made, if any, is out.
  void drain();

 private:
  SerialQueue queue_{kPreviewQueueLabel, SerialQueue::Priority::kUtility};
  std::counting_semaphore<1> gate_{1};
  std::unique_ptr<PreviewRenderer> renderer_;  // only on queue_
  double lastSeconds_ = 0;                     // camera time of the last preview; capture queue
};

}  // namespace norvane
