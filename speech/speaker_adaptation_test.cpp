// Two-pass recognition with speaker adaptation, in-process on real speech: the transform is
// estimated and loaded and changes the second pass; a short file, a model that cannot be read, a
// transform or adapted means that do not load each fall back to the first pass with the reason;
// nothing is left behind.

#include "speech/speaker_adaptation.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "speech/pocketsphinx_recognizer.h"
#include "tests/support/speech_test_support.h"

namespace norvane::speech {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const kNote =
    "norvane-speech: speaker adaptation skipped, the captions are from one pass: ";

struct Outcome {
  RecognitionResult result;
  std::optional<AdaptationReport> report;
};

// Recognizes `path` with `settings` and waits for the result.
Outcome recognize(PocketsphinxSettings settings, const std::string& path) {
  std::mutex mutex;
  std::condition_variable done;
  Outcome outcome;
  bool finished = false;
  settings.adaptationObserver = [&](const AdaptationReport& report) {
    std::lock_guard lock(mutex);
    outcome.report = report;
  };
  PocketsphinxRecognizer recognizer(usEnglishPocketsphinxModel(), settings);
  RecognitionRequest request;
  request.path = path;
  auto task = recognizer.recognitionTask(request,
                                         [&](const RecognitionResult* result, const Error* error) {
                                           std::lock_guard lock(mutex);
                                           EXPECT_EQ(error, nullptr) << error->fullDescription();
                                           if (result != nullptr) outcome.result = *result;
                                           finished = true;
                                           done.notify_all();
                                         },
                                         {});
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished; });
  lock.unlock();
  task.reset();
  return outcome;
}

std::string words(const std::vector<TranscriptionSegment>& segments) {
  std::string text;
  for (const TranscriptionSegment& segment : segments) text += segment.substring + " ";
  return text;
}

bool sameSegments(const std::vector<TranscriptionSegment>& a,
                  const std::vector<TranscriptionSegment>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].substring != b[i].substring || a[i].timestamp != b[i].timestamp ||
        a[i].duration != b[i].duration) {
      return false;
    }
  }
  return true;
}

// Open file descriptors of this process.
size_t openDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// Settings for a test-sized file: thresholds lowered so that 18 s of one reader are enough.
PocketsphinxSettings testSettings() {
  PocketsphinxSettings settings = defaultPocketsphinxSettings();
  settings.threads = 2;
  settings.adaptation.enabled = true;
  settings.adaptation.minUtteranceSeconds = 10;
  settings.adaptation.minSpeechSeconds = 5;
  return settings;
}

class SpeakerAdaptationTest : public ::testing::Test {
 protected:
  // Three librivox sentences of one reader (18.4 s), joined into one recording.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const std::string data = "/usr/share/pocketsphinx/test/data/librivox/";
    std::string inputs;
    for (const char* id : {"0870", "0890", "0920"}) {
      inputs += " -i " + data + "sense_and_sensibility_01_austen_64kb-" + id + ".wav";
    }
    ASSERT_TRUE(testing::ffmpeg(inputs + " -filter_complex concat=n=3:v=0:a=1 -c:a pcm_s16le " +
                                dir_->file("reader.wav")));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string reader() { return dir_->file("reader.wav"); }

 private:
  static testing::TempDir* dir_;
};

testing::TempDir* SpeakerAdaptationTest::dir_ = nullptr;

TEST_F(SpeakerAdaptationTest, OneReadersFileIsDecodedAgainWithAnEstimatedTransform) {
  const size_t descriptors = openDescriptors();
  const Outcome adapted = recognize(testSettings(), reader());
  ASSERT_TRUE(adapted.report.has_value());
  EXPECT_TRUE(adapted.report->attempted);
  EXPECT_TRUE(adapted.report->used) << adapted.report->reason;
  EXPECT_THAT(adapted.report->description, HasSubstr("MLLR"));
  EXPECT_EQ(adapted.result.note, "");
  // The second pass's result is what is delivered, and it is not the first pass's.
  EXPECT_FALSE(sameSegments(adapted.result.segments, adapted.report->firstPass))
      << words(adapted.result.segments);
  // The first pass is the one-pass recognizer's result.
  PocketsphinxSettings off = testSettings();
  off.adaptation.enabled = false;
  const Outcome one = recognize(off, reader());
  EXPECT_TRUE(sameSegments(one.result.segments, adapted.report->firstPass));
  EXPECT_FALSE(one.report->attempted);
  // The same captions on every run.
  EXPECT_TRUE(
      sameSegments(recognize(testSettings(), reader()).result.segments, adapted.result.segments));
  // The memory files are closed.
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(SpeakerAdaptationTest, AnInsaneTransformChangesTheSecondPass) {
  // Proof that the transform reaches the decoder: every mean moved far away leaves the second
  // pass with other words than the first.
  PocketsphinxSettings settings = testSettings();
  // One global transform, which goes to pocketsphinx as an MLLR file.
  settings.adaptation.regressionClasses = 1;
  settings.adaptation.mapTau = 0;
  settings.alterAdaptedModel = [](AdaptedModel& model) {
    ASSERT_FALSE(model.mllrText.empty());
    std::string text;
    // One class, three streams of 13: A = I, b = 5, h = 1.
    text = "1\n3\n";
    for (int f = 0; f < 3; ++f) {
      text += "13\n";
      for (int i = 0; i < 13; ++i) {
        for (int j = 0; j < 13; ++j) text += i == j ? "1 " : "0 ";
        text += "\n";
      }
      for (int i = 0; i < 13; ++i) text += "5 ";
      text += "\n";
      for (int i = 0; i < 13; ++i) text += "1 ";
      text += "\n";
    }
    model.mllrText = text;
  };
  const Outcome outcome = recognize(settings, reader());
  ASSERT_TRUE(outcome.report.has_value());
  EXPECT_TRUE(outcome.report->used);
  EXPECT_NE(words(outcome.result.segments), words(outcome.report->firstPass));
}

TEST_F(SpeakerAdaptationTest, ATransformThatDoesNotLoadLeavesTheFirstPass) {
  PocketsphinxSettings settings = testSettings();
  // One global transform, which goes to pocketsphinx as an MLLR file.
  settings.adaptation.regressionClasses = 1;
  settings.adaptation.mapTau = 0;
  settings.alterAdaptedModel = [](AdaptedModel& model) { model.mllrText = "1\n3\nnot a number"; };
  const Outcome outcome = recognize(settings, reader());
  ASSERT_TRUE(outcome.report.has_value());
  EXPECT_FALSE(outcome.report->used);
  EXPECT_THAT(outcome.report->reason, StartsWith("the adapted model did not load"));
  EXPECT_THAT(outcome.result.note, StartsWith(kNote));
  EXPECT_EQ(outcome.result.note.find('\n'), std::string::npos);
  EXPECT_TRUE(outcome.result.isFinal);
  EXPECT_TRUE(sameSegments(outcome.result.segments, outcome.report->firstPass));
}

TEST_F(SpeakerAdaptationTest, AdaptedMeansThatDoNotLoadLeaveTheFirstPass) {
  PocketsphinxSettings settings = testSettings();
  settings.adaptation.mapTau = 10;
  settings.alterAdaptedModel = [](AdaptedModel& model) {
    ASSERT_FALSE(model.meansFile.empty());
    model.meansFile.resize(model.meansFile.size() / 2);
  };
  const Outcome outcome = recognize(settings, reader());
  ASSERT_TRUE(outcome.report.has_value());
  EXPECT_FALSE(outcome.report->used);
  EXPECT_THAT(outcome.report->reason, StartsWith("the adapted model did not load"));
  EXPECT_THAT(outcome.result.note, StartsWith(kNote));
  EXPECT_TRUE(sameSegments(outcome.result.segments, outcome.report->firstPass));
}

TEST_F(SpeakerAdaptationTest, TooLittleConfidentSpeechLeavesTheFirstPass) {
  PocketsphinxSettings settings = testSettings();
  settings.adaptation.minSpeechSeconds = 1000;
  const Outcome outcome = recognize(settings, reader());
  ASSERT_TRUE(outcome.report.has_value());
  EXPECT_FALSE(outcome.report->used);
  EXPECT_THAT(outcome.report->reason, HasSubstr("too little confident speech"));
  EXPECT_TRUE(sameSegments(outcome.result.segments, outcome.report->firstPass));
}

TEST(SpeakerAdaptation, AShortFileIsNotAdapted) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::makeGoForward(dir.file("clip.wav")));
  PocketsphinxSettings settings = defaultPocketsphinxSettings();
  settings.adaptation.enabled = true;
  const Outcome outcome = recognize(settings, dir.file("clip.wav"));
  ASSERT_TRUE(outcome.report.has_value());
  EXPECT_TRUE(outcome.report->attempted);
  EXPECT_FALSE(outcome.report->used);
  EXPECT_EQ(outcome.report->reason, "too little speech (3 s; 60 s needed)");
  EXPECT_EQ(outcome.result.note, std::string(kNote) + "too little speech (3 s; 60 s needed)");
  EXPECT_EQ(words(outcome.result.segments), "Go forward ten meters. ");
}

TEST(SpeakerAdaptation, AModelThatCannotBeReadIsReportedAsSuch) {
  auto read = readAcousticModel("/nonexistent/model");
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.error().localizedDescription(), HasSubstr("mdef"));

  auto model = readAcousticModel(usEnglishPocketsphinxModel().acousticModelDir);
  ASSERT_TRUE(model.ok()) << model.error().localizedDescription();
  // No statistics: nothing to estimate.
  AdaptationStatistics nothing(*model.value());
  auto estimated = estimateAdaptedModel(*model.value(), nothing, SpeakerAdaptationOptions{});
  ASSERT_FALSE(estimated.ok());
  EXPECT_THAT(estimated.error().localizedDescription(), HasSubstr("too little confident speech"));
}

}  // namespace
}  // namespace norvane::speech
