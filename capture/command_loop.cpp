#include "capture/command_loop.h"

#include <cstdlib>
#include <vector>

namespace norvane {
namespace {

// A `stop` line read before the end of input is answered before the process ends: otherwise a
// `stop` followed at once by the end of input (a pipe) could exit with status 0 before the stop
// had reported, or not reported, its result.
Task<void> endOfInputJob(Capture& recorder, std::vector<OneShotEvent> stopsBefore) {
  for (auto& stopped : stopsBefore) co_await stopped;
  co_await recorder.endOfInput();
  exitProcess(0);
}

Task<void> stopJob(Capture& recorder, OneShotEvent done) {
  co_await recorder.stop();
  done.set();
}

}  // namespace

Task<void> commandJob(Capture& recorder, Json command) {
  auto it = command.find("command");
  if (it == command.end() || !it->is_string()) co_return;
  const std::string& name = it->get_ref<const std::string&>();
  if (name == "stop") {
    co_await recorder.stop();
  } else if (name == "start") {
    Status status = co_await recorder.start(std::move(command));
    if (!status) fail(status.error());
  }
}

void runCommandLoop(Capture& recorder, std::FILE* input) {
  char* buffer = nullptr;
  size_t capacity = 0;
  std::vector<OneShotEvent> stops;  // one per `stop` line; finished stops are cheap to keep
  for (;;) {
    ssize_t length = ::getline(&buffer, &capacity, input);
    if (length < 0) break;
    std::string line(buffer, static_cast<size_t>(length));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Json command = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (command.is_discarded() || !command.is_object()) continue;
    auto name = command.find("command");
    if (name != command.end() && name->is_string() && name->get_ref<const std::string&>() == "stop") {
      OneShotEvent done;
      stops.push_back(done);
      spawn(stopJob(recorder, done));
      continue;
    }
    spawn(commandJob(recorder, std::move(command)));
  }
  std::free(buffer);
  spawn(endOfInputJob(recorder, std::move(stops)));
}

}  // namespace norvane
