/*
 * Turns the bytes of a file descriptor into command lines and parses single lines into JSON
 * objects. Each chunk read goes through the splitter, which keeps an unfinished line until a later
 * chunk completes it.
 */
#include "capture/command_reader.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace norvane {
namespace {

// Once a long line has been handled, its buffer is given back instead of being kept for the rest
// of the process.
constexpr size_t kKeptCapacity = 64 * 1024;

}  // namespace

void CommandLineSplitter::push(std::string_view bytes, const LineHandler& onLine) {
  while (!bytes.empty()) {
    size_t feed = bytes.find('\n');
    std::string_view part = bytes.substr(0, feed);
    if (!overlong_) {
      // Checked before appending, so `pending_` never grows past the limit; a line of exactly 1
      // MiB still passes.
      if (pending_.size() + part.size() > kLongestLine) {
        overlong_ = true;
        // The swap frees the memory at once, which `clear` would not do.
        std::string().swap(pending_);
      } else {
        pending_.append(part);
      }
    }
    if (feed == std::string_view::npos) return;
    deliver(onLine);
    bytes.remove_prefix(feed + 1);
  }
}

void CommandLineSplitter::finish(const LineHandler& onLine) {
  // An overlong last line goes to `deliver` too, which drops it and resets the state.
  if (!pending_.empty() || overlong_) deliver(onLine);
}

void CommandLineSplitter::deliver(const LineHandler& onLine) {
  if (!overlong_) onLine(pending_);
  overlong_ = false;
  pending_.clear();
  if (pending_.capacity() > kKeptCapacity) std::string().swap(pending_);
}

std::optional<Json> parseCommandLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  Json command = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (command.is_discarded() || !command.is_object()) return std::nullopt;
  return command;
}

void readCommandLines(int fd, const CommandLineSplitter::LineHandler& onLine) {
  CommandLineSplitter splitter;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.push(std::string_view(chunk.data(), static_cast<size_t>(n)), onLine);
  }
  splitter.finish(onLine);
}

}  // namespace norvane
