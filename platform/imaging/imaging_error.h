#pragma once

#include <cstdint>
#include <string>

#include "platform/core/error.h"

namespace norvane {

inline constexpr const char* kImagingErrorDomain = "Imaging";

// Codes of the "Imaging" error domain: the encoders and the scaler of still pictures.
enum ImagingErrorCode : int64_t {
  kImagingBadPicture = 1,   // empty, too large or inconsistent picture geometry
  kImagingJpegFailed = 2,   // libjpeg-turbo refused to encode
  kImagingPngFailed = 3,    // libpng refused to encode
  kImagingScaleFailed = 4,  // libswscale could not scale
};

inline Error imagingError(ImagingErrorCode code, const std::string& description) {
  return Error(kImagingErrorDomain, code, description);
}

}  // namespace norvane
