// The command loop, exit statuses and event framing of norvane-capture, driven through its
// standard streams without any display or sound server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/e2e_support.h"

namespace norvane {
namespace {

using test::kCapture;
using test::kNoServices;

using Json = nlohmann::json;
using test::ChildProcess;
using test::runProcess;
using namespace std::chrono_literals;

TEST(CaptureCliTest, LinesThatAreNotCommandsAreIgnored) {
  auto r =
      runProcess({kCapture}, "[1]\n\n42\n{\"command\":\"x\"}\n{\"command\":5}\n   \n{\"comm\n{}\n",
                 kNoServices);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(CaptureCliTest, HelpGoesToStandardOutputWithStatusZero) {
  for (const char* option : {"--help", "-h"}) {
    auto r = runProcess({kCapture, option}, "", kNoServices);
    EXPECT_EQ(r.exitStatus, 0) << option;
    EXPECT_EQ(r.out.rfind("Usage: norvane-capture [--list", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "") << option;
  }
}

TEST(CaptureCliTest, ArgumentsOtherThanListAreIgnored) {
  // The studio may pass arguments of its own: they change nothing, and no usage error comes.
  // --help and -h count only alone.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"-h", "x"}, {"--help", "--version"}, {"file.mp4"}}) {
    std::vector<std::string> argv = {kCapture};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runProcess(argv, "{\"command\":\"x\"}\n", kNoServices);
    EXPECT_EQ(r.exitStatus, 0) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST(CaptureCliTest, ClosingInputBeforeAnyStartExitsQuietly) {
  auto r = runProcess({kCapture}, "", kNoServices);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
}

TEST(CaptureCliTest, StopWithoutARecordingIsTheNoFramesError) {
  auto r = runProcess({kCapture}, "{\"command\":\"stop\"}\n", kNoServices);
  EXPECT_EQ(r.exitStatus, 1);
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  ASSERT_EQ(r.out.back(), '\n');
  Json event = Json::parse(r.out);
  EXPECT_EQ(event["event"], "error");
  EXPECT_EQ(event["message"], "No frames were received. Check the selected source and camera.");
  std::string diagnostic = event["diagnostic"];
  EXPECT_NE(diagnostic.find("Capture"), std::string::npos);
  EXPECT_NE(diagnostic.find("10"), std::string::npos);
  EXPECT_EQ(event["domain"], "Capture");
  EXPECT_EQ(event["code"], 10);
  // Keys in order: code, diagnostic, domain, event, message.
  EXPECT_EQ(r.out.rfind("{\"code\":10,\"diagnostic\":", 0), 0u);
  EXPECT_EQ(r.err, "");
}

// Runs one command the way the studio does: input stays open until the answer has come.
test::ProcessResult answer(const std::string& command) {
  ChildProcess child({kCapture}, kNoServices);
  child.write(command);
  child.waitForLine("\"event\"", 30s);
  return child.finish(30s);
}

TEST(CaptureCliTest, AFailingStartIsOneErrorEventAndStatusOne) {
  auto r = answer("{\"command\":\"start\",\"source\":\"screen:abc\",\"video\":\"/tmp/x.mp4\"}\n");
  EXPECT_EQ(r.exitStatus, 1);
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  Json event = Json::parse(r.out);
  EXPECT_EQ(event["event"], "error");
  EXPECT_FALSE(event["message"].get<std::string>().empty());
}

TEST(CaptureCliTest, AZeroFrameRateIsRefused) {
  auto r = answer("{\"command\":\"start\",\"source\":\"screen:1\",\"fps\":0}\n");
  EXPECT_EQ(r.exitStatus, 1);
  Json event = Json::parse(r.out);
  EXPECT_EQ(event["message"],
            "The frame rate must be a whole number of frames per second from 1 to 2147483647.");
}

TEST(CaptureCliTest, AStartFollowedAtOnceByTheEndOfInputStillAnswers) {
  // The end of input must not overtake a start read before it: a failing start always reports
  // its error and status 1, also from a pipe that closes right after the line.
  struct Case {
    std::string line;
    std::string diagnostic;
  };
  const Case cases[] = {
      {"{\"command\":\"start\",\"source\":\"screen:1\",\"fps\":0}\n", "Domain=Capture Code=11"},
      // Without a display the content request fails.
      {"{\"command\":\"start\",\"source\":\"screen:1\",\"video\":\"/tmp/x.mp4\"}\n",
       "Domain=X11 Code=1"},
  };
  for (const Case& c : cases) {
    for (int run = 0; run < 10; ++run) {
      auto r = runProcess({kCapture}, c.line, kNoServices);
      ASSERT_EQ(r.exitStatus, 1) << c.line << " run " << run << ": " << r.out;
      Json event = Json::parse(r.out);
      EXPECT_EQ(event["event"], "error");
      EXPECT_NE(event["diagnostic"].get<std::string>().find(c.diagnostic), std::string::npos)
          << event;
    }
  }
}

TEST(CaptureCliTest, ListingWithoutADisplayStillReportsDevicesAndTheError) {
  // --list anywhere among the arguments; standard input is left open and never read.
  ChildProcess child({kCapture, "--verbose", "--list"}, kNoServices);
  auto line = child.readLine(30s);
  ASSERT_TRUE(line);
  auto r = child.finish(30s);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  Json event = Json::parse(*line);
  EXPECT_EQ(event["event"], "sources");
  EXPECT_EQ(event["sources"], Json::array());
  EXPECT_TRUE(event["cameras"].is_array());
  EXPECT_TRUE(event["microphones"].is_array());
  const std::string why = event["sourceError"];
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(line->rfind("{\"cameras\":", 0), 0u);
  // Said on standard error too, with the whole error.
  EXPECT_EQ(
      r.err.rfind("norvane-capture: the screens and windows could not be listed: Error Domain=", 0),
      0u)
      << r.err;
  EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
}

TEST(CaptureCliTest, AClosedOutputDoesNotStopTheProcess) {
  // The reader goes away before the error event is written: the process still ends normally
  // with its status instead of dying from the broken pipe.
  ChildProcess child({kCapture}, kNoServices);
  child.closeStdout();
  child.write("{\"command\":\"stop\"}\n");
  auto r = child.finish(30s);
  EXPECT_EQ(r.exitStatus, 1);
}

}  // namespace
}  // namespace norvane
