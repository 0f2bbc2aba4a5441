/*
 * Checks the order in which model folders are tried and what the not-found error says, on real
 * folders in a temporary tree. The fixture builds a prefix, a checkout and an override folder
 * without models, and the tests put a small file where they need one. Two tests pass made-up paths
 * to modelPlaces(); the last one uses the real environment and the running test program.
 */
#include "segment/model_location.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace kestrava {
namespace {

namespace fs = std::filesystem;

// A prefix as installed (bin/ and share/kestrava-segment/) and a checkout's model folder, in a
// temporary folder; `withModel` says which of them hold the model file.
class ModelLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "model-location-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `pattern`
    // holds the real folder name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(prefixModels());
    fs::create_directories(root_ / "prefix/bin");
    fs::create_directories(checkout());
    fs::create_directories(overrideDir());
  }
  void TearDown() override { fs::remove_all(root_); }

  // No such file is created: the lookup works only with the text of this path.
  fs::path program() const { return root_ / "prefix/bin/kestrava-segment"; }
  fs::path prefixModels() const { return root_ / "prefix/share/kestrava-segment"; }
  fs::path checkout() const { return root_ / "checkout/third_party/selfie_segmentation"; }
  fs::path overrideDir() const { return root_ / "override"; }
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // lookup follows.
  static void putModel(const fs::path& dir) { std::ofstream(dir / "m.tflite") << "model"; }

  fs::path root_;
};

TEST_F(ModelLocationTest, FirstPlaceThatHasTheFileWins) {
  struct Case {
    const char* name;
    bool useOverride, inOverride, inPrefix, inCheckout;
    const char* expected;  // "override", "prefix", "checkout", or "" for not found
  };
  // The four flags are, in order, whether the override is given and whether the override, prefix
  // and checkout folders hold the model.
  const Case cases[] = {
      {"installed prefix first", false, false, true, true, "prefix"},
      {"checkout when the prefix has none", false, false, false, true, "checkout"},
      {"override before everything", true, true, true, true, "override"},
      {"override alone even when it has none", true, false, true, true, ""},
      {"nowhere", false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is set up once for the whole test, not for each case, so files left by the
    // previous case have to go first. Removing a file that is not there is no error.
    for (const fs::path& dir : {overrideDir(), prefixModels(), checkout()}) {
      fs::remove(dir / "m.tflite");
    }
    if (c.inOverride) putModel(overrideDir());
    if (c.inPrefix) putModel(prefixModels());
    if (c.inCheckout) putModel(checkout());
    const auto places = modelPlaces(
        c.useOverride ? std::optional<std::string>(overrideDir().string()) : std::nullopt,
        program(), "../share/kestrava-segment", checkout());
    const auto found = locateModel("m.tflite", places);
    const std::string expected = c.expected;
    if (expected.empty()) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().domain, kSegmentationErrorDomain);
      EXPECT_EQ(found.error().code, kModelNotFound);
      // The error names every place it looked in, and only those.
      const std::string line = errorLine(found.error());
      EXPECT_NE(line.find("m.tflite"), std::string::npos) << line;
      EXPECT_NE(line.find(kModelDirVariable), std::string::npos) << line;
      // Comparing "was found" with the flag tests both directions at once: with an override its
      // folder must be named and the other two must not, and without one it is the reverse.
      EXPECT_EQ(line.find(overrideDir().string()) != std::string::npos, c.useOverride) << line;
      EXPECT_EQ(line.find(prefixModels().string()) != std::string::npos, !c.useOverride) << line;
      EXPECT_EQ(line.find(checkout().string()) != std::string::npos, !c.useOverride) << line;
      continue;
    }
    ASSERT_TRUE(found.ok()) << errorLine(found.error());
    const fs::path dir = expected == "override" ? overrideDir()
                         : expected == "prefix" ? prefixModels()
                                                : checkout();
    EXPECT_EQ(found.value(), dir / "m.tflite");
  }
}

// An empty program path stands for one that could not be read; the list then holds the checkout
// alone.
TEST_F(ModelLocationTest, AnUnknownProgramPathLeavesTheCheckout) {
  putModel(checkout());
  const auto places =
      modelPlaces(std::nullopt, fs::path(), "../share/kestrava-segment", checkout());
  ASSERT_EQ(places.size(), 1u);
  const auto found = locateModel("m.tflite", places);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), checkout() / "m.tflite");
}

TEST_F(ModelLocationTest, ThisProcessLooksAtTheVariableAlone) {
  putModel(overrideDir());
  ASSERT_EQ(setenv(kModelDirVariable, overrideDir().c_str(), 1), 0);
  const auto places = modelPlaces();
  // Unset before the assertions, since a failing ASSERT returns at once and would leave the
  // variable set for the lookups that follow in this process.
  unsetenv(kModelDirVariable);
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(places[0].directory, overrideDir());
  // Without it: beside this test program first, then the checkout the build knows.
  const auto usual = modelPlaces();
  // Two places require that /proc/self/exe can be read and that the build set KESTRAVA_MODEL_DIR
  // to something not empty.
  ASSERT_EQ(usual.size(), 2u);
  EXPECT_EQ(usual[0].origin, "beside the program");
  // Only the last part of the path is compared, because the folder before it depends on where the
  // test program was built.
  EXPECT_EQ(usual[0].directory.filename(), "kestrava-segment");
}

}  // namespace
}  // namespace kestrava
