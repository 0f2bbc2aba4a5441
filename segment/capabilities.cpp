/*
 * Gathers the result of a model lookup and an encoder probe into one JSON line; a missing model is
 * reported in the line, not as a failure.
 */
#include "segment/capabilities.h"

#include <nlohmann/json.hpp>

#include "platform/core/protocol_version.h"
#include "platform/ffmpeg/encoder_probe.h"
#include "segment/model_location.h"

namespace kestrava {

std::string capabilitiesLine(const std::string& version) {
  using Json = nlohmann::json;
  // The detail field depends on this result: the model's directory when found, otherwise the error
  // text.
  const auto model = locateModel("selfie_segmentation.tflite", modelPlaces());
  const norvane::EncoderProbe encoders = norvane::probeVideoEncoders();
  const Json backends = {
      {"model",
       {{"name", "selfie_segmentation"},
        {"available", model.ok()},
        {"detail", model.ok() ? model.value().parent_path().string()
                              : model.error().localizedDescription()}}},
      {"inference", {{"name", "xnnpack"}, {"available", true}, {"detail", ""}}},
      {"encoder",
       {{"name", "libx264"}, {"available", encoders.h264}, {"detail", encoders.versions}}},
  };
  const Json line = {{"event", "capabilities"},
                     {"program", "kestrava-segment"},
                     {"version", version},
                     {"protocol", norvane::kProtocolVersion},
                     {"backends", backends}};
  // Paths may hold invalid UTF-8, which dump() would throw on by default; here such bytes are
  // replaced.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace kestrava
