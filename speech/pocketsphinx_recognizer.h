#pragma once

#include <string>
#include <vector>

#include "speech/speech_recognizer.h"
#include "speech/utterance_splitter.h"

namespace norvane::speech {

// Where a pocketsphinx model lives: acoustic model folder, language model and dictionary.
struct PocketsphinxModel {
  std::string acousticModelDir;
  std::string languageModelPath;
  std::string dictionaryPath;

  bool installed() const;
};

// The US English model of Debian's pocketsphinx-en-us.
PocketsphinxModel usEnglishPocketsphinxModel();

// Decoder settings beyond the model, as pocketsphinx option names and values ("-beam", "1e-60").
// The defaults are tuned on the pocketsphinx test recordings for the lowest word error rate at a
// real-time factor well under 0.5 on a 2-core machine.
std::vector<std::pair<std::string, std::string>> defaultPocketsphinxOptions();

// CMU pocketsphinx, run on the device. Each task decodes the file with FFmpeg, splits it into
// utterances at pauses and decodes each utterance on its own (with its own cepstral mean, so
// nothing carries over from the previous one), on a thread of its own.
class PocketsphinxRecognizer final : public SpeechRecognizer {
 public:
  explicit PocketsphinxRecognizer(
      PocketsphinxModel model,
      std::vector<std::pair<std::string, std::string>> options = defaultPocketsphinxOptions(),
      UtteranceSplitOptions splitOptions = {});

  bool supportsOnDeviceRecognition() const override;
  std::unique_ptr<RecognitionTask> recognitionTask(const RecognitionRequest& request,
                                                   RecognitionResultHandler handler) override;

 private:
  PocketsphinxModel model_;
  std::vector<std::pair<std::string, std::string>> options_;
  UtteranceSplitOptions splitOptions_;
};

}  // namespace norvane::speech
