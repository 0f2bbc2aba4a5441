#pragma once

#include <optional>
#include <string>
#include <vector>

#include "speech/speech_recognizer.h"

namespace norvane::speech {

// One timed caption item, in seconds from the beginning of the audio.
struct CaptionItem {
  double start = 0.0;
  double end = 0.0;
  std::string text;
};

// Every item spans at least this long, so a word the recognizer timed as instantaneous still shows.
inline constexpr double kMinimumCaptionSeconds = 0.05;

// The item for one recognized segment: end = timestamp + max(duration, 0.05), where a duration that
// is not a number counts as 0.05. Both times are the double nearest to a whole number of
// microseconds, so that they print as the decimal they stand for: a start of 153 frames at 100 per
// second and its 5-frame minimum end print as 1.53 and 1.58, never as 1.5299999999999998.
CaptionItem captionItem(const TranscriptionSegment& segment);

// The items as one compact JSON array of {"start", "end", "text"} objects, with no line feed. Null
// when the items cannot be written as JSON: text that is not UTF-8, or a time that is not finite.
std::optional<std::string> captionJson(const std::vector<CaptionItem>& items);

}  // namespace norvane::speech
