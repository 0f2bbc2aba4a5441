/*
 * Checks both sizes, rebuilds the context and the two pictures if either size changed, converts
 * the source colours into full_, then resamples full_ into out_ and returns a pointer to out_.
 * Because out_ is overwritten or reallocated by later calls, the caller must finish with one
 * result before asking for the next. The sizes of the last setup decide whether the context can be
 * reused.
 */
#include "platform/imaging/lanczos_scaler.h"

#include <libyuv/convert_from_argb.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/imaging/imaging_error.h"

namespace norvane {
namespace {

// Also bounds the stride check in scale(): 16384 * 4 fits easily in an int, and the size is tested
// before that product is formed.
constexpr int kLargestSide = 16384;

bool validSize(int width, int height) {
  return width > 0 && height > 0 && width <= kLargestSide && height <= kLargestSide;
}

// Width and height are set first because chromaWidth() and chromaHeight() read them. Strides round
// up to a multiple of 32: a width of 1366 gives a luma stride of 1376, and its 683 chroma samples
// a stride of 704. Chroma starts at 128, the neutral value, so a fresh picture is black.
void allocate(YCbCrPicture& p, int width, int height) {
  p.width = width;
  p.height = height;
  p.lumaStride = (width + 31) & ~31;
  p.chromaStride = (p.chromaWidth() + 31) & ~31;
  p.y.assign(static_cast<size_t>(p.lumaStride) * height, 0);
  p.cb.assign(static_cast<size_t>(p.chromaStride) * p.chromaHeight(), 128);
  p.cr.assign(static_cast<size_t>(p.chromaStride) * p.chromaHeight(), 128);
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
    // Planes in, planes out: swscale only scales (its Lanczos kernel has three lobes), and the
    // full range of the planes passes through untouched.
    context_ = sws_getContext(source.width, source.height, AV_PIX_FMT_YUV420P, width, height,
                              AV_PIX_FMT_YUV420P, SWS_LANCZOS, nullptr, nullptr, nullptr);
    // The failed context is null, which forces a new attempt on the next call even if the sizes
    // are the same.
    if (!context_) {
      return imagingError(kImagingScaleFailed, "The Lanczos scaler could not be made.");
    }
    sourceWidth_ = source.width;
    sourceHeight_ = source.height;
    allocate(full_, source.width, source.height);
    allocate(out_, width, height);
  }
  // JPEG's colours: BT.601 at full range (libyuv's "J" formats).
  if (libyuv::ARGBToJ420(source.data, source.strideBytes, full_.y.data(), full_.lumaStride,
                         full_.cb.data(), full_.chromaStride, full_.cr.data(), full_.chromaStride,
                         source.width, source.height) != 0) {
    return imagingError(kImagingScaleFailed, "The picture's colours could not be converted.");
  }
  const uint8_t* srcPlanes[4] = {full_.y.data(), full_.cb.data(), full_.cr.data(), nullptr};
  const int srcStrides[4] = {full_.lumaStride, full_.chromaStride, full_.chromaStride, 0};
  uint8_t* dstPlanes[4] = {out_.y.data(), out_.cb.data(), out_.cr.data(), nullptr};
  const int dstStrides[4] = {out_.lumaStride, out_.chromaStride, out_.chromaStride, 0};
  const int rows =
      sws_scale(context_, srcPlanes, srcStrides, 0, source.height, dstPlanes, dstStrides);
  // The whole source goes in as one slice from row 0, so one call must produce the full output
  // height; fewer rows mean an incomplete picture.
  if (rows != height) return imagingError(kImagingScaleFailed, "Lanczos scaling failed.");
  return &out_;
}

}  // namespace norvane
