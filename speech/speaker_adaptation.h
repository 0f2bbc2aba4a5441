#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/error.h"

// pocketsphinx's decoder, as its header declares it.
typedef struct ps_decoder_s ps_decoder_t;

namespace norvane::speech {

// How unsupervised speaker adaptation runs: the first pass's confident words are aligned to their
// frames, their Gaussians' statistics estimate a maximum-likelihood linear regression (MLLR) of the
// model's means, and a second pass decodes with the adapted model.
struct SpeakerAdaptationOptions {
  bool enabled = true;
  // Below this much audio in utterances the first pass is kept without trying (a few seconds of
  // a voice say too little about it, and a short file is done in no time anyway).
  double minUtteranceSeconds = 60.0;
  // Below this much confident speech (aligned frames of confident words, silence not counted) the
  // transform is not estimated.
  double minSpeechSeconds = 30.0;
  // A word is confident when the first pass's lattice gives it at least this posterior.
  double minWordPosterior = 0.6;
  // Silence and noise frames of confident stretches also count towards the transform.
  bool includeSilence = false;
  // Weight of the identity transform, as frames of evidence: the estimate is pulled towards no
  // change in proportion to priorFrames / (aligned frames).
  double priorFrames = 500.0;
  // Separate transforms for up to four phone classes (vowels, sonorant consonants, other
  // consonants, silence and noise) where a class has enough frames; 1 means one global transform.
  int regressionClasses = 4;
  // Frames a class needs for its own transform; a class with fewer uses the global one.
  double minClassFrames = 1000.0;
  // MAP re-estimation of the (transformed) means on top of MLLR, with this prior weight in frames;
  // 0 turns it off.
  double mapTau = 7.0;
};

// The parts of a pocketsphinx acoustic model with tied Gaussian codebooks (PTM or semi-continuous,
// mixture weights in a sendump file) that the alignment needs, read from the model's folder.
class AcousticModel;

Result<std::shared_ptr<const AcousticModel>> readAcousticModel(const std::string& folder);

// Occupation counts and first moments of each Gaussian, gathered from aligned frames.
class AdaptationStatistics {
 public:
  explicit AdaptationStatistics(const AcousticModel& model);

  void add(const AdaptationStatistics& other);
  // Frames of speech (and of silence) aligned so far.
  double speechFrames() const { return speechFrames_; }
  double silenceFrames() const { return silenceFrames_; }

 private:
  friend class AdaptationAccess;
  std::vector<double> occupancy_;  // [stream][codebook][density]
  std::vector<double> sum_;        // [stream][codebook][density][dimension]
  double speechFrames_ = 0;
  double silenceFrames_ = 0;
};

// Aligns the decoder's best hypothesis for the utterance it has just ended to `samples` (exactly
// the samples it decoded) and adds the frames of its confident words to `statistics`. Words the
// model or the dictionary cannot place are left out.
void accumulateUtterance(const AcousticModel& model, ps_decoder_t* decoder, const int16_t* samples,
                         size_t sampleCount, const SpeakerAdaptationOptions& options,
                         AdaptationStatistics& statistics);

// An adapted model for the second pass.
struct AdaptedModel {
  // A transform in the text format of pocketsphinx's -mllr (empty when the means file carries
  // it all).
  std::string mllrText;
  // Adapted means in the binary format of the model's means file (empty when the MLLR text
  // carries it all): class transforms and MAP need it, pocketsphinx applies only one transform.
  std::string meansFile;
  // What was estimated, for the diagnostics and the tests ("global MLLR from 4123 frames").
  std::string description;
};

// Whether a means file in the model's binary layout is whole: its header, its dimensions and as
// many values as they call for, no more and no fewer. pocketsphinx is given only whole ones (its
// set-up keeps what it has read when a file then fails to load).
bool meansFileIsWhole(const std::string& file);

// Estimates the adapted model from the statistics, or says why it cannot.
Result<AdaptedModel> estimateAdaptedModel(const AcousticModel& model,
                                          const AdaptationStatistics& statistics,
                                          const SpeakerAdaptationOptions& options);

}  // namespace norvane::speech
