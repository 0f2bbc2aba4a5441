/*
 * Pins down how start options are read and checked, without starting a recording. Tables of small
 * cases drive most of it: JSON text goes through Json::parse and readStartOptions() into a fresh
 * StartOptions, which the row's own check then inspects. Frame rates and output paths are passed
 * to their check functions directly, and the returned Status is compared by outcome, error domain
 * and, for paths, code. The path cases consult the real file system, so their result also depends
 * on what exists under /tmp.
 */
#include "capture/start_options.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

// One row of the option table. `json` is both the input and the label shown on failure; `check`
// sees only the options read from it.
struct OptionsCase {
  const char* json;
  std::function<void(const StartOptions&)> check;
};

TEST(StartOptionsTest, WrongTypesCountAsAbsent) {
  const OptionsCase cases[] = {
      {R"({})",
       [](const StartOptions& o) {
         EXPECT_EQ(o.source, "");
         // `fps` itself stays absent for an empty object; the 30 comes from frameRate() falling
         // back to kDefaultFps.
         EXPECT_EQ(o.frameRate(), 30);
         EXPECT_TRUE(o.cursor);
         EXPECT_FALSE(o.systemAudio);
         EXPECT_FALSE(o.microphone);
         EXPECT_FALSE(o.region);
         EXPECT_EQ(o.countdownSeconds, 0);
         EXPECT_FALSE(o.progressSeconds);
       }},
      {R"({"progress": 2})", [](const StartOptions& o) { EXPECT_EQ(o.progressSeconds, 2.0); }},
      {R"({"progress": 0.5})", [](const StartOptions& o) { EXPECT_EQ(o.progressSeconds, 0.5); }},
      {R"({"progress": 0.001})", [](const StartOptions& o) { EXPECT_EQ(o.progressSeconds, 0.1); }},
      {R"({"progress": 0})", [](const StartOptions& o) { EXPECT_FALSE(o.progressSeconds); }},
      {R"({"progress": -1})", [](const StartOptions& o) { EXPECT_FALSE(o.progressSeconds); }},
      {R"({"progress": "2"})", [](const StartOptions& o) { EXPECT_FALSE(o.progressSeconds); }},
      {R"({"progress": true})", [](const StartOptions& o) { EXPECT_FALSE(o.progressSeconds); }},
      {R"({"progress": {"seconds": 2}})",
       [](const StartOptions& o) { EXPECT_FALSE(o.progressSeconds); }},
      {R"({"fps": 60})", [](const StartOptions& o) { EXPECT_EQ(o.frameRate(), 60); }},
      {R"({"fps": 30.0})", [](const StartOptions& o) { EXPECT_EQ(o.fps, 30); }},
      {R"({"fps": 29.5})", [](const StartOptions& o) { EXPECT_FALSE(o.fps); }},
      {R"({"fps": "60"})", [](const StartOptions& o) { EXPECT_EQ(o.frameRate(), 30); }},
      {R"({"fps": true})", [](const StartOptions& o) { EXPECT_EQ(o.frameRate(), 30); }},
      {R"({"fps": 1e300})", [](const StartOptions& o) { EXPECT_FALSE(o.fps); }},
      {R"({"fps": 18446744073709551615})", [](const StartOptions& o) { EXPECT_FALSE(o.fps); }},
      {R"({"cursor": "false"})", [](const StartOptions& o) { EXPECT_TRUE(o.cursor); }},
      {R"({"cursor": false})", [](const StartOptions& o) { EXPECT_FALSE(o.cursor); }},
      {R"({"systemAudio": "true"})", [](const StartOptions& o) { EXPECT_FALSE(o.systemAudio); }},
      {R"({"systemAudio": true})", [](const StartOptions& o) { EXPECT_TRUE(o.systemAudio); }},
      {R"({"microphone": "default"})",
       [](const StartOptions& o) { EXPECT_EQ(o.microphone, "default"); }},
      {R"({"microphone": 3})", [](const StartOptions& o) { EXPECT_FALSE(o.microphone); }},
      {R"({"camera": null})", [](const StartOptions& o) { EXPECT_FALSE(o.camera); }},
      {R"({"source": ["screen:1"]})", [](const StartOptions& o) { EXPECT_EQ(o.source, ""); }},
      {R"({"countdown": 12})", [](const StartOptions& o) { EXPECT_EQ(o.countdownSeconds, 5); }},
      {R"({"countdown": 3.0})", [](const StartOptions& o) { EXPECT_EQ(o.countdownSeconds, 3); }},
      {R"({"countdown": 2.5})", [](const StartOptions& o) { EXPECT_EQ(o.countdownSeconds, 0); }},
      {R"({"countdown": -3})", [](const StartOptions& o) { EXPECT_EQ(o.countdownSeconds, -3); }},
      {R"({"region": {}})",
       [](const StartOptions& o) {
         // An empty object is still a region, with every member absent, unlike a non-object, which
         // gives no region. The ASSERT guards the dereferences below; it returns from this lambda
         // only, so later rows still run.
         ASSERT_TRUE(o.region);
         EXPECT_FALSE(o.region->x);
         EXPECT_FALSE(o.region->width);
       }},
      {R"({"region": {"x": 10, "y": 20.5, "width": 100, "height": 80}})",
       [](const StartOptions& o) {
         ASSERT_TRUE(o.region);
         EXPECT_EQ(o.region->y, 20.5);
         EXPECT_EQ(o.region->height, 80);
       }},
      {R"({"region": {"x": 10, "width": "100"}})",
       [](const StartOptions& o) { EXPECT_FALSE(o.region); }},
      {R"({"region": {"x": 10, "note": "extra"}})",
       [](const StartOptions& o) { EXPECT_FALSE(o.region); }},
      {R"({"region": [1, 2, 3, 4]})", [](const StartOptions& o) { EXPECT_FALSE(o.region); }},
      {R"({"editableCursor": true, "cursorMode": "embedded"})",
       [](const StartOptions& o) { EXPECT_TRUE(o.smoothRequested()); }},
      {R"({"cursorMode": "smooth"})",
       [](const StartOptions& o) { EXPECT_TRUE(o.smoothRequested()); }},
      {R"({"cursorMode": "Smooth"})",
       [](const StartOptions& o) { EXPECT_FALSE(o.smoothRequested()); }},
  };
  // Limits traced through the rows: progress 0.001 is raised to 0.1 and countdown 12 is cut to 5,
  // but countdown -3 stays -3 because only the upper end is capped. For fps, 1e300 is whole yet
  // beyond 2^63, and 18446744073709551615 exceeds the signed 64-bit maximum, so both count as
  // absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Comparing an optional with a plain value is false when it is absent, so such checks prove
    // presence as well as the value.
    c.check(readStartOptions(Json::parse(c.json)));
  }
}

TEST(StartOptionsTest, FrameRatesOutsideOneTo32BitsAreRefused) {
  // 2147483648 is one above the 32-bit maximum. The int64_t casts give the braced list a single
  // element type, which the loop needs.
  for (int64_t fps : {int64_t{0}, int64_t{-5}, int64_t{2147483648}}) {
    Status s = checkFrameRate(fps);
    ASSERT_FALSE(s.ok()) << fps;
    EXPECT_EQ(s.error().domain, "Capture");
  }
  EXPECT_TRUE(checkFrameRate(1).ok());
  EXPECT_TRUE(checkFrameRate(2147483647).ok());
}

// checkOutputPaths() creates nothing but looks up each path to be created with lstat. The usable
// rows therefore need /tmp/take.mp4 and /tmp/take-camera.mp4 to be free; a taken name is refused
// with EEXIST in another error domain.
TEST(StartOptionsTest, OutputPathsAreTakenAsGivenOrRefused) {
  struct PathCase {
    std::string video;
    // Decides whether `cameraPath` is looked up and compared with the other names; the NUL check
    // applies to it either way.
    std::optional<std::string> camera;
    std::string cameraPath;
    bool usable;
  };
  // The explicit length keeps the NUL: built from the literal alone, the string would end at it
  // and be empty.
  const std::string nul("\0", 1);
  const PathCase cases[] = {
      {"/tmp/take.mp4", std::nullopt, "", true},
      {"/tmp/take.mp4", "cam0", "/tmp/take-camera.mp4", true},
      {"/tmp/nul" + nul, std::nullopt, "", false},
      {"/tmp/take.mp4", "cam0", "/tmp/cam" + nul + ".mp4", false},
      // A camera file named like another file of the recording would be replaced by it.
      {"/tmp/take.mp4", "cam0", "/tmp/take.mp4.json", false},
      {"/tmp/take.mp4", "cam0", "/tmp/take.mp4.system.m4a", false},
      {"/tmp/take.mp4", "cam0", "/tmp/take.mp4.microphone.m4a", false},
      {"/tmp/take.mp4", "cam0", "/tmp/take.mp4", false},
      // Without a camera its path names no file.
      {"/tmp/take.mp4", std::nullopt, "/tmp/take.mp4.json", true},
  };
  for (const PathCase& c : cases) {
    // System audio and microphone stay off, yet camera paths with their suffixes are refused: the
    // comparison covers those names whether or not the tracks are requested.
    StartOptions options;
    options.video = c.video;
    options.camera = c.camera;
    options.cameraPath = c.cameraPath;
    Status s = checkOutputPaths(options);
    EXPECT_EQ(s.ok(), c.usable) << c.video << " / " << c.cameraPath;
    if (!s.ok()) {
      EXPECT_EQ(s.error().domain, "Capture");
      // A NUL and a name clash share this code; together with the domain it tells them from a path
      // that already exists.
      EXPECT_EQ(s.error().code, 19);
    }
  }
}

}  // namespace
}  // namespace norvane
