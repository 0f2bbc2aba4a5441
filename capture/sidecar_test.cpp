/*
 * Exercises the summary writer on real files in a fresh temporary folder for each test, removed
 * again afterwards. Besides the returned status, the tests read the files back and count the
 * folder's entries, which would reveal a leftover temporary file.
 */
#include "capture/sidecar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace norvane {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sidecar-XXXXXX").string();
    // mkdtemp fills in the X characters of `pattern` itself, so the folder's name is known only
    // after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  fs::path dir_;
};

TEST_F(SidecarTest, AnOlderSummaryIsReplacedWhole) {
  const fs::path path = dir_ / "take.mp4.json";
  // The old text is longer on purpose: overwriting in place without truncating would leave its
  // tail behind the new JSON.
  writeFile(path, "an older summary that is longer than the new one");
  ASSERT_TRUE(writeSidecar(path, Json{{"frames", 3}}).ok());
  EXPECT_EQ(contents(path), "{\"frames\":3}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SidecarTest, AFileOfTheRecordingIsNeverReplaced) {
  // The camera file named with a path spelled differently from the summary's, and a link.
  const fs::path video = dir_ / "take.mp4";
  const fs::path camera = dir_ / "take.mp4.json";
  writeFile(video, "video");
  writeFile(camera, "camera");
  const fs::path linked = dir_ / "linked.mp4";
  writeFile(linked, "other");
  fs::create_hard_link(video, dir_ / "linked.mp4.json");

  // The extra "." makes the strings differ while both lead to the same file, so comparing text
  // alone would miss the match.
  const std::string spelledOtherwise = (dir_ / "." / "take.mp4.json").string();
  Status s = writeSidecar(camera, Json{{"frames", 3}}, {video.string(), spelledOtherwise});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().domain, "Capture");
  EXPECT_EQ(s.error().code, 19);
  EXPECT_EQ(contents(camera), "camera");

  s = writeSidecar(dir_ / "linked.mp4.json", Json{{"frames", 3}}, {video.string()});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(contents(video), "video");
  // The four entries are the two videos, the camera file and the hard link.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4)
      << "no temporary file is left behind";
}

}  // namespace
}  // namespace norvane
