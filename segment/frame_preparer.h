// Turns a decoded camera frame into what segmentation and matting need: the model's RGB input and
// the grey guide, both oriented upright.
#pragma once

#include <cstdint>
#include <vector>

#include "segment/geometry.h"
#include "segment/segment_error.h"

struct AVFrame;
struct SwsContext;

namespace kestrava {

// Lives on the processing thread; keeps its buffers from frame to frame.
class FramePreparer {
 public:
  FramePreparer(Orientation orientation, int modelWidth, int modelHeight, int outputWidth,
                int outputHeight);
  ~FramePreparer();
  FramePreparer(const FramePreparer&) = delete;
  FramePreparer& operator=(const FramePreparer&) = delete;

  // Writes the frame, stretched to the model size, into `modelInput` (RGB floats in [0, 1]), and
  // makes the guides: the frame's luma at the output size and at the model size.
  Status prepare(const AVFrame* frame, float* modelInput);

  const uint8_t* guide() const { return guide_.data(); }
  int guideStride() const { return outputWidth_; }
  const uint8_t* lowGuide() const { return lowGuide_.data(); }
  int lowGuideStride() const { return modelWidth_; }

 private:
  struct Plane {
    std::vector<uint8_t> data;
    int width = 0, height = 0;
    void resize(int w, int h);
    uint8_t* ptr() { return data.data(); }
  };

  Orientation orientation_;
  int modelWidth_, modelHeight_, outputWidth_, outputHeight_;
  std::vector<uint8_t> guide_, lowGuide_;
  Plane scaled_, mirrored_;         // the guide before it is turned upright
  Plane smallY_, smallU_, smallV_;  // the frame at the model size, not yet upright
  std::vector<uint8_t> smallBgr_;
  AVFrame* converted_ = nullptr;  // frames of other formats, converted to 4:2:0
  SwsContext* converter_ = nullptr;
};

}  // namespace kestrava
