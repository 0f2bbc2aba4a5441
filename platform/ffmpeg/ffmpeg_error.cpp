/*
 * Turns FFmpeg's error codes into readable errors, adding the detail that FFmpeg only logs. The
 * log callback stores the latest error-level line per thread, and ffmpegError uses it up on the
 * same thread.
 */
#include "platform/ffmpeg/ffmpeg_error.h"

#include <cstdio>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace norvane {
namespace {

thread_local std::string lastLogged;

void keepErrors(void* object, int level, const char* format, va_list args) {
  // Less severe messages have higher levels.
  if (level > AV_LOG_ERROR) return;
  char line[512];
  int prefix = 0;
  av_log_format_line2(object, level, format, args, line, sizeof line, &prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (!text.empty()) lastLogged = std::move(text);
}

}  // namespace

std::string averrorText(int averror) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(averror, text, sizeof text);
  return text;
}

void captureFFmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&keepErrors); });
}

Error ffmpegError(int averror, const std::string& context) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // For an unknown code av_strerror fails, and the plain number replaces its text.
  if (av_strerror(averror, text, sizeof text) < 0) {
    snprintf(text, sizeof text, "error %d", averror);
  }
  std::string description = "Could not " + context + ": " + text;
  if (!lastLogged.empty()) {
    description += " (" + lastLogged + ")";
    // Used once, so that a later failure does not carry this one's detail.
    lastLogged.clear();
  }
  return Error(kFFmpegErrorDomain, averror, description + ".");
}

}  // namespace norvane
