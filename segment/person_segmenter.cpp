/*
 * Loads a TensorFlow Lite segmentation model and runs it with XNNPACK. load() reads and verifies
 * the file, checks that it maps an RGB picture to a mask of the same size, has GraphBuilder
 * translate its operators into a subgraph and makes a runtime from that. The runtime is bound once
 * to input_ and output_, and each run() reads the one and fills the other. When a step fails,
 * load() returns the error and the owning pointers free what was made so far.
 */
#include "segment/person_segmenter.h"

#include <xnnpack.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include "segment/graph_builder.h"
#include "segment/tflite_subset_generated.h"

namespace kestrava {
namespace {

// The static result is written inside call_once, so concurrent and later callers all get the
// status of the one attempt. A failure is therefore kept, not retried.
void initializeXnnpackOnce(xnn_status* status) {
  static std::once_flag once;
  static xnn_status result = xnn_status_success;
  std::call_once(once, [] { result = xnn_initialize(nullptr); });
  *status = result;
}

struct SubgraphDeleter {
  void operator()(xnn_subgraph_t s) const { xnn_delete_subgraph(s); }
};

}  // namespace

Result<std::unique_ptr<PersonSegmenter>> PersonSegmenter::load(const std::string& modelPath) {
  std::ifstream file(modelPath, std::ios::binary);
  if (!file) {
    return segmentationError(kModelUnreadable, "The person segmentation model " + modelPath +
                                                   " could not be opened: " + std::strerror(errno) +
                                                   ". Run scripts/setup.sh to install it.");
  }
  // Flatbuffer tables are read in place; keep the bytes 16-byte aligned as the format expects.
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(0);
  // The limit is 268,435,456 bytes. A failed tellg() gives -1 and is refused here as well, before
  // the size is cast to an unsigned type.
  if (size <= 0 || size > (256 << 20)) {
    return segmentationError(
        kModelInvalid, "The person segmentation model " + modelPath + " is empty or too large.");
  }
  // Rounds up to whole 8-byte words and adds one: 13 bytes take 3 words, or 24 bytes.
  std::vector<uint64_t> storage((static_cast<size_t>(size) + 7) / 8 + 1);
  auto* bytes = reinterpret_cast<char*>(storage.data());
  if (!file.read(bytes, size)) {
    return segmentationError(kModelUnreadable,
                             "The person segmentation model " + modelPath + " could not be read.");
  }
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(bytes),
                                 static_cast<size_t>(size));
  // Must come before any table is read: the accessors used below follow offsets from the file
  // without checking their bounds.
  if (!tflite::VerifyModelBuffer(verifier)) {
    return segmentationError(kModelInvalid, "The person segmentation model " + modelPath +
                                                " is not a valid model file.");
  }
  // `model` and `graph` point into `storage`, so they can be used only until load() returns.
  const tflite::Model* model = tflite::GetModel(bytes);
  const auto* graphs = model->subgraphs();
  // A field missing from the file reads as null even though the verifier accepts it, so each one
  // is tested before its size is asked for.
  if (!graphs || graphs->size() < 1 || !graphs->Get(0)->operators() || !graphs->Get(0)->tensors() ||
      !graphs->Get(0)->inputs() || graphs->Get(0)->inputs()->size() != 1 ||
      !graphs->Get(0)->outputs() || graphs->Get(0)->outputs()->size() != 1) {
    return segmentationError(kModelInvalid, "The person segmentation model " + modelPath +
                                                " does not have one input and one output.");
  }
  const tflite::SubGraph* graph = graphs->Get(0);
  const int32_t inputTensor = graph->inputs()->Get(0);
  const int32_t outputTensor = graph->outputs()->Get(0);
  // Gives an empty list for an index out of range, such as -1, or a tensor without a shape; the
  // check for four dimensions below then refuses it.
  auto dims = [&](int32_t t) {
    std::vector<int32_t> d;
    if (t >= 0 && static_cast<uint32_t>(t) < graph->tensors()->size() &&
        graph->tensors()->Get(t)->shape()) {
      for (int32_t v : *graph->tensors()->Get(t)->shape()) d.push_back(v);
    }
    return d;
  };
  const std::vector<int32_t> inDims = dims(inputTensor);
  const std::vector<int32_t> outDims = dims(outputTensor);
  // The dimensions are batch, height, width and channels: {1, 256, 256, 3} to {1, 256, 256, 1}
  // passes. The limit of 4096 a side keeps the input at 50,331,648 floats or fewer.
  if (inDims.size() != 4 || inDims[0] != 1 || inDims[3] != 3 || inDims[1] < 1 || inDims[2] < 1 ||
      inDims[1] > 4096 || inDims[2] > 4096 || outDims.size() != 4 || outDims[0] != 1 ||
      outDims[1] != inDims[1] || outDims[2] != inDims[2] || outDims[3] != 1) {
    return segmentationError(kModelUnsupported,
                             "The person segmentation model " + modelPath +
                                 " does not map an RGB picture to a mask of the same size.");
  }

  xnn_status status;
  initializeXnnpackOnce(&status);
  if (status != xnn_status_success) {
    return segmentationError(kRuntimeFailed, "XNNPACK could not be initialised (status " +
                                                 std::to_string(status) + ").");
  }
  xnn_subgraph_t raw = nullptr;
  // Two external values are reserved, with ids 0 and 1; the buffers bound to the runtime below use
  // the same ids.
  status = xnn_create_subgraph(2, 0, &raw);
  if (status != xnn_status_success) {
    return segmentationError(kRuntimeFailed, "XNNPACK could not create a subgraph.");
  }
  // Owned from here on, so each later return frees it. The runtime does not need the subgraph once
  // it has been created.
  std::unique_ptr<xnn_subgraph, SubgraphDeleter> subgraph(raw);

  std::unique_ptr<PersonSegmenter> segmenter(new PersonSegmenter());
  segmenter->height_ = inDims[1];
  segmenter->width_ = inDims[2];
  // The weights go into the segmenter, not a local, because XNNPACK expects constant tensor data
  // to stay valid as long as the runtime that uses it.
  GraphBuilder builder(model, graph, subgraph.get(), &segmenter->weights_);
  if (Status e = builder.defineInputOutput(static_cast<uint32_t>(inputTensor),
                                           static_cast<uint32_t>(outputTensor));
      !e.ok()) {
    return e.error();
  }
  for (const tflite::Operator* op : *graph->operators()) {
    if (Status e = builder.addOperator(op); !e.ok()) return e.error();
  }
  xnn_runtime_t runtime = nullptr;
  // Without a thread pool, inference runs on the thread that calls run().
  status = xnn_create_runtime_v2(subgraph.get(), nullptr, 0, &runtime);
  if (status != xnn_status_success) {
    return segmentationError(
        kRuntimeFailed,
        "XNNPACK could not build the segmentation model (status " + std::to_string(status) + ").");
  }
  // Handed over at once, so that the destructor deletes the runtime if a later step fails.
  segmenter->runtime_ = runtime;

  // XNNPACK may read a little past the end of its inputs.
  const size_t pixels =
      static_cast<size_t>(segmenter->width_) * static_cast<size_t>(segmenter->height_);
  // A 256x256 model takes 196,608 input floats and 65,536 output floats, plus the padding. Neither
  // vector may be resized after the setup below, because the runtime keeps their addresses.
  segmenter->input_.assign(pixels * 3 + XNN_EXTRA_BYTES / sizeof(float), 0.0f);
  segmenter->output_.assign(pixels + XNN_EXTRA_BYTES / sizeof(float), 0.0f);
  const xnn_external_value externals[2] = {{0, segmenter->input_.data()},
                                           {1, segmenter->output_.data()}};
  status = xnn_setup_runtime(runtime, 2, externals);
  if (status != xnn_status_success) {
    return segmentationError(
        kRuntimeFailed,
        "XNNPACK could not set up the segmentation model (status " + std::to_string(status) + ").");
  }
  return segmenter;
}

PersonSegmenter::~PersonSegmenter() {
  // Null when load() failed before making the runtime. This body runs before the members are
  // destroyed, so the weights and buffers still exist while the runtime is deleted.
  if (runtime_) xnn_delete_runtime(runtime_);
}

Status PersonSegmenter::run() {
  const xnn_status status = xnn_invoke_runtime(runtime_);
  if (status != xnn_status_success) {
    return segmentationError(kRuntimeFailed, "Person segmentation failed (XNNPACK status " +
                                                 std::to_string(status) + ").");
  }
  return Status::success();
}

const char* modelFileName(double orientedWidth, double orientedHeight) {
  // Signs are ignored, so -1920 by 1080 counts as landscape. A square picture is not wider than
  // high and gets the second file.
  return std::fabs(orientedWidth) > std::fabs(orientedHeight)
             ? "selfie_segmentation_landscape.tflite"
             : "selfie_segmentation.tflite";
}

}  // namespace kestrava
