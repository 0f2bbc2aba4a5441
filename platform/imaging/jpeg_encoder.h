#pragma once

#include <cstdint>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/image_buffer.h"
#include "platform/imaging/ycbcr_picture.h"

namespace norvane {

// Encodes BGRA pictures as baseline JPEG (YCbCr 4:2:0, sRGB-like device RGB) with libjpeg-turbo.
// Keeps its encoder between pictures. One thread at a time.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // `quality` from 1 to 100 (libjpeg's scale).
  Result<std::vector<uint8_t>> encode(const ImageBuffer& picture, int quality);
  // The same from YCbCr planes, without a colour conversion.
  Result<std::vector<uint8_t>> encode(const YCbCrPicture& picture, int quality);

 private:
  void* handle_ = nullptr;  // tjhandle
};

}  // namespace norvane
