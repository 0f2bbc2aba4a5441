#pragma once

// What the end-to-end tests of norvane-capture share: a scratch folder per test, the recorder's
// environment on a private desktop, and small readers of what it prints.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/base64_decode.h"

namespace norvane::test {

// Built with AddressSanitizer or ThreadSanitizer: the programs under test run several times
// slower, and bounds that follow from their speed are set for that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

#ifdef NORVANE_BIN_DIR
// The program under test, as this build made it.
inline const std::string kCapture = std::string(NORVANE_BIN_DIR) + "/norvane-capture";
#endif

// No display and no sound server: only the command loop itself can work.
inline const std::map<std::string, std::string> kNoServices = {
    {"DISPLAY", ":239"}, {"PULSE_SERVER", "unix:/nonexistent/pulse.sock"}};

// A file's whole content ("" when it cannot be read).
std::string readFile(const std::string& path);

// The file names (without their folders) of the shared objects process `pid` has mapped now, as
// /proc/<pid>/maps lists them.
std::set<std::string> mappedLibraries(int pid);

// Seconds on the steady clock since `t`.
double secondsSince(std::chrono::steady_clock::time_point t);

// A folder of the running test's own, named after it and emptied first. It goes when the test
// ends, unless the test failed: its files are then left to look at.
class TestFolder {
 public:
  explicit TestFolder(const std::string& prefix);
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

 private:
  std::filesystem::path root_;
};

// norvane-capture's environment on the desktop `display`, with no sound server to reach.
std::map<std::string, std::string> soundlessEnvironment(const std::string& display);

// The first screen source (`screen:…`) that `program --list` shows in `env`, or "".
std::string firstScreenSource(const std::string& program,
                              const std::map<std::string, std::string>& env);

}  // namespace norvane::test
