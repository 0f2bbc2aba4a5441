/*
 * Runs the start decisions against a small hand-built set of displays and windows, so no real
 * screen is needed. Source strings are first resolved into a filter and a frame; the plan tests
 * then pass that result, with options parsed from JSON text, to planStream and compare the stream
 * settings that come out. Cases with many variants sit in tables, and their checks print the input
 * so that a failing row can be told apart.
 */
#include "capture/recording_plan.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

// The second display begins at x 1512, exactly where the first ends. Tests use it because its
// origin is not zero: a mix-up between global and source-relative coordinates then changes the
// numbers.
ShareableContent content() {
  ShareableContent c;
  c.displays = {Display{69, Rect{0, 0, 1512, 982}, 1512, 982},
                Display{70, Rect{1512, 0, 1920, 1080}, 1920, 1080}};
  Window w;
  w.windowID = 4242;
  w.frame = Rect{100, 50, 640, 480};
  c.windows = {w};
  c.applications = {RunningApplication{"com.kestrava.studio", "Kestrava"},
                    RunningApplication{"XTerm", "XTerm"}};
  return c;
}

TEST(ResolveSourceTest, NamesADisplayOrWindowOrFailsWithCode7) {
  auto display = resolveSource("screen:70", content(), "com.kestrava.studio");
  ASSERT_TRUE(display.ok());
  EXPECT_TRUE(display->displaySource);
  EXPECT_EQ(display->frame, (Rect{1512, 0, 1920, 1080}));
  EXPECT_EQ(display->filter.excludedBundleIDs, std::vector<std::string>{"com.kestrava.studio"});

  auto window = resolveSource("window:4242", content(), "com.kestrava.studio");
  ASSERT_TRUE(window.ok());
  EXPECT_TRUE(window->windowSource);
  EXPECT_EQ(window->filter.kind, ContentFilter::Kind::kWindow);

  // The list mixes ids that are malformed, such as "screen:abc", with ids that are well formed but
  // absent, such as "screen:71". 4294967365 is 2^32 + 69, so a parser that cut it to 32 bits would
  // wrongly find display 69.
  for (const char* bad : {"screen:", "screen:abc", "screen:71", "screen:-70", "screen:4294967365",
                          "screen: 70", "window:1", "display:70", "", "picker2"}) {
    auto r = resolveSource(bad, content(), "com.kestrava.studio");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, 7) << bad;
    EXPECT_EQ(r.error().localizedDescription(),
              "The selected screen or window is no longer available. Refresh sources and choose "
              "again.");
  }
}

TEST(PictureSizeTest, NeverEnlargesCapsAt3840AndKeepsSidesEven) {
  // Scaling keeps the shape: 5120 wide is brought to 3840, a factor of 0.75, which takes 2880 to
  // 2160. An odd side goes down, 201 to 200, and an empty area still yields 2 × 2.
  struct Case {
    double w, h;
    int64_t ew, eh;
  } cases[] = {
      {3024, 1964, 3024, 1964},  // 1512 × 982 points at scale 2
      {5120, 2880, 3840, 2160},  // 2560 × 1440 points at scale 2
      {201, 100, 200, 100},     {1, 1, 2, 2},          {0, 0, 2, 2},
      {1920, 1080, 1920, 1080}, {7680, 100, 3840, 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pictureSize(c.w, c.h), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h;
  }
}

// Goes through readStartOptions, so a misspelled key or a value of the wrong type in a test's JSON
// silently becomes the default instead of failing.
StartOptions optionsFrom(const char* json) {
  return readStartOptions(Json::parse(json));
}

TEST(PlanStreamTest, RegionsMustBeAtLeast64AndInsideTheSource) {
  auto display = *resolveSource("screen:70", content(), "x");
  // The display is 1920 × 1080. Starting at 1856, 1016 a 64-point square ends exactly on the far
  // edges and is accepted, while x 1857 ends at 1921 and is refused. Missing members default to
  // the whole source, so `y` 1 with height 1080 ends one point too low and an empty region is
  // valid.
  struct Case {
    const char* region;
    bool valid;
  } cases[] = {
      {R"({"region": {"width": 64, "height": 64}})", true},
      {R"({"region": {"x": 1856, "y": 1016, "width": 64, "height": 64}})", true},
      {R"({"region": {"width": 63, "height": 64}})", false},
      {R"({"region": {"x": -1, "width": 64, "height": 64}})", false},
      {R"({"region": {"x": 1857, "width": 64, "height": 64}})", false},
      {R"({"region": {"y": 1, "height": 1080}})", false},
      {R"({"region": {}})", true},
  };
  for (const auto& c : cases) {
    auto plan = planStream(optionsFrom(c.region), display);
    EXPECT_EQ(plan.ok(), c.valid) << c.region;
    if (!plan.ok()) {
      EXPECT_EQ(plan.error().code, 8);
    }
  }
}

TEST(PlanStreamTest, RegionMovesWithTheSourceFrameAndSetsThePictureSize) {
  auto display = *resolveSource("screen:70", content(), "x");
  auto plan = planStream(
      optionsFrom(R"({"region": {"x": 10, "y": 20, "width": 101, "height": 100}, "fps": 25})"),
      display);
  ASSERT_TRUE(plan.ok());
  // The bounds are global, 1512 + 10 = 1522, while sourceRect stays relative to the display. Both
  // keep the width of 101; only the encoded picture is evened down to 100.
  EXPECT_EQ(plan->captureBounds, (Rect{1522, 20, 101, 100}));
  EXPECT_EQ(plan->config.sourceRect, (Rect{10, 20, 101, 100}));
  EXPECT_EQ(plan->config.width, 100);
  EXPECT_EQ(plan->config.height, 100);
  EXPECT_EQ(plan->config.minimumFrameInterval, MediaTime::make(1, 25));
  EXPECT_EQ(plan->config.queueDepth, 6);

  auto whole = planStream(optionsFrom("{}"), display);
  EXPECT_EQ(whole->captureBounds, (Rect{1512, 0, 1920, 1080}));
  EXPECT_FALSE(whole->config.sourceRect);
}

TEST(PlanStreamTest, CursorAndClickRules) {
  auto display = *resolveSource("screen:70", content(), "x");
  auto window = *resolveSource("window:4242", content(), "x");
  // Smooth mode takes effect only on the display: there the cursor is left out of the picture,
  // while the window falls back to a drawn cursor without shape telemetry. Either `editableCursor`
  // or the mode "smooth" asks for it, so the mode "other" does not cancel the flag. Click
  // telemetry stays on even with the cursor off.
  struct Case {
    const ResolvedSource* source;
    const char* options;
    bool showsCursor, showsClicks, clickTelemetry, shapeTelemetry, smooth;
  } cases[] = {
      {&display, R"({"cursorMode": "smooth"})", false, false, true, true, true},
      {&display, R"({"editableCursor": true, "cursorMode": "other"})", false, false, true, true,
       true},
      {&display, R"({})", true, false, true, true, false},
      {&display, R"({"cursor": false, "clicks": true})", false, false, true, true, false},
      {&window, R"({"cursorMode": "smooth"})", true, false, true, false, false},
      {&window, R"({"cursor": false, "clicks": true})", false, false, true, false, false},
  };
  for (const auto& c : cases) {
    auto plan = planStream(optionsFrom(c.options), *c.source);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan->config.showsCursor, c.showsCursor) << c.options;
    EXPECT_EQ(plan->drawsClicks, c.showsClicks) << c.options;
    EXPECT_EQ(plan->clickTelemetry, c.clickTelemetry) << c.options;
    EXPECT_EQ(plan->shapeTelemetry, c.shapeTelemetry) << c.options;
    EXPECT_EQ(plan->smooth, c.smooth) << c.options;
  }
}

TEST(PlanStreamTest, AudioAndMicrophoneSettings) {
  auto display = *resolveSource("screen:70", content(), "x");
  auto plan = planStream(optionsFrom(R"({"systemAudio": true, "microphone": "default"})"), display);
  EXPECT_TRUE(plan->config.capturesAudio);
  EXPECT_TRUE(plan->config.captureMicrophone);
  // The name "default" is turned into an absent device id, whereas another name is passed through
  // unchanged. The microphone and system audio are independent of each other.
  EXPECT_FALSE(plan->config.microphoneCaptureDeviceID);
  EXPECT_EQ(plan->config.sampleRate, 48000);
  EXPECT_EQ(plan->config.channelCount, 2);
  auto named = planStream(optionsFrom(R"({"microphone": "virtual_mic"})"), display);
  EXPECT_EQ(named->config.microphoneCaptureDeviceID, "virtual_mic");
  EXPECT_FALSE(named->config.capturesAudio);
}

}  // namespace
}  // namespace norvane
