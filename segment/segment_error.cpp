#include "segment/segment_error.h"

#include <cstring>

#include "platform/ffmpeg/ffmpeg_error.h"

namespace kestrava {

Error maskError(MaskErrorCode code, std::optional<std::string> message) {
  return Error(kMaskErrorDomain, code, std::move(message));
}

Error ffmpegFailure(int averror, const std::string& context) {
  return Error(kFFmpegFailureDomain, averror, context + ": " + norvane::averrorText(averror));
}

Error posixFailure(int err, const std::string& context) {
  return Error(kPosixFailureDomain, err, context + ": " + std::strerror(err));
}

Error segmentationError(SegmentationErrorCode code, std::string message) {
  return Error(kSegmentationErrorDomain, code, std::move(message));
}

std::string errorLine(const Error& error) {
  std::string line = error.fullDescription();
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace kestrava
