// Pointer telemetry on a fake pointer: clicks and cursor shapes, with the real timers.

#include "capture/telemetry/pointer_telemetry.h"

#include <png.h>

#include <cstring>

#include "tests/support/base64_decode.h"
#include "tests/support/capture_test_fixture.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using test::base64Decode;

CursorPicture arrow(uint32_t colour = 0xff000000, int hotX = 1, int hotY = 2) {
  CursorPicture c;
  c.width = 16;
  c.height = 24;
  c.hotX = hotX;
  c.hotY = hotY;
  c.serial = colour;
  c.argb.assign(16 * 24, colour);
  return c;
}

// The display of a recording: 1280x720 at the top-left corner.
constexpr Rect kDisplay{0, 0, 1280, 720};

class PointerTelemetryTest : public EventLogTest {
 protected:
  void TearDown() override {
    telemetry_.reset();
    EventLogTest::TearDown();
  }
  // Starts both samplers over `bounds`, as a start does before its countdown.
  void start(const Rect& bounds = kDisplay, bool clicks = true, bool shapes = true) {
    queue_.sync([&] { telemetry_->start(bounds, clicks, shapes); });
  }
  // The recording takes media from 10 s on.
  void reportFromTenSeconds() {
    now_ = 10 * kSecond;
    queue_.sync([&] { telemetry_->reportFrom(MediaTime::fromNanoseconds(10 * kSecond)); });
  }
  // Starts both samplers over `bounds` and fixes the origin at 10 s.
  void record(const Rect& bounds = kDisplay) {
    start(bounds);
    reportFromTenSeconds();
  }
  void stop() {
    queue_.sync([&] { telemetry_->stop(); });
  }
  // Lets the 8 ms and 16 ms samplers run a good number of times.
  static void settle() { std::this_thread::sleep_for(150ms); }
  void press(MouseButtons buttons, Point at) {
    pointer_.setLocation(at);
    pointer_.setButtons(buttons);
    settle();
    pointer_.setButtons({});
    settle();
  }

  // Declared before the telemetry, which ticks on them.
  SerialQueue queue_{"test.capture"};
  SerialQueue mainThread_{"test.main"};
  FakePointerService pointer_;
  std::atomic<int64_t> now_{0};
  std::unique_ptr<PointerTelemetry> telemetry_ = std::make_unique<PointerTelemetry>(
      &pointer_, queue_, mainThread_, [this] { return MediaTime::fromNanoseconds(now_.load()); });
};

TEST_F(PointerTelemetryTest, APressInsideIsReportedOnceWithItsButtonAndPosition) {
  record();
  now_ = 12 * kSecond + 500'000'000;
  pointer_.setLocation(Point{640, 180});
  pointer_.setButtons({.left = true});
  auto clicks = waitForEvents("cursor-click", 1);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0],
            Json::parse(R"({"event":"cursor-click","t":2.5,"x":0.5,"y":0.25,"button":0})"));
  settle();  // held: no more events
  EXPECT_EQ(eventsNamed("cursor-click").size(), 1u);
  pointer_.setButtons({});
  settle();
  press({.right = true}, Point{320, 360});
  clicks = eventsNamed("cursor-click");
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[1]["button"], 1);
  EXPECT_EQ(clicks[1]["x"], 0.25);
  EXPECT_EQ(clicks[1]["y"], 0.5);
}

TEST_F(PointerTelemetryTest, EveryTapIsOneClickThoughNoneIsSeenHeld) {
  pointer_.setLocation(Point{640, 180});
  start();
  pointer_.tap(false);  // before the origin: not the recording's
  settle();
  reportFromTenSeconds();
  settle();
  EXPECT_TRUE(eventsNamed("cursor-click").empty());

  now_ = 11 * kSecond;
  pointer_.tap(false);
  auto clicks = waitForEvents("cursor-click", 1);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0],
            Json::parse(R"({"event":"cursor-click","t":1.0,"x":0.5,"y":0.25,"button":0})"));
  // Two right taps and a left one between two ticks: three reports on the same tick.
  now_ = 12 * kSecond;
  pointer_.tap(true, 2);
  pointer_.tap(false);
  clicks = waitForEvents("cursor-click", 4);
  ASSERT_EQ(clicks.size(), 4u);
  int left = 0;
  int right = 0;
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(clicks[i]["t"], 2.0);
    (clicks[i]["button"] == 0 ? left : right)++;
  }
  EXPECT_EQ(left, 1);
  EXPECT_EQ(right, 2);
  settle();
  EXPECT_EQ(eventsNamed("cursor-click").size(), 4u);

  // A press counted a tick before the held state catches up is still one press.
  pointer_.tap(false);
  settle();
  pointer_.setHeld(true, false);  // the held state, late
  settle();
  pointer_.setHeld(false, false);
  settle();
  EXPECT_EQ(eventsNamed("cursor-click").size(), 5u);
}

TEST_F(PointerTelemetryTest, OnlyPressesInsideTheRecordedAreaCount) {
  // A region: bounds 100,50 320x200 in global coordinates.
  record(Rect{100, 50, 320, 200});
  struct Case {
    Point at;
    bool reported;
  };
  const Case cases[] = {
      {{100, 50}, true},    // left and top edges are inside
      {{419, 249}, true},   // the last pixel
      {{420, 100}, false},  // right edge
      {{200, 250}, false},  // bottom edge
      {{99, 100}, false},   // outside
      {{-5, -5}, false},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    press({.left = true}, c.at);
    if (c.reported) ++expected;
    EXPECT_EQ(eventsNamed("cursor-click").size(), expected) << c.at.x << "," << c.at.y;
  }
  auto first = eventsNamed("cursor-click").at(0);
  EXPECT_EQ(first["x"], 0.0);
  EXPECT_EQ(first["y"], 0.0);
}

TEST_F(PointerTelemetryTest, NothingBeforeTheOriginNorAfterTheStop) {
  // Held since before tracking began: not a press.
  pointer_.setLocation(Point{10, 10});
  pointer_.setButtons({.left = true});
  pointer_.setCursor(arrow());
  start();
  settle();  // sampling, but no origin yet
  EXPECT_TRUE(eventsNamed("cursor-click").empty());
  EXPECT_TRUE(eventsNamed("cursor-shape").empty());
  pointer_.setButtons({});
  settle();
  // Pressed before the origin and still held when it is set: reported at the first tick after.
  pointer_.setButtons({.right = true});
  settle();
  EXPECT_TRUE(eventsNamed("cursor-click").empty());
  reportFromTenSeconds();
  EXPECT_EQ(waitForEvents("cursor-click", 1).size(), 1u);
  pointer_.setButtons({});

  now_ = 11 * kSecond;
  stop();
  // The samplers no longer tick: nothing reads the pointer any more.
  settle();
  const int buttonReads = pointer_.buttonReads();
  const int cursorReads = pointer_.cursorReads();
  const size_t shapes = eventsNamed("cursor-shape").size();
  press({.left = true}, Point{10, 10});
  pointer_.setCursor(arrow(0xff00ff00));
  settle();
  EXPECT_EQ(eventsNamed("cursor-click").size(), 1u);
  EXPECT_EQ(eventsNamed("cursor-shape").size(), shapes);
  EXPECT_EQ(pointer_.buttonReads(), buttonReads);
  EXPECT_EQ(pointer_.cursorReads(), cursorReads);
}

TEST_F(PointerTelemetryTest, TheCursorShownAtTheOriginIsReportedAtOnceThenOnlyChanges) {
  pointer_.setCursor(arrow());
  pointer_.setLocation(Point{1280 + 64, 360});  // outside the display: x beyond 1
  start();
  settle();
  EXPECT_TRUE(eventsNamed("cursor-shape").empty());
  reportFromTenSeconds();
  auto shapes = waitForEvents("cursor-shape", 1);
  ASSERT_EQ(shapes.size(), 1u);
  const Json& s = shapes[0];
  EXPECT_EQ(s["hotX"], 1.0);
  EXPECT_EQ(s["hotY"], 2.0);
  EXPECT_EQ(s["width"], 16.0);
  EXPECT_EQ(s["height"], 24.0);
  EXPECT_DOUBLE_EQ(s["x"].get<double>(), 1.05);
  EXPECT_EQ(s["t"], 0.0);
  // The picture is a PNG of the cursor.
  std::vector<uint8_t> png = base64Decode(s["image"]);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  EXPECT_EQ(image.width, 16u);
  EXPECT_EQ(image.height, 24u);
  png_image_free(&image);

  settle();  // unchanged: nothing more
  EXPECT_EQ(eventsNamed("cursor-shape").size(), 1u);
  pointer_.setCursor(arrow(0xffff0000));  // new pixels
  EXPECT_EQ(waitForEvents("cursor-shape", 2).size(), 2u);
  pointer_.setCursor(arrow(0xffff0000, 5, 5));  // the same pixels, another hot spot
  EXPECT_EQ(waitForEvents("cursor-shape", 3).size(), 3u);
  settle();
  EXPECT_EQ(eventsNamed("cursor-shape").size(), 3u);
}

TEST_F(PointerTelemetryTest, ACursorWhosePngIsTooLargeIsNeverReported) {
  CursorPicture noise;
  noise.width = noise.height = 256;
  uint32_t state = 12345;
  for (int i = 0; i < 256 * 256; ++i) {
    state = state * 1664525u + 1013904223u;
    noise.argb.push_back(state | 0xff000000);
  }
  pointer_.setCursor(noise);
  pointer_.setLocation(Point{10, 10});
  record();
  settle();
  EXPECT_TRUE(eventsNamed("cursor-shape").empty());
  // The sampler goes on: a cursor that fits is reported.
  pointer_.setCursor(arrow());
  EXPECT_EQ(waitForEvents("cursor-shape", 1).size(), 1u);
}

TEST_F(PointerTelemetryTest, OnlyTheSamplersAskedForRun) {
  struct Case {
    bool clicks, shapes;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(std::to_string(c.clicks) + " " + std::to_string(c.shapes));
    stop();
    const int buttonReads = pointer_.buttonReads();
    const int cursorReads = pointer_.cursorReads();
    pointer_.setCursor(arrow(c.shapes ? 0xff0000ff : 0xff00ff00));
    start(kDisplay, c.clicks, c.shapes);
    reportFromTenSeconds();
    pointer_.setButtons({.left = true});
    pointer_.setButtons({});
    pointer_.setCursor(arrow(0xffffffff));
    settle();
    // Starting reads the buttons once, a running click sampler again on its ticks.
    EXPECT_EQ(pointer_.buttonReads() > buttonReads + 1, c.clicks);
    EXPECT_EQ(pointer_.cursorReads() > cursorReads, c.shapes);
  }
}

}  // namespace
}  // namespace norvane
