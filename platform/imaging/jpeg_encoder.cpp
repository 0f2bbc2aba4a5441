/*
 * Two overloads compress a picture into an in-memory JPEG through one TurboJPEG handle, made in
 * the constructor and reused by later calls. Both check the handle, then the picture's geometry,
 * let the library allocate the output, copy it into a vector and free the library's buffer. The
 * BGRA overload leaves colour conversion and chroma halving to the library, while the planar one
 * passes planes that already have that form. Bad pictures and library failures come back as error
 * values with different codes.
 */
#include "platform/imaging/jpeg_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "platform/imaging/imaging_error.h"

namespace norvane {

// A constructor cannot return an error, so a null handle is kept and reported by the next encode.
JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

Result<std::vector<uint8_t>> JpegEncoder::encode(const ImageBuffer& picture, int quality) {
  if (!handle_) return imagingError(kImagingJpegFailed, "The JPEG encoder could not be made.");
  // A row needs four bytes per pixel: 1920 pixels need a stride of at least 7680, and more counts
  // as padding.
  if (picture.width <= 0 || picture.height <= 0 || !picture.data ||
      picture.strideBytes < picture.width * 4) {
    return imagingError(kImagingBadPicture, "The picture to encode as JPEG is empty.");
  }
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int r = tjCompress2(static_cast<tjhandle>(handle_), picture.data, picture.width,
                            picture.strideBytes, picture.height, TJPF_BGRA, &jpeg, &size,
                            TJSAMP_420, std::clamp(quality, 1, 100), 0);
  // Takes ownership before the result is checked, so the failure return frees the library's buffer
  // as well.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
  if (r != 0 || !jpeg) {
    return imagingError(kImagingJpegFailed, std::string("JPEG encoding failed: ") +
                                                tjGetErrorStr2(static_cast<tjhandle>(handle_)));
  }
  return std::vector<uint8_t>(jpeg, jpeg + size);
}

Result<std::vector<uint8_t>> JpegEncoder::encode(const YCbCrPicture& picture, int quality) {
  if (!handle_) return imagingError(kImagingJpegFailed, "The JPEG encoder could not be made.");
  // Widened to size_t before multiplying, so large planes do not overflow int. Chroma sides round
  // up: a 1921 × 1081 picture needs 961 × 541 samples in each chroma plane.
  const size_t lumaBytes = static_cast<size_t>(picture.lumaStride) * picture.height;
  const size_t chromaBytes = static_cast<size_t>(picture.chromaStride) * picture.chromaHeight();
  if (picture.width <= 0 || picture.height <= 0 || picture.lumaStride < picture.width ||
      picture.chromaStride < picture.chromaWidth() || picture.y.size() < lumaBytes ||
      picture.cb.size() < chromaBytes || picture.cr.size() < chromaBytes) {
    return imagingError(kImagingBadPicture, "The picture to encode as JPEG is empty.");
  }
  const unsigned char* planes[3] = {picture.y.data(), picture.cb.data(), picture.cr.data()};
  const int strides[3] = {picture.lumaStride, picture.chromaStride, picture.chromaStride};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int r = tjCompressFromYUVPlanes(static_cast<tjhandle>(handle_), planes, picture.width,
                                        strides, picture.height, TJSAMP_420, &jpeg, &size,
                                        std::clamp(quality, 1, 100), 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
  if (r != 0 || !jpeg) {
    return imagingError(kImagingJpegFailed, std::string("JPEG encoding failed: ") +
                                                tjGetErrorStr2(static_cast<tjhandle>(handle_)));
  }
  return std::vector<uint8_t>(jpeg, jpeg + size);
}

}  // namespace norvane
