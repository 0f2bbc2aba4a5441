#include "capture/protocol.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>

#include "capture/process_exit.h"

namespace norvane {
namespace {

std::atomic<int> gOutputFd{STDOUT_FILENO};

bool allNumbersFinite(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::object:
    case Json::value_t::array:
      for (const auto& item : value) {
        if (!allNumbersFinite(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

void writeWhole(const std::string& line) {
  int fd = gOutputFd.load();
  std::lock_guard lock(outputLock());
  const char* data = line.data();
  size_t left = line.size();
  // One write per line; a pipe takes it whole unless a signal interrupts, in which case the rest
  // follows under the same lock so the line still reaches the reader unbroken.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader is gone or the descriptor is broken: the event is lost, we go on
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::mutex& outputLock() {
  static std::mutex* lock = new std::mutex();  // never destroyed: threads write until exit
  return *lock;
}

std::optional<std::string> eventLine(const Json& event) {
  if (!allNumbersFinite(event)) return std::nullopt;
  try {
    // Strict UTF-8 handling: an invalid string makes dump() throw, and the event is dropped.
    std::string line = event.dump(-1, ' ', false, Json::error_handler_t::strict);
    line.push_back('\n');
    return line;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

void emit(const Json& event) {
  if (auto line = eventLine(event)) writeWhole(*line);
}

void fail(const Error& error) {
  exitProcessAfter(1, [&error] {
    emit(Json{{"event", "error"},
              {"message", error.localizedDescription()},
              {"diagnostic", error.fullDescription()}});
  });
}

Json rect(const Rect& r) {
  // Width and height as the platform's rectangle functions report them: never negative.
  return Json{
      {"x", r.x}, {"y", r.y}, {"width", std::fabs(r.width)}, {"height", std::fabs(r.height)}};
}

void setEventOutputForTesting(int fd) {
  gOutputFd.store(fd);
}

}  // namespace norvane
