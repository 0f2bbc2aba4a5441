#pragma once

// Camera previews: small JPEG pictures of the camera, made off the capture queue, for the
// studio's live view.

#include <string>
#include <utility>

#include "platform/core/error.h"
#include "platform/core/image_buffer.h"
#include "platform/imaging/jpeg_encoder.h"
#include "platform/imaging/lanczos_scaler.h"

namespace norvane {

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

}  // namespace norvane
