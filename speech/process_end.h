#pragma once

#include <string_view>

namespace norvane::speech {

// The one way the tool ends: the JSON result on standard output with status 0, or a message on
// standard error with status 1. Only the first call decides; any later call, from any thread, is
// ignored, so at most one outcome is ever reported.
//
// A success may carry a note: one line on standard error (no line feed at its end, like every
// stream of the tool) saying why the captions are less than they could be. The studio reads
// standard error only when the status is 1, as the message to show; with status 0 it reads the
// captions. So a note is written only beside a success, and a failure's standard error is the
// one message alone.
class ProcessEnd {
 public:
  virtual ~ProcessEnd() = default;
  virtual void succeed(std::string_view json, std::string_view note) = 0;
  virtual void fail(std::string_view message) = 0;
};

// Writes the bytes as they are (no line feed added) and exits the process at once, without running
// destructors or exit handlers: threads still decoding must not see the program torn down under
// them. A thread that loses the race parks until the winner's exit takes it away.
class ExitingProcessEnd final : public ProcessEnd {
 public:
  [[noreturn]] void succeed(std::string_view json, std::string_view note) override;
  [[noreturn]] void fail(std::string_view message) override;
};

}  // namespace norvane::speech
