/*
 * Gives tests a scratch folder and reads files, /proc and a program's JSON listing for them. The
 * readers answer failure with an empty result, so a caller cannot tell an unreadable file from an
 * empty one.
 */
#include "tests/support/e2e_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/child_process.h"

namespace norvane::test {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> mappedLibraries(int pid) {
  std::set<std::string> names;
  std::istringstream maps(readFile("/proc/" + std::to_string(pid) + "/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    // The path comes last in a maps line, so the first slash starts it; anonymous mappings have
    // none. "... /usr/lib/libz.so.1" yields "libz.so.1", and the set merges a library's several
    // segments.
    const size_t slash = line.find('/');
    if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
    names.insert(std::filesystem::path(line.substr(slash)).filename().string());
  }
  return names;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TestFolder::TestFolder(const std::string& prefix) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = prefix + "_" + std::to_string(getpid());
  if (test) name += std::string("_") + test->name();
  // Parameterised tests are named "Case/N".
  for (char& c : name) {
    // A slash left in would nest folders: "Case/3" becomes "Case_3".
    if (c == '/') c = '_';
  }
  root_ = fs::temp_directory_path() / name;
  std::error_code ignored;
  fs::remove_all(root_, ignored);
  // Unlike the removal above, this throws on failure.
  fs::create_directories(root_);
}

TestFolder::~TestFolder() {
  // Only failures recorded before this destructor runs keep the folder.
  if (::testing::Test::HasFailure()) return;
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::map<std::string, std::string> soundlessEnvironment(const std::string& display) {
  return {{"DISPLAY", display}, {"PULSE_SERVER", "unix:/nonexistent/pulse.sock"}};
}

std::string firstScreenSource(const std::string& program,
                              const std::map<std::string, std::string>& env) {
  auto r = runProcess({program, "--list"}, "", env);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  // The expectation above does not stop the function, so bad output must parse to a discarded
  // value instead of throwing.
  const auto listing = nlohmann::json::parse(r.out, nullptr, false);
  if (listing.is_discarded() || !listing.contains("sources")) return "";
  for (const auto& s : listing["sources"]) {
    const std::string id = s.value("id", "");
    if (id.rfind("screen:", 0) == 0) return id;
  }
  return "";
}

}  // namespace norvane::test
