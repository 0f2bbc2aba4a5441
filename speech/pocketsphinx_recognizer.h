#pragma once

#include <functional>
#include <string>
#include <vector>

#include "speech/speaker_adaptation.h"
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

// What the adaptation did for one file.
struct AdaptationReport {
  bool attempted = false;
  bool used = false;
  // What was estimated ("global MLLR from 4123 frames"), or why the first pass stands.
  std::string description;
  std::string reason;
  // The first pass's words, whatever the outcome.
  std::vector<TranscriptionSegment> firstPass;
};

// How the recognizer runs, beyond the model.
struct PocketsphinxSettings {
  // Decoder options as pocketsphinx option names and values ("-beam", "1e-60").
  std::vector<std::pair<std::string, std::string>> options;
  UtteranceSplitOptions split;
  // Utterances recognized at once, each on its own thread with its own decoder; 0 means one per
  // core.
  int threads = 0;
  // Two passes with unsupervised speaker adaptation between them (speaker_adaptation.h).
  SpeakerAdaptationOptions adaptation;
  // For tests and the benchmark: told how the adaptation went, before the result is delivered.
  std::function<void(const AdaptationReport&)> adaptationObserver;
  // For tests: changes the estimated model before it is loaded (a transform that does not load).
  std::function<void(AdaptedModel&)> alterAdaptedModel;
};

// The settings the tool runs with, tuned on recorded speech (see the .cpp for the figures).
PocketsphinxSettings defaultPocketsphinxSettings();

// CMU pocketsphinx, run on the device. Each task decodes the file with FFmpeg, splits it into
// utterances at pauses and decodes each utterance on its own (with its own cepstral mean, so
// nothing carries over from the previous one), several at once on threads of its own.
class PocketsphinxRecognizer final : public SpeechRecognizer {
 public:
  explicit PocketsphinxRecognizer(PocketsphinxModel model,
                                  PocketsphinxSettings settings = defaultPocketsphinxSettings());

  bool supportsOnDeviceRecognition() const override;
  std::unique_ptr<RecognitionTask> recognitionTask(const RecognitionRequest& request,
                                                   RecognitionResultHandler handler,
                                                   RecognitionProgressHandler progress) override;

 private:
  PocketsphinxModel model_;
  PocketsphinxSettings settings_;
};

}  // namespace norvane::speech
