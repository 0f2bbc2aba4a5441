// The error value of kestrava-segment: a domain, an integer code and an optional message.
#pragma once

#include <optional>
#include <string>

namespace kestrava {

struct SegmentError {
  std::string domain;
  int code = 0;
  std::optional<std::string> message;

  // The tool's own failures.
  static SegmentError mask(int code, std::optional<std::string> message = std::nullopt);
  // A failure reported by FFmpeg: `averror` is the negative AVERROR value, `context` says what the
  // tool was doing ("Could not open input file x.mov"); the message is "<context>: <av_strerror>".
  static SegmentError ffmpeg(int averror, const std::string& context);
  // A failure of a system call: `err` is the errno value; the message is "<context>: <strerror>".
  static SegmentError posix(int err, const std::string& context);
  // A failure of the segmentation model (loading, building or running it).
  static SegmentError segmentation(int code, std::string message);

  // One line, without a line feed: `Error Domain=<d> Code=<c> "<text>"
  // UserInfo={NSLocalizedDescription=<text>}`, or `Error Domain=<d> Code=<c> "The operation
  // couldn’t be completed. (<d> error <c>.)"` when there is no message. Line breaks inside a
  // message become spaces, so the line stays one line.
  std::string description() const;
};

// Codes of the "Mask" domain.
inline constexpr int kMaskNoVideoTrack = 1;
inline constexpr int kMaskNotStarted = 2;
inline constexpr int kMaskNoMask = 3;
inline constexpr int kMaskNoBuffer = 4;
inline constexpr int kMaskAppendRefused = 5;
inline constexpr int kMaskNotFinished = 6;

inline constexpr const char* kNoVideoTrackMessage = "Camera video has no video track.";
inline constexpr const char* kNoMaskMessage = "Person segmentation returned no mask.";

}  // namespace kestrava
