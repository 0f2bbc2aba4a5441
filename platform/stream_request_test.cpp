/*
 * Runs streamRequestProblem() over a table of requests and compares the exact text it returns.
 * Each row starts from the same valid request, a 1920 × 1080 display, and changes one thing, so a
 * failure points at one rule.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/screen_capture.h"

namespace norvane {
namespace {

// Exists to be a non-null delegate; the function under test calls neither method.
class NoDelegate : public StreamDelegate {
 public:
  void streamDidOutputSampleBuffer(ScreenStream&, const SampleBuffer&, StreamOutputType) override {}
  void streamDidStopWithError(ScreenStream&, const Error&) override {}
};

struct Case {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*change)(ContentFilter&, StreamConfiguration&);
  // nullopt means the request must be accepted.
  std::optional<std::string> problem;
};

TEST(StreamRequest, EveryBackendRefusesTheSameRequests) {
  const Case cases[] = {
      {"a whole display", [](ContentFilter&, StreamConfiguration&) {}, std::nullopt},
      {"the largest side", [](ContentFilter&, StreamConfiguration& c) { c.width = 16384; },
       std::nullopt},
      {"another pixel format", [](ContentFilter&, StreamConfiguration& c) { c.pixelFormat = 1; },
       "Only 32-bit BGRA pictures can be captured."},
      {"a side too large", [](ContentFilter&, StreamConfiguration& c) { c.height = 16385; },
       "The picture size 1920 × 16385 cannot be captured."},
      {"a negative width", [](ContentFilter&, StreamConfiguration& c) { c.width = -2; },
       "The picture size -2 × 1080 cannot be captured."},
      {"an empty source rectangle",
       [](ContentFilter&, StreamConfiguration& c) {
         // One zero side is enough to make the rectangle empty, even with a height of 40.
         c.sourceRect = Rect{10, 10, 0, 40};
       },
       "The source rectangle is empty."},
      {"a window without an identifier",
       [](ContentFilter& f, StreamConfiguration&) { f.kind = ContentFilter::Kind::kWindow; },
       "No window to capture."},
      {"a display without area",
       [](ContentFilter& f, StreamConfiguration&) { f.display.frame.height = 0; },
       "The display to capture has no area."},
  };
  NoDelegate delegate;
  for (const Case& c : cases) {
    // Built anew for each row, so a change cannot leak into the next one.
    ContentFilter filter;
    filter.display.displayID = 1;
    filter.display.frame = Rect{0, 0, 1920, 1080};
    StreamConfiguration config;
    config.width = 1920;
    config.height = 1080;
    c.change(filter, config);
    EXPECT_EQ(streamRequestProblem(filter, config, &delegate), c.problem) << c.name;
  }
  // The delegate is tested first, so the rest of the request can stay at its defaults.
  EXPECT_EQ(streamRequestProblem(ContentFilter{}, StreamConfiguration{}, nullptr),
            "A stream needs a delegate.");
}

}  // namespace
}  // namespace norvane
