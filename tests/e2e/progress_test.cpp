// `progress` events: asked for by the start ("progress": seconds), one every that many seconds
// from the first picture until the stop, with the files' counts and sizes and the disk's room;
// without the option (or with one of the wrong type) the events are exactly those of before.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/virtual_desktop.h"

namespace norvane {
namespace {

using Json = nlohmann::json;
using test::ChildProcess;
using test::kCapture;
using namespace std::chrono_literals;

class ProgressEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = test::VirtualDesktop::start();
    ASSERT_TRUE(desktop.ok()) << desktop.error().fullDescription();
    desktop_ = std::move(*desktop);
    auto scene = desktop_->startProgram(
        {test::VirtualDesktop::demoSceneProgram(), "--size", "320x180"}, true);
    ASSERT_TRUE(scene.ok()) << scene.error().fullDescription();
    ASSERT_TRUE((*scene)->readLine(10s).ok()) << "the demo scene did not start";
    source_ = test::firstScreenSource(kCapture, env());
    ASSERT_NE(source_, "");
  }

  std::map<std::string, std::string> env() const {
    return test::soundlessEnvironment(desktop_->displayName());
  }

  // Records for `seconds` in `cap` with the start's `options`; the events of that recording.
  std::vector<Json> record(ChildProcess& cap, Json options, std::chrono::milliseconds seconds) {
    options["command"] = "start";
    options["source"] = source_;
    options["fps"] = 15;
    const size_t before = cap.linesRead().size();
    cap.write(options.dump() + "\n");
    EXPECT_TRUE(cap.waitForLine("\"started\"", 30s));
    std::this_thread::sleep_for(seconds);
    cap.write("{\"command\":\"stop\"}\n");
    EXPECT_TRUE(cap.waitForLine("\"finished\"", 30s));
    std::vector<Json> events;
    for (size_t i = before; i < cap.linesRead().size(); ++i) {
      events.push_back(Json::parse(cap.linesRead()[i]));
    }
    return events;
  }

  static std::vector<Json> ofKind(const std::vector<Json>& events, const std::string& kind) {
    std::vector<Json> out;
    for (const Json& e : events) {
      if (e["event"] == kind) out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<test::VirtualDesktop> desktop_;
  std::string source_;
  test::TestFolder folder_{"progress_test"};
};

TEST_F(ProgressEventTest, ComeAtTheirIntervalWithTheFilesAndTheDisk) {
  ChildProcess cap({kCapture}, env());
  const std::vector<Json> events =
      record(cap, {{"video", folder_.path("take.mp4")}, {"progress", 0.25}}, 1600ms);
  const std::vector<Json> progress = ofKind(events, "progress");
  // Every 0.25 s for 1.6 s; a loaded machine may lose a tick or two at the ends.
  EXPECT_GE(progress.size(), 4u);
  EXPECT_LE(progress.size(), 7u);
  // All of them between `started` and `finished`.
  size_t started = 0, finished = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i]["event"] == "started") started = i;
    if (events[i]["event"] == "finished") finished = i;
  }
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i]["event"] == "progress") {
      EXPECT_GT(i, started);
      EXPECT_LT(i, finished);
    }
  }
  const Json& done = events[finished];
  double lastDuration = 0;
  int64_t lastFrames = 0;
  for (size_t k = 0; k < progress.size(); ++k) {
    const Json& p = progress[k];
    SCOPED_TRACE(p.dump());
    // On the grid of the interval from the first picture (not drifting), give or take the
    // machine's delays.
    EXPECT_NEAR(p["duration"].get<double>(), 0.25 * static_cast<double>(k + 1), 0.2);
    EXPECT_GT(p["duration"].get<double>(), lastDuration);
    EXPECT_GE(p["frames"].get<int64_t>(), lastFrames);
    lastDuration = p["duration"];
    lastFrames = p["frames"];
    EXPECT_EQ(p["cameraFrames"], 0);
    EXPECT_EQ(p["bytes"]["camera"], 0);
    EXPECT_EQ(p["bytes"]["systemAudio"], 0);
    EXPECT_GT(p["freeBytes"].get<int64_t>(), 0);
  }
  ASSERT_FALSE(progress.empty());
  // The scene moves: pictures were written, and the fragments of the file reach the disk.
  EXPECT_GT(lastFrames, 0);
  EXPECT_LE(lastFrames, done["frames"].get<int64_t>());
  EXPECT_GT(progress.back()["bytes"]["video"].get<int64_t>(), 0);
  EXPECT_EQ(cap.finish(30s).exitStatus, 0);
}

TEST_F(ProgressEventTest, OffWithoutTheOptionOrWithOneOfTheWrongType) {
  ChildProcess cap({kCapture}, env());
  for (const Json& progress : {Json(), Json("0.2"), Json(true), Json(0)}) {
    Json options = {
        {"video", folder_.path("take" + std::to_string(cap.linesRead().size()) + ".mp4")}};
    if (!progress.is_null()) options["progress"] = progress;
    const std::vector<Json> events = record(cap, options, 700ms);
    EXPECT_EQ(ofKind(events, "progress").size(), 0u) << options.dump();
    EXPECT_EQ(ofKind(events, "finished").size(), 1u) << options.dump();
  }
  EXPECT_EQ(cap.finish(30s).exitStatus, 0);
}

}  // namespace
}  // namespace norvane
