#include "speech/caption.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace norvane::speech {

CaptionItem captionItem(const TranscriptionSegment& segment) {
  // Written so that NaN (for which every comparison is false) takes the minimum too.
  const double span =
      segment.duration >= kMinimumCaptionSeconds ? segment.duration : kMinimumCaptionSeconds;
  return CaptionItem{segment.timestamp, segment.timestamp + span, segment.substring};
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
