// The support log (NORVANE_LOG): off by default, so that standard error stays empty; on, it says
// which backends were chosen, how the devices and the writer were set up and every error with
// its context.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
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

// Each test in this fixture makes real recordings or starts, so it needs a display and a folder to
// write to. The tests that need neither use plain `TEST` under another suite name.
class LogTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use `desktop_`
  // without checking it for null.
  void SetUp() override {
    auto desktop = test::VirtualDesktop::start();
    ASSERT_TRUE(desktop.ok()) << desktop.error().fullDescription();
    desktop_ = std::move(*desktop);
  }

  std::map<std::string, std::string> env(const std::string& log) const {
    auto e = test::soundlessEnvironment(desktop_->displayName());
    e["NORVANE_LOG"] = log;
    return e;
  }

  // A short recording of the first display; what the program wrote on its streams.
  test::ProcessResult record(const std::string& log, const std::string& video) {
    // The source is looked up by a run of its own before the recorder starts, so nothing that
    // lookup logs gets into the streams returned below.
    const std::string source = test::firstScreenSource(kCapture, env(log));
    EXPECT_NE(source, "");
    ChildProcess cap({kCapture}, env(log));
    cap.write(Json{{"command", "start"}, {"source", source}, {"video", video}, {"fps", 10}}.dump() +
              "\n");
    // ASSERT cannot be used in a function that returns a value. After a timeout the steps below
    // still run, and the caller gets whatever the program wrote.
    EXPECT_TRUE(cap.waitForLine("\"started\"", 30s));
    // At 10 frames a second this leaves time for about five pictures; a stop that finds no frames
    // is an error with status 1.
    std::this_thread::sleep_for(500ms);
    cap.write("{\"command\":\"stop\"}\n");
    EXPECT_TRUE(cap.waitForLine("\"finished\"", 30s));
    return cap.finish(30s);
  }

  std::unique_ptr<test::VirtualDesktop> desktop_;
  test::TestFolder folder_{"log_test"};
};

TEST_F(LogTest, OffByDefaultARecordingWritesNothingOnStandardError) {
  const test::ProcessResult r = record("", folder_.path("quiet.mp4"));
  EXPECT_EQ(r.exitStatus, 0);
  // Comparing the whole stream also catches a stray line that is not the log's, such as a
  // library's warning.
  EXPECT_EQ(r.err, "");
}

TEST_F(LogTest, OnItSaysTheBackendsTheDevicesAndTheWriter) {
  const test::ProcessResult r = record("info", folder_.path("logged.mp4"));
  EXPECT_EQ(r.exitStatus, 0);
  // The events are the same as without the log: it goes to standard error only.
  EXPECT_NE(r.out.find("\"event\":\"finished\""), std::string::npos);
  // Each piece is searched for on its own, so neither their order nor how often they appear is
  // checked. The level and the part's name belong to most pieces, which pins those to an info line
  // of that part.
  for (const char* said :
       {"norvane-capture[", " info services: screen: x11 (", " info x11: capturing an area of ",
        " info writer: ", "x264 preset ", "a queue of ", " info capture: start: source screen:",
        " info capture: the recording starts with its first picture",
        " info capture: finished: "}) {
    EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
  }
  // Every line is one of the log's.
  std::istringstream lines(r.err);
  // With a start position of 0, `rfind` can match only at the beginning of the line: "x
  // norvane-capture[" gives npos, not 2.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("norvane-capture[", 0), 0u) << line;
  }
  // Debug lines only at debug.
  EXPECT_EQ(r.err.find(" debug "), std::string::npos);
}

TEST_F(LogTest, AnErrorIsLoggedWithItsContext) {
  const std::string taken = folder_.path("taken.mp4");
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // start names it. Code 17 below is EEXIST.
  std::ofstream(taken) << "mine";
  const std::string source = test::firstScreenSource(kCapture, env(""));
  const test::ProcessResult r = test::runProcess(
      {kCapture}, Json{{"command", "start"}, {"source", source}, {"video", taken}}.dump() + "\n",
      env("debug"));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("\"code\":17"), std::string::npos) << r.out;
  // The run is at debug, so this also shows that the debug level keeps the info lines.
  EXPECT_NE(r.err.find(" info commands: the start failed: Error Domain=NSPOSIXErrorDomain Code=17"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" info capture: fatal error, exit with status 1: "), std::string::npos)
      << r.err;
}

TEST(LogLevelTest, TheOtherProgramsLogTheirErrorsBeforeTheirOneMessage) {
  const std::string speech = std::string(NORVANE_BIN_DIR) + "/norvane-speech";
  if (access(speech.c_str(), X_OK) != 0) GTEST_SKIP() << "this build leaves out norvane-speech";
  const char* message = "The audio file could not be opened: No such file or directory.";
  const test::ProcessResult quiet = test::runProcess({speech, "/nonexistent.wav", "en-US"});
  EXPECT_EQ(quiet.exitStatus, 1);
  // Equality also fixes that no newline follows the message.
  EXPECT_EQ(quiet.err, message);
  const test::ProcessResult logged =
      test::runProcess({speech, "/nonexistent.wav", "en-US"}, "", {{"NORVANE_LOG", "info"}});
  EXPECT_EQ(logged.exitStatus, 1);
  EXPECT_NE(logged.err.find("] "), std::string::npos);
  EXPECT_NE(logged.err.find(" info speech: recognition failed: Error Domain="), std::string::npos)
      << logged.err;
  // The studio's message still comes last, as it was.
  EXPECT_EQ(logged.err.substr(logged.err.size() - std::strlen(message)), message);
}

TEST(LogLevelTest, AnUnknownLevelIsSaidOnceAndLogsNothing) {
  const test::ProcessResult r = test::runProcess({kCapture}, "{\"command\":\"stop\"}\n",
                                                 {{"DISPLAY", ":239"},
                                                  {"PULSE_SERVER", "unix:/nonexistent/pulse.sock"},
                                                  {"NORVANE_LOG", "verbose"}});
  EXPECT_EQ(r.exitStatus, 1);
  // This run ends in an error, which a working log would report, so equality shows both that the
  // notice comes once and that nothing is logged after it.
  EXPECT_EQ(r.err,
            "norvane-capture: NORVANE_LOG=verbose is neither info nor debug; no log is "
            "written.\n");
}

}  // namespace
}  // namespace norvane
