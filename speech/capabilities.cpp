#include "speech/capabilities.h"

#include <nlohmann/json.hpp>

#include "platform/core/protocol_version.h"
#include "platform/ffmpeg/encoder_probe.h"
#include "speech/pocketsphinx_recognizer.h"
#include "speech/speech_recognizer.h"

namespace norvane::speech {

std::string capabilitiesLine(const std::string& version) {
  using Json = nlohmann::json;
  // Asked of the recognizer factory a run uses, so the answer is the run's. Each language an
  // engine of this build can have a model for, by the identifier the studio passes.
  Json languages = Json::array();
  for (const char* language : {"en-US"}) {
    const auto recognizer = makeSpeechRecognizer(language);
    if (recognizer && recognizer->supportsOnDeviceRecognition()) languages.push_back(language);
  }
  const PocketsphinxModel english = usEnglishPocketsphinxModel();
  const Json recognizer = {
      {"name", "pocketsphinx"},
      {"available", !languages.empty()},
      {"detail", english.installed()
                     ? "US English model in " + english.acousticModelDir
                     : "no model installed (US English comes with Debian's pocketsphinx-en-us)"}};
  const Json decoder = {{"name", "ffmpeg"}, {"available", true}, {"detail", ffmpegVersions()}};
  const Json line = {{"event", "capabilities"},
                     {"program", "norvane-speech"},
                     {"version", version},
                     {"protocol", kProtocolVersion},
                     {"backends", {{"recognizer", recognizer}, {"decoder", decoder}}},
                     {"languages", languages}};
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace norvane::speech
