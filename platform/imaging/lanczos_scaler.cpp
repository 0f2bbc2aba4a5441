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

Result<const YCbCrPicture*> LanczosScaler::scale(const ImageBuffer& source, int width, int height) {
  if (!source.data || !validSize(source.width, source.height) || !validSize(width, height) ||
      source.strideBytes < source.width * 4) {
    return imagingError(kImagingBadPicture, "The picture to scale is empty or too large.");
  }
  if (!context_ || source.width != sourceWidth_ || source.height != sourceHeight_ ||
      width != out_.width || height != out_.height) {
    sws_freeContext(context_);
    // swscale's Lanczos kernel has three lobes by default.
    context_ = sws_getContext(source.width, source.height, AV_PIX_FMT_BGRA, width, height,
                              AV_PIX_FMT_YUV420P, SWS_LANCZOS, nullptr, nullptr, nullptr);
    if (!context_) {
      return imagingError(kImagingScaleFailed, "The Lanczos scaler could not be made.");
    }
    // JPEG's YCbCr is full range; swscale's YUV is limited range unless told otherwise.
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(context_, bt601, 1, bt601, 1, 0, 1 << 16, 1 << 16);
    sourceWidth_ = source.width;
    sourceHeight_ = source.height;
    out_.width = width;
    out_.height = height;
    out_.lumaStride = (width + 31) & ~31;
    out_.chromaStride = (out_.chromaWidth() + 31) & ~31;
    out_.y.assign(static_cast<size_t>(out_.lumaStride) * height, 0);
    out_.cb.assign(static_cast<size_t>(out_.chromaStride) * out_.chromaHeight(), 128);
    out_.cr.assign(static_cast<size_t>(out_.chromaStride) * out_.chromaHeight(), 128);
  }
  const uint8_t* srcPlanes[4] = {source.data, nullptr, nullptr, nullptr};
  const int srcStrides[4] = {source.strideBytes, 0, 0, 0};
  uint8_t* dstPlanes[4] = {out_.y.data(), out_.cb.data(), out_.cr.data(), nullptr};
  const int dstStrides[4] = {out_.lumaStride, out_.chromaStride, out_.chromaStride, 0};
  const int rows =
      sws_scale(context_, srcPlanes, srcStrides, 0, source.height, dstPlanes, dstStrides);
  if (rows != height) return imagingError(kImagingScaleFailed, "Lanczos scaling failed.");
  return &out_;
}

}  // namespace norvane
