#include "capture/command_loop.h"

#include <cstdlib>

namespace norvane {
namespace {

Task<void> endOfInputJob(Capture& recorder) {
  co_await recorder.endOfInput();
  exitProcess(0);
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
  for (;;) {
    ssize_t length = ::getline(&buffer, &capacity, input);
    if (length < 0) break;
    std::string line(buffer, static_cast<size_t>(length));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Json command = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (command.is_discarded() || !command.is_object()) continue;
    spawn(commandJob(recorder, std::move(command)));
  }
  std::free(buffer);
  spawn(endOfInputJob(recorder));
}

}  // namespace norvane
