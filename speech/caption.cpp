#include "speech/caption.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace norvane::speech {

namespace {

// Recognizer times are whole frames (10 ms and the like), which binary doubles hold only nearly;
// a sum of two of them picks up a tail in the last bits (1.5 + 0.03 is 1.5299999999999998). The
// quotient of two exact integers is the double nearest to the decimal, which JSON writers print
// as that decimal. Times beyond the microsecond are finer than any caption needs; a time that is
// not finite stays so and is refused by captionJson.
double onMicrosecondGrid(double seconds) {
  if (!std::isfinite(seconds)) return seconds;
  return std::round(seconds * 1e6) / 1e6;
}

}  // namespace

CaptionItem captionItem(const TranscriptionSegment& segment) {
  // Written so that NaN (for which every comparison is false) takes the minimum too.
  const double span =
      segment.duration >= kMinimumCaptionSeconds ? segment.duration : kMinimumCaptionSeconds;
  return CaptionItem{onMicrosecondGrid(segment.timestamp),
                     onMicrosecondGrid(segment.timestamp + span), segment.substring};
}

std::optional<std::string> captionJson(const std::vector<CaptionItem>& items) {
  nlohmann::json array = nlohmann::json::array();
  for (const CaptionItem& item : items) {
    // JSON has no NaN or infinity; nlohmann would write null, which readers take for no time.
    if (!std::isfinite(item.start) || !std::isfinite(item.end)) return std::nullopt;
    array.push_back({{"start", item.start}, {"end", item.end}, {"text", item.text}});
  }
  try {
    return array.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not valid UTF-8.
    return std::nullopt;
  }
}

}  // namespace norvane::speech
