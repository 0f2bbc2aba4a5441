/*
 * Builds the tool's errors, each in its own domain, and flattens an error into the line printed
 * for it. The FFmpeg and system-call builders append the library's text for the code to the
 * caller's context.
 */
#include "segment/segment_error.h"

#include <csignal>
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

Error interruptedError(int signal) {
  const char* name = signal == SIGINT    ? "SIGINT"
                     : signal == SIGTERM ? "SIGTERM"
                     : signal == SIGHUP  ? "SIGHUP"
                                         : nullptr;
  // A signal other than the three named is given by number: 3 yields "Interrupted by signal 3:
  // ...".
  const std::string by = name ? name : "signal " + std::to_string(signal);
  return maskError(kMaskInterrupted, "Interrupted by " + by + ": no matte video was written.");
}

std::string errorLine(const Error& error) {
  std::string line = error.fullDescription();
  // Working on the finished description cleans both places where the message appears. Each break
  // becomes one space, so "\r\n" leaves two.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace kestrava
