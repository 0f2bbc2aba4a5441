/*
 * Runs the real model files through PersonSegmenter and checks sizes, probabilities and errors.
 * Calls chain as in the tool: modelFileName picks a name from the frame size, locateModel finds
 * the file, load builds the runtime, and run turns input() into output(). Each Result is asserted
 * before its value or error is read.
 */
#include "segment/person_segmenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "segment/model_location.h"

namespace kestrava {
namespace {

TEST(PersonSegmenterTest, LoadsBothModelsWithTheirSizes) {
  struct Case {
    double w, h;
    int modelW, modelH;
  };
  for (const Case c :
       {Case{1920, 1080, 256, 144}, Case{1080, 1920, 256, 256}, Case{512, 512, 256, 256}}) {
    auto model = locateModel(modelFileName(c.w, c.h), modelPlaces());
    ASSERT_TRUE(model.ok()) << errorLine(model.error());
    auto loaded = PersonSegmenter::load(model.value().string());
    ASSERT_TRUE(loaded.ok()) << errorLine(loaded.error());
    PersonSegmenter& s = *loaded.value();
    EXPECT_EQ(s.inputWidth(), c.modelW);
    EXPECT_EQ(s.inputHeight(), c.modelH);
    // A plain grey picture: the run succeeds and gives probabilities.
    std::fill(s.input(), s.input() + c.modelW * c.modelH * 3, 0.5f);
    ASSERT_TRUE(s.run().ok());
    for (int i = 0; i < c.modelW * c.modelH; ++i) {
      ASSERT_TRUE(std::isfinite(s.output()[i]));
      ASSERT_GE(s.output()[i], 0.0f);
      ASSERT_LE(s.output()[i], 1.0f);
    }
  }
}

TEST(PersonSegmenterTest, MissingOrDamagedModelIsAnErrorNotACrash) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / "kestrava_segmenter_test";
  std::filesystem::create_directories(dir);
  auto missing = PersonSegmenter::load((dir / "absent.tflite").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().domain, "Segmentation");
  EXPECT_NE(errorLine(missing.error()).find("absent.tflite"), std::string::npos);

  // The real model cut short, and a file of noise.
  auto model = locateModel("selfie_segmentation.tflite", modelPlaces());
  ASSERT_TRUE(model.ok()) << errorLine(model.error());
  std::ifstream in(model.value(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // An unreadable model would give no bytes, and the half below would then only repeat the
  // empty-file case.
  ASSERT_GT(bytes.size(), 1000u);
  const std::string cut = bytes.substr(0, bytes.size() / 2);
  std::string noise(4096, '\0');
  // Repeatable noise: the cast keeps the low 8 bits of the shifted product, so byte 0 is 0 and
  // byte 1 is 187 (0xBB).
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (const std::string& content : {cut, noise, std::string()}) {
    const auto path = dir / "damaged.tflite";
    // The temporary stream closes at the end of this statement, so the content is on file before
    // load() opens it; trunc drops the previous, longer content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    auto damaged = PersonSegmenter::load(path.string());
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error().domain, "Segmentation");
  }
  std::filesystem::remove_all(dir);
}

TEST(PersonSegmenterTest, PicksTheLandscapeModelOnlyForWiderThanTall) {
  EXPECT_STREQ(modelFileName(1920, 1080), "selfie_segmentation_landscape.tflite");
  // Only magnitudes count, as a transform can turn a side negative. A signed comparison would get
  // this case and the next wrong: -1920 > 1080 is false, 1080 > -1920 is true.
  EXPECT_STREQ(modelFileName(-1920, 1080), "selfie_segmentation_landscape.tflite");
  EXPECT_STREQ(modelFileName(1080, -1920), "selfie_segmentation.tflite");
  EXPECT_STREQ(modelFileName(512, 512), "selfie_segmentation.tflite");
}

}  // namespace
}  // namespace kestrava
