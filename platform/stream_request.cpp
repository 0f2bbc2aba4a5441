/*
 * Checks a stream request before a backend opens anything and returns the text of the first
 * problem found, so the order of the tests decides which text a request with several problems
 * gets.
 */
#include <string>

#include "platform/screen_capture.h"

namespace norvane {

std::optional<std::string> streamRequestProblem(const ContentFilter& filter,
                                                const StreamConfiguration& config,
                                                const StreamDelegate* delegate) {
  if (!delegate) return "A stream needs a delegate.";
  if (config.pixelFormat != kPixelFormatBGRA) return "Only 32-bit BGRA pictures can be captured.";
  // Zero and exactly 16384 pass; -1 and 16385 do not.
  if (config.width < 0 || config.height < 0 || config.width > kLargestStreamSide ||
      config.height > kLargestStreamSide) {
    return "The picture size " + std::to_string(config.width) + " × " +
           std::to_string(config.height) + " cannot be captured.";
  }
  // An absent rectangle passes, since it means the whole source.
  if (config.sourceRect && (config.sourceRect->width <= 0 || config.sourceRect->height <= 0)) {
    return "The source rectangle is empty.";
  }
  if (filter.kind == ContentFilter::Kind::kWindow && filter.window.windowID == 0) {
    return "No window to capture.";
  }
  if (filter.kind == ContentFilter::Kind::kDisplay &&
      (filter.display.frame.width <= 0 || filter.display.frame.height <= 0)) {
    return "The display to capture has no area.";
  }
  return std::nullopt;
}

}  // namespace norvane
