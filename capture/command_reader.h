#pragma once

// The reading side of the control protocol: standard input split into command lines of bounded
// length, and each line read as a command object. Commands are small; a line many times longer
// than any real command is hostile or broken input, and holding it whole (then parsing it) would
// let one line cost gigabytes.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capture/protocol.h"

namespace norvane {

// Splits a byte stream into lines. A line longer than kLongestLine bytes is dropped as it
// streams past, without being held whole; the lines after it are read as usual.
class CommandLineSplitter {
 public:
  static constexpr size_t kLongestLine = size_t{1} << 20;  // 1 MiB, line feed excluded

  using LineHandler = std::function<void(std::string_view line)>;

  // Takes the next bytes of the stream and calls `onLine` for each line they complete (without
  // its line feed).
  void push(std::string_view bytes, const LineHandler& onLine);
  // The end of the stream: a last line without a line feed still counts.
  void finish(const LineHandler& onLine);

 private:
  void deliver(const LineHandler& onLine);

  std::string pending_;    // the line read so far
  bool overlong_ = false;  // the current line passed the limit and is being skipped
};

// The command object on `line`, or nothing when the line is not one: not JSON, not an object, or
// holding a NUL byte (which would otherwise end the text early and run its first part). A
// carriage return before the line's end is allowed.
std::optional<Json> parseCommandLine(std::string_view line);

// Reads `fd` to its end, calling `onLine` for every line of at most kLongestLine bytes. Blocks;
// read errors other than an interruption count as the end.
void readCommandLines(int fd, const CommandLineSplitter::LineHandler& onLine);

}  // namespace norvane
