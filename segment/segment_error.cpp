#include "segment/segment_error.h"

#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace kestrava {
namespace {

std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

SegmentError SegmentError::mask(int code, std::optional<std::string> message) {
  return SegmentError{"Mask", code, std::move(message)};
}

SegmentError SegmentError::ffmpeg(int averror, const std::string& context) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(averror, text, sizeof text);
  return SegmentError{"FFmpeg", averror, context + ": " + text};
}

SegmentError SegmentError::posix(int err, const std::string& context) {
  return SegmentError{"POSIX", err, context + ": " + std::strerror(err)};
}

SegmentError SegmentError::segmentation(int code, std::string message) {
  return SegmentError{"Segmentation", code, std::move(message)};
}

std::string SegmentError::description() const {
  const std::string head =
      "Error Domain=" + oneLine(domain) + " Code=" + std::to_string(code) + " ";
  if (!message) {
    return head + "\"The operation couldn’t be completed. (" + oneLine(domain) + " error " +
           std::to_string(code) + ".)\"";
  }
  const std::string text = oneLine(*message);
  return head + "\"" + text + "\" UserInfo={NSLocalizedDescription=" + text + "}";
}

}  // namespace kestrava
