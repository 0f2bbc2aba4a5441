// Builds the XNNPACK subgraph of a TensorFlow Lite model, operator by operator: the part of the
// selfie segmentation models' operator set that kestrava-segment runs.
#pragma once

#include <xnnpack.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "segment/segment_error.h"
#include "segment/tflite_subset_generated.h"

namespace kestrava {

// Translates one TensorFlow Lite subgraph into an XNNPACK subgraph.
class GraphBuilder {
 public:
  GraphBuilder(const tflite::Model* model, const tflite::SubGraph* graph, xnn_subgraph_t subgraph,
               std::vector<std::vector<float>>* weights)
      : model_(model), graph_(graph), subgraph_(subgraph), weights_(weights) {}

  Status defineInputOutput(uint32_t inputTensor, uint32_t outputTensor);
  Status addOperator(const tflite::Operator* op);

 private:
  static Error invalid(const std::string& what);
  static Error unsupported(const std::string& what);
  static Error failed(const char* what, xnn_status status);

  const tflite::Tensor* tensor(uint32_t index) const { return graph_->tensors()->Get(index); }

  Status checkTensor(uint32_t index) const;
  std::vector<size_t> shapeOf(uint32_t index) const;
  size_t elementCount(uint32_t index) const;

  // The constant bytes of a tensor, or null when it has none.
  const flatbuffers::Vector<uint8_t>* constantBytes(uint32_t index) const;

  // The int32 constants of a tensor (axes, sizes), checked against its shape.
  std::optional<std::vector<int32_t>> int32Constants(int32_t index) const;

  // fp32 data for a constant tensor: its own float32 buffer, or the fp16 buffer behind the
  // dequantize operator that produced it.
  const float* staticData(uint32_t index);

  Status defineValue(uint32_t index, uint32_t externalId, uint32_t flags);

  // The XNNPACK value of a tensor, defined on first use (as a constant when it has data).
  Status value(int32_t index, uint32_t* id);

  // One method per operator kind; each defines the operator's output value.
  Status dequantize(int32_t in, uint32_t out);
  Status conv2d(const tflite::Operator* op, int32_t in, int32_t filter, int32_t bias, uint32_t out);
  Status depthwiseConv2d(const tflite::Operator* op, int32_t in, int32_t filter, int32_t bias,
                         uint32_t out);

  // MediaPipe's transposed convolution with bias; its options are three int32 values: padding
  // (1 same, 2 valid), stride width, stride height.
  Status transposeConvBias(const tflite::Operator* op, int32_t in, int32_t filter, int32_t bias,
                           uint32_t out);

  template <typename Define>
  Status unary(int32_t in, uint32_t out, Define define);
  Status binary(const tflite::Operator* op, int builtin, int32_t a, int32_t b, uint32_t out);
  Status globalAveragePool(int32_t in, uint32_t out);

  // A mean over height and width that keeps the dimensions is a global average pooling.
  Status mean(const tflite::Operator* op, int32_t in, int32_t axes, uint32_t out);
  Status averagePool(const tflite::Operator* op, int32_t in, uint32_t out);
  Status resizeBilinear(const tflite::Operator* op, int32_t in, uint32_t out);

  const tflite::Model* model_;
  const tflite::SubGraph* graph_;
  xnn_subgraph_t subgraph_;
  std::vector<std::vector<float>>* weights_;
  std::map<uint32_t, uint32_t> values_;           // model tensor -> XNNPACK value
  std::map<uint32_t, const float*> dequantized_;  // model tensor -> converted fp16 weights
};

}  // namespace kestrava
