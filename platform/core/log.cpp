/*
 * Filters log lines by level and sends those that pass to standard error. The level is read from
 * the environment on first use and then stays fixed, unless a test sets an override, which wins.
 * write() checks the level itself, so direct calls are filtered too.
 */
#include "platform/core/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace norvane::log {
namespace {

timespec monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// When the program started (as this file's statics are made, before main), for the lines' times.
const timespec gStart = monotonicNow();

Level readLevel() {
  const char* value = std::getenv("NORVANE_LOG");
  if (!value || !*value) return Level::kOff;
  if (::strcasecmp(value, "info") == 0) return Level::kInfo;
  if (::strcasecmp(value, "debug") == 0) return Level::kDebug;
  std::fprintf(stderr, "%s: NORVANE_LOG=%s is neither info nor debug; no log is written.\n",
               program_invocation_short_name, value);
  return Level::kOff;
}

// -1 means no override, which leaves 0 free to force the log off.
std::atomic<int> gOverride{-1};

}  // namespace

Level level() {
  static const Level chosen = readLevel();
  const int forced = gOverride.load(std::memory_order_relaxed);
  return forced >= 0 ? static_cast<Level>(forced) : chosen;
}

void setLevelForTesting(Level wanted) {
  gOverride.store(static_cast<int>(wanted), std::memory_order_relaxed);
}

void write(Level lineLevel, std::string_view area, std::string_view message) {
  if (!enabled(lineLevel)) return;
  const timespec now = monotonicNow();
  // The nanosecond difference may be negative and the sum still holds: from 5.9 s to 7.1 s is 2 -
  // 0.8 = 1.2.
  const double seconds = static_cast<double>(now.tv_sec - gStart.tv_sec) +
                         static_cast<double>(now.tv_nsec - gStart.tv_nsec) / 1e9;
  // Only the head is bounded by this size; area and message are appended to a growing string.
  char head[160];
  std::snprintf(head, sizeof head, "%s[%d] %.3f %s ", program_invocation_short_name,
                static_cast<int>(::getpid()), seconds,
                lineLevel == Level::kDebug ? "debug" : "info");
  std::string line = head;
  line.append(area);
  line += ": ";
  for (char c : message) line.push_back(c == '\n' ? ' ' : c);
  line.push_back('\n');
  // One write: a line is never torn by another thread's. Failures (a closed standard error) are
  // nothing to report to.
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, at, left);
    // An interrupted write is tried again from the same byte; a short one goes on with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace norvane::log
