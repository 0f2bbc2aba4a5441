#include "capture/camera/camera_preview.h"

#include <algorithm>
#include <cmath>

#include "platform/imaging/base64.h"

namespace norvane {

std::pair<int, int> previewSize(int width, int height) {
  if (width <= 0 || height <= 0) return {width, height};
  const double scale =
      std::min(static_cast<double>(kPreviewShorterSide) / std::min(width, height), 1.0);
  if (scale >= 1.0) return {width, height};
  const int w = std::max(1, static_cast<int>(std::lround(width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(height * scale)));
  return {w, h};
}

Result<std::string> PreviewRenderer::render(const ImageBuffer& picture) {
  const auto [width, height] = previewSize(picture.width, picture.height);
  const ImageBuffer* source = &picture;
  ImageRef scaled;
  if (width != picture.width || height != picture.height) {
    auto made = scaler_.scale(picture, width, height);
    if (!made.ok()) return made.error();
    scaled = std::move(made.value());
    source = scaled.get();
  }
  auto jpeg = encoder_.encode(*source, kPreviewJpegQuality);
  if (!jpeg.ok()) return jpeg.error();
  return base64Encode(*jpeg);
}

}  // namespace norvane
