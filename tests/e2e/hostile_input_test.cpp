// norvane-capture under input that is broken or hostile: NUL bytes, paths it cannot create as
// given, lines far longer than any command, and floods of commands. Memory is checked as the
// child's peak resident set, never by timing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/virtual_desktop.h"

namespace norvane {
namespace {

using test::kCapture;
using test::kNoServices;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ChildProcess;
using test::runProcess;
using test::VirtualDesktop;
using namespace std::chrono_literals;

const std::string kBadRate = "{\"command\":\"start\",\"source\":\"screen:1\",\"fps\":0}\n";

// What 200,000 handled command lines may add to the recorder's peak memory. The program under test
// is built like this test: in a sanitizer build its allocator pads and shadows memory, which shows
// as up to about 12 MB more of transient peak (12.0 MB seen under ASan); a real cost of even a
// hundred bytes per line would add 20 MB on top of that, well over either bound.
constexpr long kManyLinesPeakKiB = (test::kSanitizedBuild ? 16 : 4) * 1024;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "hostile-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }
  size_t entries() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(path_), fs::directory_iterator()));
  }

 private:
  fs::path path_;
};

long peakKiB(const test::ProcessResult& r) {
  return r.peakResidentKiB;
}

// The peak resident set a running child has reached so far.
long highWaterKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(HostileInputTest, ANulByteMakesTheLineMalformed) {
  // Cut at the NUL, this line would run as a stop (the no-frames error, status 1).
  const std::string line = std::string("{\"command\":\"stop\"}\0garbage\n", 27);
  auto r = runProcess({kCapture}, line, kNoServices);
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_EQ(r.out, "");
}

TEST(HostileInputTest, AnOutputPathWithANulFailsBeforeAnythingIsCreated) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Escaped in the JSON text, the NUL reaches the options whole.
  for (const char* key : {"video", "cameraPath"}) {
    Json start = {{"command", "start"},
                  {"source", "screen:1"},
                  {"video", (dir.path() / "take.mp4").string()},
                  {"camera", "0"},
                  {"cameraPath", (dir.path() / "camera.mp4").string()}};
    start[key] = start[key].get<std::string>() + std::string("\0", 1) + "x";
    auto r = runProcess({kCapture}, start.dump() + "\n", kNoServices);
    EXPECT_EQ(r.exitStatus, 1) << key;
    Json event = Json::parse(r.out);
    EXPECT_EQ(event["event"], "error");
    EXPECT_EQ(event["message"], "The output path cannot be used: it contains a NUL character.");
    EXPECT_NE(event["diagnostic"].get<std::string>().find("Code=19"), std::string::npos);
    EXPECT_EQ(dir.entries(), 0u) << key;
  }
}

TEST(HostileInputTest, AHugeLineCostsNoMoreThanASmallOneAndTheNextLineIsRead) {
  auto small = runProcess({kCapture}, kBadRate, kNoServices);
  ASSERT_EQ(small.exitStatus, 1);

  // 200 MB of one line, written as it is read, then a real command.
  ChildProcess child({kCapture}, kNoServices);
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(child.write(block));
  ASSERT_TRUE(child.write("\n" + kBadRate));
  auto answer = child.waitForLine("\"error\"", 60s);
  ASSERT_TRUE(answer.ok()) << "the command after the long line got no answer";
  EXPECT_NE(answer->find("Code=11"), std::string::npos) << *answer;
  auto r = child.finish(30s);
  EXPECT_EQ(r.exitStatus, 1);
  ASSERT_GT(peakKiB(small), 0);
  EXPECT_LT(peakKiB(r) - peakKiB(small), 16 * 1024)
      << "peak " << peakKiB(r) << " KiB against " << peakKiB(small) << " KiB";
}

TEST(HostileInputTest, StopsAfterARecordingKeepNothing) {
  auto started = VirtualDesktop::start();
  ASSERT_TRUE(started.ok()) << started.error().fullDescription();
  std::unique_ptr<VirtualDesktop> desktop = std::move(*started);
  TempDir dir;
  std::map<std::string, std::string> environment = {
      {"DISPLAY", desktop->displayName()}, {"PULSE_SERVER", "unix:/nonexistent/pulse.sock"}};
#if defined(__SANITIZE_ADDRESS__)
  // ASan holds freed memory back in a quarantine of up to 256 MB before reusing it, which would
  // read as growth; with a small one, what is measured is the program's own.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  environment["ASAN_OPTIONS"] =
      (inherited && *inherited ? std::string(inherited) + ":" : std::string()) +
      "quarantine_size_mb=1";
#endif
  ChildProcess child({kCapture}, environment);
  auto listing = runProcess({kCapture, "--list"}, "", {{"DISPLAY", desktop->displayName()}});
  const Json sources = Json::parse(listing.out)["sources"];
  std::string source;
  for (const auto& s : sources) {
    if (s["id"].get<std::string>().rfind("screen:", 0) == 0) source = s["id"];
  }
  ASSERT_FALSE(source.empty()) << listing.out;
  Json start = {
      {"command", "start"}, {"source", source}, {"video", (dir.path() / "take.mp4").string()}};
  ASSERT_TRUE(child.write(start.dump() + "\n"));
  ASSERT_TRUE(child.waitForLine("\"started\"", 30s).ok());
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(child.write("{\"command\":\"stop\"}\n"));
  ASSERT_TRUE(child.waitForLine("\"finished\"", 60s).ok());
  const long afterRecording = highWaterKiB(child.pid());
  ASSERT_GT(afterRecording, 0);

  // Each of these finds the recording finished and has nothing to do. 200,000 of them, if each
  // kept a hundred bytes, would add 20 MB.
  std::string stops;
  for (int i = 0; i < 20'000; ++i) stops += "{\"command\":\"stop\"}\n";
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(child.write(stops));
  // A start that fails ends the process once the stops before it are read.
  ASSERT_TRUE(child.write(kBadRate));
  ASSERT_TRUE(child.waitForLine("\"error\"", 120s).ok());
  auto r = child.finish(60s);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_LT(peakKiB(r) - afterRecording, kManyLinesPeakKiB)
      << "peak " << peakKiB(r) << " KiB, " << afterRecording << " KiB after the recording";
}

}  // namespace
}  // namespace norvane
