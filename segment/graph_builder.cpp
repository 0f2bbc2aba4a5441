/*
 * Translates TensorFlow Lite operators into nodes of an XNNPACK subgraph, one per addOperator()
 * call. That method checks the tensor indices and picks a translation by operator code; the chosen
 * method gets its inputs through value() and its output through defineValue(), which record
 * XNNPACK ids in values_. Constant weights are copied as floats into weights_, and the subgraph
 * points at them there. defineInputOutput() has to run before the operators, and these have to
 * come in execution order, so that a dequantized weight exists before a convolution reads it.
 * After an error the nodes defined so far stay in the subgraph.
 */
#include "segment/graph_builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kestrava {
namespace {

// TensorFlow Lite builtin operator codes used by the selfie segmentation models.
enum BuiltinCode : int {
  kAdd = 0,
  kAveragePool2d = 1,
  kConv2d = 3,
  kDepthwiseConv2d = 4,
  kDequantize = 6,
  kLogistic = 14,
  kMul = 18,
  kRelu = 19,
  kRelu6 = 21,
  kResizeBilinear = 23,
  kCustom = 32,
  kMean = 40,
  kHardSwish = 117,
};

constexpr float kInf = std::numeric_limits<float>::infinity();

// Widens an IEEE half to a float by rebuilding its bits: the exponent bias goes from 15 to 127 and
// the 10 mantissa bits move up by 13. For example 0x3C00 has exponent 15, which becomes 127, so
// the result is 1.0.
float halfToFloat(uint16_t h) {
  const uint32_t sign = (h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1f;
  uint32_t mantissa = h & 0x3ffu;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      int e = -1;
      // Shifts until the leading bit 0x400 appears. The smallest subnormal, mantissa 1, takes ten
      // shifts and leaves e at 9, so the exponent field is 127 - 15 - 9 = 103, which is 2^-24. A
      // zero mantissa would never end this loop and is therefore handled above.
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400u) == 0);
      bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (mantissa & 0x3ffu) << 13;
    }
  } else if (exponent == 31) {
    // Infinity has a zero mantissa and NaN a nonzero one; carrying the mantissa over keeps them
    // apart.
    bits = sign | 0x7f800000u | mantissa << 13;
  } else {
    bits = sign | (exponent + 127 - 15) << 23 | mantissa << 13;
  }
  float f;
  // Copying the bytes reinterprets the bits without the aliasing violation of a pointer cast.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Output limits handed to XNNPACK, which takes infinite bounds as no clamping.
struct ActivationRange {
  float min = -kInf;
  float max = kInf;
};

// Expresses a fused activation as output limits, so it needs no node of its own. Activations that
// are not a plain clamp, such as tanh, give an empty result, which the callers report as
// unsupported; NONE gives an unbounded range, which is a valid answer.
std::optional<ActivationRange> activationRange(tflite::ActivationFunctionType a) {
  switch (a) {
    case tflite::ActivationFunctionType_NONE:
      return ActivationRange{};
    case tflite::ActivationFunctionType_RELU:
      return ActivationRange{0.0f, kInf};
    case tflite::ActivationFunctionType_RELU_N1_TO_1:
      return ActivationRange{-1.0f, 1.0f};
    case tflite::ActivationFunctionType_RELU6:
      return ActivationRange{0.0f, 6.0f};
    default:
      return std::nullopt;
  }
}

}  // namespace

// Gives the two tensors the external ids 0 and 1, under which their buffers are bound when the
// graph runs. defineValue() skips a tensor that is already known, so if an operator had touched
// one of them first, it would stay internal and lack its external flag.
Status GraphBuilder::defineInputOutput(uint32_t inputTensor, uint32_t outputTensor) {
  if (Status e = defineValue(inputTensor, 0, XNN_VALUE_FLAG_EXTERNAL_INPUT); !e.ok()) return e;
  return defineValue(outputTensor, 1, XNN_VALUE_FLAG_EXTERNAL_OUTPUT);
}

Status GraphBuilder::addOperator(const tflite::Operator* op) {
  if (!op->inputs() || !op->outputs() || op->outputs()->size() != 1) {
    return invalid("an operator without inputs or with other than one output");
  }
  const auto* codes = model_->operator_codes();
  if (!codes || op->opcode_index() >= codes->size()) return invalid("a bad operator code index");
  const auto* code = codes->Get(op->opcode_index());
  // The schema has an older byte-sized code field and a newer wide one. A file that fills only the
  // older field leaves the other at 0, so the larger is the real code: 3 and 0 give 3, a
  // convolution.
  const int builtin = std::max<int>(code->deprecated_builtin_code(), code->builtin_code());
  const auto& in = *op->inputs();
  const uint32_t out = static_cast<uint32_t>(op->outputs()->Get(0));
  if (Status e = checkTensor(out); !e.ok()) return e;
  // A negative index marks an input that was left out and passes here. The others are checked
  // before dispatch, because the methods below read tensor shapes by index without a range check
  // of their own.
  for (int32_t t : in) {
    if (t >= 0) {
      if (Status e = checkTensor(static_cast<uint32_t>(t)); !e.ok()) return e;
    }
  }
  // An input past the end of the list reads as -1, just like one left out, so a convolution
  // listing only two inputs has no bias.
  auto input = [&](uint32_t i) -> int32_t { return i < in.size() ? in[i] : -1; };

  switch (builtin) {
    case kDequantize:
      return dequantize(input(0), out);
    case kConv2d:
      return conv2d(op, input(0), input(1), input(2), out);
    case kDepthwiseConv2d:
      return depthwiseConv2d(op, input(0), input(1), input(2), out);
    case kCustom:
      // Custom operators share one builtin code and are told apart by name, which may be absent.
      if (code->custom_code() && code->custom_code()->str() == "Convolution2DTransposeBias") {
        return transposeConvBias(op, input(0), input(1), input(2), out);
      }
      return unsupported(std::string("the custom operator ") +
                         (code->custom_code() ? code->custom_code()->str() : "(unnamed)"));
    case kHardSwish:
      return unary(input(0), out, [&](uint32_t x, uint32_t y) {
        return xnn_define_hardswish(subgraph_, x, y, 0);
      });
    // Both ReLU forms become clamps, with only the upper limit differing.
    case kRelu:
      return unary(input(0), out, [&](uint32_t x, uint32_t y) {
        return xnn_define_clamp(subgraph_, 0.0f, kInf, x, y, 0);
      });
    case kRelu6:
      return unary(input(0), out, [&](uint32_t x, uint32_t y) {
        return xnn_define_clamp(subgraph_, 0.0f, 6.0f, x, y, 0);
      });
    case kLogistic:
      return unary(input(0), out,
                   [&](uint32_t x, uint32_t y) { return xnn_define_sigmoid(subgraph_, x, y, 0); });
    case kAdd:
    case kMul:
      return binary(op, builtin, input(0), input(1), out);
    case kMean:
      return mean(op, input(0), input(1), out);
    case kAveragePool2d:
      return averagePool(op, input(0), out);
    case kResizeBilinear:
      return resizeBilinear(op, input(0), out);
    default:
      return unsupported("the operator with builtin code " + std::to_string(builtin));
  }
}

Error GraphBuilder::invalid(const std::string& what) {
  return segmentationError(kModelInvalid,
                           "The segmentation model is damaged: it has " + what + ".");
}

Error GraphBuilder::unsupported(const std::string& what) {
  return segmentationError(kModelUnsupported,
                           "The segmentation model uses " + what + ", which is not supported.");
}

// A refusal by XNNPACK counts as an unsupported model rather than a damaged one.
Error GraphBuilder::failed(const char* what, xnn_status status) {
  return segmentationError(kModelUnsupported, std::string("XNNPACK could not define ") + what +
                                                  " (status " + std::to_string(status) + ").");
}

// Accepts sides from 1 to 65536. Zero and negative sides are refused, the latter because shapeOf()
// casts to size_t, where -1 would turn into a huge number. A tensor without a shape passes and is
// treated as a scalar.
Status GraphBuilder::checkTensor(uint32_t index) const {
  if (!graph_->tensors() || index >= graph_->tensors()->size()) {
    return invalid("a tensor index out of range");
  }
  const auto* shape = tensor(index)->shape();
  if (shape) {
    for (int32_t d : *shape) {
      if (d <= 0 || d > (1 << 16)) return invalid("a tensor with a bad shape");
    }
  }
  return Status::success();
}

std::vector<size_t> GraphBuilder::shapeOf(uint32_t index) const {
  std::vector<size_t> dims;
  if (const auto* shape = tensor(index)->shape()) {
    for (int32_t d : *shape) dims.push_back(static_cast<size_t>(d));
  }
  return dims;
}

// Without a shape the product is empty and the count is 1, as a scalar needs.
size_t GraphBuilder::elementCount(uint32_t index) const {
  size_t n = 1;
  for (size_t d : shapeOf(index)) n *= d;
  return n;
}

// Null means that no bytes are stored for the tensor, which is how a value computed while the
// graph runs is told from a constant.
const flatbuffers::Vector<uint8_t>* GraphBuilder::constantBytes(uint32_t index) const {
  const auto* buffers = model_->buffers();
  const uint32_t b = tensor(index)->buffer();
  if (!buffers || b >= buffers->size()) return nullptr;
  const auto* data = buffers->Get(b)->data();
  return data && data->size() > 0 ? data : nullptr;
}

// Reads a constant operand, such as a list of axes, while the graph is being built. The result is
// empty when the operand is missing, has another type, is not constant, or has a byte count that
// differs from its shape; the exact match also keeps the copy inside both buffers.
std::optional<std::vector<int32_t>> GraphBuilder::int32Constants(int32_t index) const {
  if (index < 0 || tensor(static_cast<uint32_t>(index))->type() != tflite::TensorType_INT32) {
    return std::nullopt;
  }
  const auto* bytes = constantBytes(static_cast<uint32_t>(index));
  const size_t n = elementCount(static_cast<uint32_t>(index));
  if (!bytes || bytes->size() != n * sizeof(int32_t)) return std::nullopt;
  std::vector<int32_t> values(n);
  std::memcpy(values.data(), bytes->data(), bytes->size());
  return values;
}

// Finds the constant floats of a tensor. Results of dequantize() are looked up first, since their
// values are held in weights_ and not in the model's buffers. Other fp32 constants are copied out
// of the model; a tensor computed by the graph gives null.
const float* GraphBuilder::staticData(uint32_t index) {
  if (auto it = dequantized_.find(index); it != dequantized_.end()) return it->second;
  const auto* t = tensor(index);
  if (t->type() != tflite::TensorType_FLOAT32) return nullptr;
  const auto* bytes = constantBytes(index);
  if (!bytes || bytes->size() != elementCount(index) * sizeof(float)) return nullptr;
  std::vector<float> values(elementCount(index));
  std::memcpy(values.data(), bytes->data(), bytes->size());
  // Moving the vector in keeps its heap block, and weights_ owns it from here on. XNNPACK stores
  // only the pointer, so weights_ has to outlive the subgraph and the runtimes made from it.
  weights_->push_back(std::move(values));
  return weights_->back().data();
}

// Defines a tensor at most once: later calls find its id in values_ and succeed without doing
// anything, so an output and its later readers share one XNNPACK value.
Status GraphBuilder::defineValue(uint32_t index, uint32_t externalId, uint32_t flags) {
  if (values_.count(index)) return Status::success();
  if (Status e = checkTensor(index); !e.ok()) return e;
  const std::vector<size_t> dims = shapeOf(index);
  // Only internal tensors can have constant data; external ones get their memory from outside.
  // Null data makes the value one that a node has to produce.
  const float* data = flags == 0 ? staticData(index) : nullptr;
  uint32_t id = XNN_INVALID_VALUE_ID;
  const xnn_status status = xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, dims.size(),
                                                    dims.data(), data, externalId, flags, &id);
  if (status != xnn_status_success) return failed("a tensor", status);
  values_[index] = id;
  return Status::success();
}

// Resolves an operator input to its XNNPACK id, defining it on first use. The sign is checked
// before the cast, so a left-out input ends in an error here; callers with an optional bias
// therefore test for it before calling.
Status GraphBuilder::value(int32_t index, uint32_t* id) {
  if (index < 0) return invalid("a missing operator input");
  if (Status e = defineValue(static_cast<uint32_t>(index), XNN_INVALID_VALUE_ID, 0); !e.ok())
    return e;
  *id = values_[static_cast<uint32_t>(index)];
  return Status::success();
}

// Expands fp16 weights while the graph is being built instead of adding a node. The floats are
// filed under the output tensor's index, where staticData() finds them once an operator reads that
// tensor. An input that is not of fp16 type is unsupported; one whose bytes or output do not match
// its shape counts as damaged.
Status GraphBuilder::dequantize(int32_t in, uint32_t out) {
  if (in < 0 || tensor(static_cast<uint32_t>(in))->type() != tflite::TensorType_FLOAT16) {
    return unsupported("a dequantize operator on something other than fp16 constants");
  }
  const auto* bytes = constantBytes(static_cast<uint32_t>(in));
  const size_t n = elementCount(static_cast<uint32_t>(in));
  if (!bytes || bytes->size() != n * sizeof(uint16_t) || elementCount(out) != n) {
    return invalid("fp16 weights that do not match their shape");
  }
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) {
    uint16_t h;
    // Copies two bytes at a time, so the source needs no alignment for uint16_t.
    std::memcpy(&h, bytes->data() + 2 * i, sizeof h);
    values[i] = halfToFloat(h);
  }
  weights_->push_back(std::move(values));
  dequantized_[out] = weights_->back().data();
  return Status::success();
}

// Adds an ordinary convolution. Filters are stored as output channels, height, width, input
// channels, so f[1] and f[2] are the kernel size. A 16x3x3x8 filter therefore needs an input with
// 8 channels and yields 16.
Status GraphBuilder::conv2d(const tflite::Operator* op, int32_t in, int32_t filter, int32_t bias,
                            uint32_t out) {
  const auto* o = op->builtin_options_as_Conv2DOptions();
  if (!o || filter < 0) return invalid("a convolution without options or weights");
  const auto range = activationRange(o->fused_activation_function());
  if (!range) return unsupported("a fused activation");
  const std::vector<size_t> f = shapeOf(static_cast<uint32_t>(filter));
  const std::vector<size_t> x =
      in >= 0 ? shapeOf(static_cast<uint32_t>(in)) : std::vector<size_t>{};
  // Requiring the filter's last side to equal the input channels admits only ungrouped
  // convolutions, which is why the group count below is fixed at 1. The length tests come first,
  // so that index 3 exists.
  if (f.size() != 4 || x.size() != 4 || f[3] != x[3]) return invalid("a convolution of bad shape");
  uint32_t xi, fi, bi = XNN_INVALID_VALUE_ID, yi;
  if (Status e = value(in, &xi); !e.ok()) return e;
  if (Status e = value(filter, &fi); !e.ok()) return e;
  // Without a bias bi keeps the invalid id, which tells XNNPACK that there is none.
  if (bias >= 0) {
    if (Status e = value(bias, &bi); !e.ok()) return e;
  }
  if (Status e = defineValue(out, XNN_INVALID_VALUE_ID, 0); !e.ok()) return e;
  yi = values_[out];
  // With SAME padding XNNPACK works out the margins itself and wants the explicit ones to be zero.
  // Without the flag those zeros mean no padding, which is VALID.
  const uint32_t flags =
      o->padding() == tflite::Padding_SAME ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
  const xnn_status s = xnn_define_convolution_2d(
      subgraph_, 0, 0, 0, 0, static_cast<uint32_t>(f[1]), static_cast<uint32_t>(f[2]),
      static_cast<uint32_t>(o->stride_h()), static_cast<uint32_t>(o->stride_w()),
      static_cast<uint32_t>(o->dilation_h_factor()), static_cast<uint32_t>(o->dilation_w_factor()),
      1, f[3], f[0], range->min, range->max, xi, fi, bi, yi, flags);
  return s == xnn_status_success ? Status{} : failed("a convolution", s);
}

// Adds a convolution that filters each input channel separately. The filter's last side holds the
// channels times the multiplier: 16 input channels with a multiplier of 2 need f[3] = 32.
Status GraphBuilder::depthwiseConv2d(const tflite::Operator* op, int32_t in, int32_t filter,
                                     int32_t bias, uint32_t out) {
  const auto* o = op->builtin_options_as_DepthwiseConv2DOptions();
  if (!o || filter < 0) return invalid("a depthwise convolution without options or weights");
  const auto range = activationRange(o->fused_activation_function());
  if (!range) return unsupported("a fused activation");
  const std::vector<size_t> f = shapeOf(static_cast<uint32_t>(filter));
  const std::vector<size_t> x =
      in >= 0 ? shapeOf(static_cast<uint32_t>(in)) : std::vector<size_t>{};
  // Zero, the value of an unset field, is raised to 1, so the product in the shape check cannot
  // vanish.
  const int multiplier = std::max(1, o->depth_multiplier());
  if (f.size() != 4 || x.size() != 4 || f[3] != x[3] * static_cast<size_t>(multiplier)) {
    return invalid("a depthwise convolution of bad shape");
  }
  uint32_t xi, fi, bi = XNN_INVALID_VALUE_ID;
  if (Status e = value(in, &xi); !e.ok()) return e;
  if (Status e = value(filter, &fi); !e.ok()) return e;
  if (bias >= 0) {
    if (Status e = value(bias, &bi); !e.ok()) return e;
  }
  if (Status e = defineValue(out, XNN_INVALID_VALUE_ID, 0); !e.ok()) return e;
  const uint32_t flags =
      o->padding() == tflite::Padding_SAME ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
  // Unlike conv2d(), this passes the multiplier and the input channel count, from which XNNPACK
  // derives the output channels.
  const xnn_status s = xnn_define_depthwise_convolution_2d(
      subgraph_, 0, 0, 0, 0, static_cast<uint32_t>(f[1]), static_cast<uint32_t>(f[2]),
      static_cast<uint32_t>(o->stride_h()), static_cast<uint32_t>(o->stride_w()),
      static_cast<uint32_t>(o->dilation_h_factor()), static_cast<uint32_t>(o->dilation_w_factor()),
      static_cast<uint32_t>(multiplier), x[3], range->min, range->max, xi, fi, bi, values_[out],
      flags);
  return s == xnn_status_success ? Status{} : failed("a depthwise convolution", s);
}

// Adds a transposed convolution with an optional bias. A transposed convolution can have several
// valid output sizes for one input size, so padding and adjustment are worked backwards from the
// output shape stored in the model. Its options are raw bytes, three int32 values, not a schema
// table.
Status GraphBuilder::transposeConvBias(const tflite::Operator* op, int32_t in, int32_t filter,
                                       int32_t bias, uint32_t out) {
  const auto* options = op->custom_options();
  if (!options || options->size() < 3 * sizeof(int32_t) || in < 0 || filter < 0) {
    return invalid("a transposed convolution without options or weights");
  }
  int32_t params[3];
  std::memcpy(params, options->data(), sizeof params);
  // The width stride precedes the height stride in these bytes, while the XNNPACK call below takes
  // height first.
  const int32_t padding = params[0], strideW = params[1], strideH = params[2];
  const std::vector<size_t> x = shapeOf(static_cast<uint32_t>(in));
  const std::vector<size_t> f = shapeOf(static_cast<uint32_t>(filter));
  const std::vector<size_t> y = shapeOf(out);
  // Strides below 1 must be stopped here, as split() casts them to unsigned and relies on them. Of
  // the two padding codes accepted, 1 trims the result to the output size and 2 leaves it
  // untrimmed.
  if (x.size() != 4 || f.size() != 4 || y.size() != 4 || f[3] != x[3] || y[3] != f[0] ||
      strideW < 1 || strideH < 1 || (padding != 1 && padding != 2)) {
    return invalid("a transposed convolution of bad shape");
  }
  // Padding as TensorFlow Lite computes it for this output size, split top/bottom and
  // left/right with the extra pixel at the end; the remainder is the output adjustment.
  auto split = [&](size_t input, size_t kernel, size_t stride, size_t output, uint32_t* before,
                   uint32_t* after, uint32_t* adjustment) -> bool {
    // The size before trimming. With input 128, stride 2, kernel 3 and output 256 it is 127 * 2 +
    // 3 = 257, so padding code 1 trims one pixel, 0 before and 1 after, and the adjustment is 0.
    // Signed arithmetic lets the differences go below zero.
    const long full = static_cast<long>((input - 1) * stride + kernel);
    long total = padding == 1 ? std::max(0L, full - static_cast<long>(output)) : 0;
    *before = static_cast<uint32_t>(total / 2);
    *after = static_cast<uint32_t>(total - total / 2);
    const long adjust = static_cast<long>(output) - (full - total);
    // Only a remainder from 0 to stride - 1 can be made up. Input 4, stride 2 and kernel 1 reach
    // 7, so output 8 needs an adjustment of 1, while output 9 would need 2 and is refused.
    if (adjust < 0 || adjust >= static_cast<long>(stride)) return false;
    *adjustment = static_cast<uint32_t>(adjust);
    return true;
  };
  uint32_t top, bottom, left, right, adjustH, adjustW;
  if (!split(x[1], f[1], static_cast<size_t>(strideH), y[1], &top, &bottom, &adjustH) ||
      !split(x[2], f[2], static_cast<size_t>(strideW), y[2], &left, &right, &adjustW)) {
    return invalid("a transposed convolution whose output size does not fit");
  }
  uint32_t xi, fi, bi = XNN_INVALID_VALUE_ID;
  if (Status e = value(in, &xi); !e.ok()) return e;
  if (Status e = value(filter, &fi); !e.ok()) return e;
  if (bias >= 0) {
    if (Status e = value(bias, &bi); !e.ok()) return e;
  }
  if (Status e = defineValue(out, XNN_INVALID_VALUE_ID, 0); !e.ok()) return e;
  // The margins go clockwise from the top: top, right, bottom, left. The limits are infinite
  // because no activation is read from the options.
  const xnn_status s = xnn_define_deconvolution_2d(
      subgraph_, top, right, bottom, left, adjustH, adjustW, static_cast<uint32_t>(f[1]),
      static_cast<uint32_t>(f[2]), static_cast<uint32_t>(strideH), static_cast<uint32_t>(strideW),
      1, 1, 1, f[3], f[0], -kInf, kInf, xi, fi, bi, values_[out], 0);
  return s == xnn_status_success ? Status{} : failed("a transposed convolution", s);
}

// Shared frame for operators with one input and one output. The callback gets both ids only after
// they are defined, and adds the node itself.
template <typename Define>
Status GraphBuilder::unary(int32_t in, uint32_t out, Define define) {
  uint32_t xi;
  if (Status e = value(in, &xi); !e.ok()) return e;
  if (Status e = defineValue(out, XNN_INVALID_VALUE_ID, 0); !e.ok()) return e;
  const xnn_status s = define(xi, values_[out]);
  return s == xnn_status_success ? Status{} : failed("an activation", s);
}

// Adds an elementwise sum or product; addOperator() calls it for those two codes only.
Status GraphBuilder::binary(const tflite::Operator* op, int builtin, int32_t a, int32_t b,
                            uint32_t out) {
  tflite::ActivationFunctionType activation = tflite::ActivationFunctionType_NONE;
  // The options are a union, so at most one of these two lookups finds anything. An operator
  // without options keeps NONE and is not clamped.
  if (const auto* o = op->builtin_options_as_AddOptions())
    activation = o->fused_activation_function();
  if (const auto* o = op->builtin_options_as_MulOptions())
    activation = o->fused_activation_function();
  const auto range = activationRange(activation);
  if (!range) return unsupported("a fused activation");
  uint32_t ai, bi;
  if (Status e = value(a, &ai); !e.ok()) return e;
  if (Status e = value(b, &bi); !e.ok()) return e;
  if (Status e = defineValue(out, XNN_INVALID_VALUE_ID, 0); !e.ok()) return e;
  const xnn_status s =
      builtin == kAdd
          ? xnn_define_add2(subgraph_, range->min, range->max, ai, bi, values_[out], 0)
          : xnn_define_multiply2(subgraph_, range->min, range->max, ai, bi, values_[out], 0);
  return s == xnn_status_success ? Status{} : failed("an elementwise operator", s);
}

// Averages each channel over its whole height and width, without clamping. Reached both from
// mean() and from averagePool(), once they have established that their operator amounts to this.
Status GraphBuilder::globalAveragePool(int32_t in, uint32_t out) {
  uint32_t xi;
  if (Status e = value(in, &xi); !e.ok()) return e;
  if (Status e = defineValue(out, XNN_INVALID_VALUE_ID, 0); !e.ok()) return e;
  const xnn_status s =
      xnn_define_global_average_pooling_2d(subgraph_, -kInf, kInf, xi, values_[out], 0);
  return s == xnn_status_success ? Status{} : failed("a global average pooling", s);
}

// Accepts only the mean that equals a global average pooling. In the batch, height, width,
// channels layout the axes must be 1 and 2, in either order; kept dimensions turn 1x8x8x64 into
// 1x1x1x64, the four-sided shape that the pooling yields.
Status GraphBuilder::mean(const tflite::Operator* op, int32_t in, int32_t axes, uint32_t out) {
  const auto* o = op->builtin_options_as_ReducerOptions();
  const auto values = int32Constants(axes);
  // Tests that the axes are present before reading them, because int32Constants() is empty for
  // axes that are not constant.
  const bool spatial =
      values && values->size() == 2 &&
      (((*values)[0] == 1 && (*values)[1] == 2) || ((*values)[0] == 2 && (*values)[1] == 1));
  if (!o || !o->keep_dims() || !spatial || shapeOf(out).size() != 4) {
    return unsupported("a mean other than over height and width with kept dimensions");
  }
  return globalAveragePool(in, out);
}

// Adds an average pooling, or a global one where the window covers the whole input.
Status GraphBuilder::averagePool(const tflite::Operator* op, int32_t in, uint32_t out) {
  const auto* o = op->builtin_options_as_Pool2DOptions();
  if (!o || in < 0) return invalid("an average pooling without options");
  const auto range = activationRange(o->fused_activation_function());
  if (!range) return unsupported("a fused activation");
  const std::vector<size_t> x = shapeOf(static_cast<uint32_t>(in));
  const std::vector<size_t> y = shapeOf(out);
  if (x.size() != 4 || y.size() != 4) return invalid("an average pooling of bad shape");
  // An 8x8 window on an 8x8 input with a 1x1 output is global pooling. The range has to be
  // unbounded for this shortcut, since globalAveragePool() takes no limits and would lose a fused
  // activation.
  if (y[1] == 1 && y[2] == 1 && static_cast<size_t>(o->filter_height()) == x[1] &&
      static_cast<size_t>(o->filter_width()) == x[2] && range->min == -kInf && range->max == kInf) {
    return globalAveragePool(in, out);
  }
  uint32_t xi;
  if (Status e = value(in, &xi); !e.ok()) return e;
  if (Status e = defineValue(out, XNN_INVALID_VALUE_ID, 0); !e.ok()) return e;
  const uint32_t flags =
      o->padding() == tflite::Padding_SAME ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
  const xnn_status s = xnn_define_average_pooling_2d(
      subgraph_, 0, 0, 0, 0, static_cast<uint32_t>(o->filter_height()),
      static_cast<uint32_t>(o->filter_width()), static_cast<uint32_t>(o->stride_h()),
      static_cast<uint32_t>(o->stride_w()), range->min, range->max, xi, values_[out], flags);
  return s == xnn_status_success ? Status{} : failed("an average pooling", s);
}

// Takes the target size from the output tensor's shape, y[1] high and y[2] wide; the operator's
// separate size input is not read, so the size is fixed when the graph is built.
Status GraphBuilder::resizeBilinear(const tflite::Operator* op, int32_t in, uint32_t out) {
  const auto* o = op->builtin_options_as_ResizeBilinearOptions();
  const std::vector<size_t> y = shapeOf(out);
  if (!o || y.size() != 4) return invalid("a bilinear resize without options");
  uint32_t flags = 0;  // half-pixel centres
  // The flags choose how output pixels map to input positions, and a wrong choice shifts the
  // picture slightly. Aligned corners win when both options are set; with neither set, the legacy
  // mapping without the half-pixel offset applies.
  if (o->align_corners()) {
    flags = XNN_FLAG_ALIGN_CORNERS;
  } else if (!o->half_pixel_centers()) {
    flags = XNN_FLAG_TENSORFLOW_LEGACY_MODE;
  }
  uint32_t xi;
  if (Status e = value(in, &xi); !e.ok()) return e;
  if (Status e = defineValue(out, XNN_INVALID_VALUE_ID, 0); !e.ok()) return e;
  const xnn_status s =
      xnn_define_static_resize_bilinear_2d(subgraph_, y[1], y[2], xi, values_[out], flags);
  return s == xnn_status_success ? Status{} : failed("a bilinear resize", s);
}

}  // namespace kestrava
