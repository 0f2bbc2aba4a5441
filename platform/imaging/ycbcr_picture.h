#pragma once

#include <cstdint>
#include <vector>

namespace norvane {

// An 8-bit YCbCr 4:2:0 picture in three planes, full range with BT.601 coefficients: the form a
// JPEG (JFIF) holds, so the encoder takes it without converting colours again.
struct YCbCrPicture {
  int width = 0;
  int height = 0;
  int lumaStride = 0;
  int chromaStride = 0;
  std::vector<uint8_t> y;
  std::vector<uint8_t> cb;
  std::vector<uint8_t> cr;

  int chromaWidth() const { return (width + 1) / 2; }
  int chromaHeight() const { return (height + 1) / 2; }
};

}  // namespace norvane
