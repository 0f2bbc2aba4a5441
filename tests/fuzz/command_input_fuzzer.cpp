// libFuzzer target: bytes as they would arrive on norvane-capture's standard input, through the
// line splitter, the command parser, the start-option reader and the start's pure decisions
// (source, output paths, frame rate, stream plan) against a fixed desktop. Nothing here may crash,
// leak or hit undefined behaviour, and an accepted plan must be a picture the encoder can take.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "capture/command_reader.h"
#include "capture/recording_plan.h"
#include "capture/start_options.h"

namespace {

using namespace norvane;

ShareableContent desktop() {
  ShareableContent content;
  content.displays.push_back(Display{354, Rect{0, 0, 1920, 1080}, 1920, 1080});
  content.displays.push_back(Display{355, Rect{1920, 0, 1280, 720}, 1280, 720});
  Window window;
  window.windowID = 77;
  window.frame = Rect{100, 100, 800, 600};
  window.title = "Editor";
  window.owningApplication = RunningApplication{"org.example.editor", "Editor"};
  content.windows.push_back(window);
  return content;
}

void startDecisions(const Json& command) {
  static const ShareableContent content = desktop();
  StartOptions options = readStartOptions(command);
  (void)checkFrameRate(options.frameRate());
  (void)checkOutputPaths(options);
  Result<ResolvedSource> source = resolveSource(options.source, content, kStudioBundleIdentifier);
  if (!source) return;
  Result<StreamPlan> plan = planStream(options, *source);
  if (!plan) return;
  const int64_t width = plan->config.width, height = plan->config.height;
  if (width < kSmallestPictureSide || height < kSmallestPictureSide ||
      width > kLargestPictureSide || height > kLargestPictureSide || width % 2 || height % 2) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CommandLineSplitter splitter;
  auto onLine = [](std::string_view line) {
    std::optional<Json> command = parseCommandLine(line);
    if (!command) return;
    auto name = command->find("command");
    if (name != command->end() && *name == "start") startDecisions(*command);
  };
  // Fed in two pieces, as reads from a pipe cut the stream anywhere.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  splitter.push(bytes.substr(0, cut), onLine);
  splitter.push(bytes.substr(cut), onLine);
  splitter.finish(onLine);
  return 0;
}
