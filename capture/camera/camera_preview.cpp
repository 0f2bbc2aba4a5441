/*
 * Thins the camera's pictures by time and by a one-slot gate, then scales, encodes and emits the
 * rest from a separate queue. A picture already small enough goes straight to the encoder.
 */
#include "capture/camera/camera_preview.h"

#include <algorithm>
#include <cmath>

#include "capture/protocol.h"
#include "platform/imaging/base64.h"

namespace norvane {

std::pair<int, int> previewSize(int width, int height) {
  if (width <= 0 || height <= 0) return {width, height};
  // 1920x1080 gives 540 / 1080 = 0.5, so 960x540; 640x480 gives 1.125, capped to 1.
  const double scale =
      std::min(static_cast<double>(kPreviewShorterSide) / std::min(width, height), 1.0);
  if (scale >= 1.0) return {width, height};
  const int w = std::max(1, static_cast<int>(std::lround(width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(height * scale)));
  return {w, h};
}

Result<std::string> PreviewRenderer::render(const ImageBuffer& picture) {
  const auto [width, height] = previewSize(picture.width, picture.height);
  Result<std::vector<uint8_t>> jpeg = std::vector<uint8_t>();
  if (width != picture.width || height != picture.height) {
    auto scaled = scaler_.scale(picture, width, height);
    if (!scaled.ok()) return scaled.error();
    jpeg = encoder_.encode(**scaled, kPreviewJpegQuality);
  } else {
    jpeg = encoder_.encode(picture, kPreviewJpegQuality);
  }
  if (!jpeg.ok()) return jpeg.error();
  return base64Encode(*jpeg);
}

CameraPreviews::CameraPreviews(std::unique_ptr<PreviewRenderer> renderer)
    : renderer_(std::move(renderer)) {}

CameraPreviews::~CameraPreviews() {
  // A queued job uses the renderer and the gate, so it must end before they are destroyed.
  drain();
}

void CameraPreviews::offer(const ImageRef& image, MediaTime t) {
  const double seconds = t.seconds();
  // Tested before the gate, so a picture that comes too soon, or whose time runs backwards, never
  // takes the slot.
  if (!std::isfinite(seconds) || !(seconds - lastSeconds_ >= kPreviewSpacingSeconds)) return;
  if (!gate_.try_acquire()) return;
  lastSeconds_ = seconds;
  queue_.async([this, image] {
    auto jpeg = renderer_->render(*image);
    if (jpeg.ok()) emit(Json{{"event", "camera-preview"}, {"jpeg", *jpeg}});
    gate_.release();
  });
}

void CameraPreviews::drain() {
  // The queue is serial, so this empty job runs only after those queued earlier.
  queue_.sync([] {});
}

}  // namespace norvane
