// kestrava-segment <camera video> <matte video>
//
// Exit status 0 when the matte video was written, 1 after a failure (one line on standard error),
// 2 when the argument count is wrong (nothing written).
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "segment/segment.h"

#if defined(__SANITIZE_THREAD__)
// FFmpeg is not built with ThreadSanitizer: the atomic reference counts that hand its buffers from
// decoder threads to ours are invisible to it, so every frame freed on another thread than the one
// that made it reads as a race. Races inside those libraries cannot be judged here; ours still are.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libavutil.so\n"
         "race:libavcodec.so\n"
         "race:libx264.so\n";
}
#endif

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // Standard error carries one line, the failure; FFmpeg and x264 chatter would break that.
  av_log_set_level(AV_LOG_QUIET);
  const kestrava::Status failure = kestrava::segment(argv[1], argv[2], stdout);
  if (!failure.ok()) {
    const std::string line = kestrava::errorLine(failure.error()) + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  return 0;
}
