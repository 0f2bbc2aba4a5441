#pragma once

#include <cstdint>
#include <vector>

#include "platform/core/error.h"

namespace norvane {

// Encodes a picture of premultiplied ARGB words (0xAARRGGBB, row by row, as display servers give
// cursor pictures) as an 8-bit RGBA PNG with straight alpha, without extra chunks. libpng.
Result<std::vector<uint8_t>> encodePng(const uint32_t* premultipliedArgb, int width, int height);

}  // namespace norvane
