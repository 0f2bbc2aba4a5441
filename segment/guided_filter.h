// Edge-preserving upsampling of a low-resolution mask against a full-resolution grey guide.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrava {

// A fast guided filter (He and Sun, 2015): the linear coefficients that fit the mask to the guide
// are computed on the mask's grid with a box of `radius` and regularisation `eps` (guide values in
// [0, 1]), then upsampled bilinearly (half-pixel centres) and applied to the full guide. Edges of
// the matte thus follow the edges of the picture.
//
// Holds its work buffers: one object per thread.
class GuidedFilter {
 public:
  GuidedFilter(int lowWidth, int lowHeight, int width, int height, int radius = 2,
               float eps = 1e-3f);

  // guideLow: the guide scaled down to the mask grid (lowWidth x lowHeight bytes); mask: person
  // probabilities in [0, 1] on that grid; guide: width x height bytes. Writes width x height bytes
  // to `out`, mapping probability 0 to `black` and 1 to `white`.
  void apply(const uint8_t* guideLow, int guideLowStride, const float* mask, const uint8_t* guide,
             int guideStride, uint8_t* out, int outStride, uint8_t black = 0, uint8_t white = 255);

 private:
  void boxMean(const float* in, float* out);

  int lowWidth_, lowHeight_, width_, height_, radius_;
  float eps_;
  std::vector<float> i_, p_, ip_, ii_, meanI_, meanP_, meanIp_, meanIi_, a_, b_, tmp_;
  std::vector<float> columnSums_;
  std::vector<float> inverseCount_;  // per low pixel: 1 / (pixels under the clipped box)
  std::vector<int> x0_, x1_;         // horizontal taps for each output column
  std::vector<float> fx_;
  std::vector<float> rowsA_, rowsB_;  // a and b, upsampled across: lowHeight x width
};

}  // namespace kestrava
