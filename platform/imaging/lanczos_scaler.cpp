#include "platform/imaging/lanczos_scaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/imaging/imaging_error.h"

namespace norvane {
namespace {

constexpr int kLargestSide = 16384;

bool validSize(int width, int height) {
  return width > 0 && height > 0 && width <= kLargestSide && height <= kLargestSide;
}

}  // namespace

LanczosScaler::~LanczosScaler() {
  sws_freeContext(context_);
}

Result<ImageRef> LanczosScaler::scale(const ImageBuffer& source, int width, int height) {
  if (!source.data || !validSize(source.width, source.height) || !validSize(width, height) ||
      source.strideBytes < source.width * 4) {
    return imagingError(kImagingBadPicture, "The picture to scale is empty or too large.");
  }
  if (!context_ || source.width != sourceWidth_ || source.height != sourceHeight_ ||
      width != width_ || height != height_) {
    sws_freeContext(context_);
    // Accurate rounding and full chroma handling do not apply to BGRA-to-BGRA scaling; the
    // Lanczos kernel is swscale's default three lobes.
    context_ = sws_getContext(source.width, source.height, AV_PIX_FMT_BGRA, width, height,
                              AV_PIX_FMT_BGRA, SWS_LANCZOS, nullptr, nullptr, nullptr);
    if (!context_) {
      return imagingError(kImagingScaleFailed, "The Lanczos scaler could not be made.");
    }
    sourceWidth_ = source.width;
    sourceHeight_ = source.height;
    width_ = width;
    height_ = height;
  }
  // The last result is reused once its holders have let it go, so steady work allocates nothing.
  if (!out_ || out_.use_count() > 1 || out_->width != width || out_->height != height) {
    out_ = makeImage(width, height);
  }
  ImageRef out = out_;
  const uint8_t* srcPlanes[4] = {source.data, nullptr, nullptr, nullptr};
  const int srcStrides[4] = {source.strideBytes, 0, 0, 0};
  uint8_t* dstPlanes[4] = {out->data, nullptr, nullptr, nullptr};
  const int dstStrides[4] = {out->strideBytes, 0, 0, 0};
  const int rows =
      sws_scale(context_, srcPlanes, srcStrides, 0, source.height, dstPlanes, dstStrides);
  if (rows != height) return imagingError(kImagingScaleFailed, "Lanczos scaling failed.");
  return out;
}

}  // namespace norvane
