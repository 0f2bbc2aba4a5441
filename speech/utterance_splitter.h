#pragma once

#include <cstddef>
#include <vector>

#include "speech/audio_decoder.h"

namespace norvane::speech {

// A half-open range of samples [begin, end).
struct SampleRange {
  size_t begin = 0;
  size_t end = 0;
};

struct UtteranceSplitOptions {
  // A quieter stretch at least this long ends an utterance.
  double minPauseSeconds = 0.3;
  // Quiet audio kept on each side of the speech, so the recognizer sees the onset and the decay
  // of the first and last sounds.
  double paddingSeconds = 0.25;
  // Speech that runs longer without a pause is cut at its quietest moment.
  double maxUtteranceSeconds = 20.0;
  // Shorter bursts (clicks, bumps) are not speech.
  double minSpeechSeconds = 0.08;
  // Audio whose loud frames stay below this level is silence, whatever its shape.
  double silenceFloorDbfs = -60.0;
};

// Finds the utterances of a recording: stretches of speech separated by pauses, so that each can
// be recognized on its own with its own normalisation and language-model context. Ranges are in
// order and do not overlap; a silent recording has none.
std::vector<SampleRange> splitUtterances(const PcmAudio& audio,
                                         const UtteranceSplitOptions& options = {});

}  // namespace norvane::speech
