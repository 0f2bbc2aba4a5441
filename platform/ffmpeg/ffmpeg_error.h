#pragma once

// Every FFmpeg call that can fail goes through ffmpegError, so that an AVERROR code reaches the
// caller as our error value: domain "FFmpeg", the AVERROR code, and av_strerror's text after the
// operation that failed.

#include <string>

#include "platform/core/error.h"

namespace norvane {

inline constexpr const char* kFFmpegErrorDomain = "FFmpeg";

// `context` names the operation and its object, e.g. "open the H.264 encoder for /x/take.mp4".
// The last error FFmpeg logged on this thread, if any, is added to the description.
Error ffmpegError(int averror, const std::string& context);

// av_strerror's text for an AVERROR code ("No such file or directory"; "Error number -N occurred"
// for a code FFmpeg does not know), for tools that word their own messages around it.
std::string averrorText(int averror);

// FFmpeg logs to standard error by default; our programs keep standard error for their own
// messages. From this call on, FFmpeg's log goes nowhere except that the last error-level
// message of each thread is kept for ffmpegError. Idempotent, thread-safe.
void captureFFmpegLog();

}  // namespace norvane
