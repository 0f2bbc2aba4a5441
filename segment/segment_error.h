// The errors of kestrava-segment: platform Error values in the tool's own domains, and the one
// line the tool prints for a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace kestrava {

using norvane::Error;
using norvane::Result;
using norvane::Status;

inline constexpr const char* kMaskErrorDomain = "Mask";
inline constexpr const char* kSegmentationErrorDomain = "Segmentation";
// FFmpeg failures carry the AVERROR code, system-call failures the errno value.
inline constexpr const char* kFFmpegFailureDomain = "FFmpeg";
// The spelling every program of the suite uses for a system call's errno.
inline constexpr const char* kPosixFailureDomain = "NSPOSIXErrorDomain";

// Codes of the "Mask" domain: the tool's own failures.
enum MaskErrorCode : int64_t {
  kMaskNoVideoTrack = 1,
  kMaskNotStarted = 2,
  kMaskNoMask = 3,
  kMaskNoBuffer = 4,
  kMaskAppendRefused = 5,
  kMaskNotFinished = 6,
  // A track whose picture size gives no matte height (zero width, or an aspect that is not a
  // finite number).
  kMaskNoUsableSize = 7,
  kMaskInputNotAFile = 8,   // a FIFO, a device or a folder where the camera video should be
  kMaskInputNotAVideo = 9,  // a still image
  kMaskInputCutShort = 10,  // the file ends before the length its header declares
  // SIGINT, SIGTERM or SIGHUP ended the run; nothing was left at the output path.
  kMaskInterrupted = 11,
};

// Codes of the "Segmentation" domain: loading, building or running the model.
enum SegmentationErrorCode : int64_t {
  kModelUnreadable = 1,
  kModelInvalid = 2,
  kModelUnsupported = 3,
  kRuntimeFailed = 4,
  // No model file in any of the places looked in; the message names them.
  kModelNotFound = 5,
};

inline constexpr const char* kNoVideoTrackMessage = "Camera video has no video track.";
inline constexpr const char* kNotAVideoMessage = "Camera video is a still image, not a video.";
inline constexpr const char* kCutShortMessage =
    "Camera video ends before its declared length: the file is cut short.";
inline constexpr const char* kNoMaskMessage = "Person segmentation returned no mask.";
inline constexpr const char* kNoUsableSizeMessage =
    "Camera video has a picture size that gives no usable matte height.";

Error maskError(MaskErrorCode code, std::optional<std::string> message = std::nullopt);
// A failure reported by FFmpeg: `averror` is the negative AVERROR value, `context` says what the
// tool was doing ("Could not open the camera video x.mov"); the message is
// "<context>: <av_strerror>".
Error ffmpegFailure(int averror, const std::string& context);
// A failure of a system call: `err` is the errno value; the message is "<context>: <strerror>".
Error posixFailure(int err, const std::string& context);
Error segmentationError(SegmentationErrorCode code, std::string message);
// The run was ended by `signal`: "Interrupted by SIGTERM: no matte video was written."
Error interruptedError(int signal);

// One line, without a line feed: `Error Domain=<d> Code=<c> "<text>"
// UserInfo={NSLocalizedDescription=<text>}`, or `Error Domain=<d> Code=<c> "The operation
// couldn’t be completed. (<d> error <c>.)"` when there is no message. Line breaks inside a message
// become spaces, so the line stays one line.
std::string errorLine(const Error& error);

}  // namespace kestrava
