/*
 * Shrinks a large camera picture, encodes it as JPEG and returns Base64 text, handing back the
 * first scaling or encoding error instead.
 */
#include "capture/camera/camera_preview.h"

#include <algorithm>
#include <cmath>

#include "platform/imaging/base64.h"

namespace norvane {

std::pair<int, int> previewSize(int width, int height) {
  // Guards the division below against a zero side.
  if (width <= 0 || height <= 0) return {width, height};
  const double scale =
      std::min(static_cast<double>(kPreviewShorterSide) / std::min(width, height), 1.0);
  if (scale >= 1.0) return {width, height};
  // Rounding, not truncating, keeps the shorter side at 540 despite floating-point error:
  // 1920x1080 has scale 0.5 and gives 960x540.
  const int w = std::max(1, static_cast<int>(std::lround(width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(height * scale)));
  return {w, h};
}

Result<std::string> PreviewRenderer::render(const ImageBuffer& picture) {
  const auto [width, height] = previewSize(picture.width, picture.height);
  // Placeholder value; both branches below replace it.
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

}  // namespace norvane
