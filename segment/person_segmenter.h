// Person segmentation with MediaPipe's selfie segmentation model, run on XNNPACK.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "segment/segment_error.h"

struct xnn_runtime;

namespace kestrava {

// The model's input is an RGB picture of inputWidth() x inputHeight() pixels, float in [0, 1],
// interleaved, rows top to bottom; its output is one person probability per input pixel.
// The picture is the whole frame stretched to the model size.
//
// Not thread-safe: one object serves one thread at a time. Buffers stay valid and in place for the
// life of the object.
class PersonSegmenter {
 public:
  // Reads a .tflite model and builds its XNNPACK runtime. Fails with a "Segmentation" error when
  // the file is missing or unreadable, or when the model uses something this runtime does not
  // provide.
  static Result<std::unique_ptr<PersonSegmenter>> load(const std::string& modelPath);
  ~PersonSegmenter();
  PersonSegmenter(const PersonSegmenter&) = delete;
  PersonSegmenter& operator=(const PersonSegmenter&) = delete;

  int inputWidth() const { return width_; }
  int inputHeight() const { return height_; }
  float* input() { return input_.data(); }
  const float* output() const { return output_.data(); }

  // Runs the model on input(), writing output().
  Status run();

 private:
  PersonSegmenter() = default;

  int width_ = 0;
  int height_ = 0;
  std::vector<float> input_;
  std::vector<float> output_;
  // Weights converted to fp32; XNNPACK keeps pointers into them for the life of the runtime.
  std::vector<std::vector<float>> weights_;
  xnn_runtime* runtime_ = nullptr;
};

// The model file for an oriented frame of this size: the landscape model when the frame is wider
// than tall, the square one otherwise.
const char* modelFileName(double orientedWidth, double orientedHeight);

}  // namespace kestrava
