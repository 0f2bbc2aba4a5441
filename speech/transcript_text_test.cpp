#include "speech/transcript_text.h"

#include <gtest/gtest.h>

namespace norvane::speech {
namespace {

TEST(TranscriptText, SpokenWordDropsTagsAndNonSpeech) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"was", "was"},
      {"was(2)", "was"},
      {"leisure(12)", "leisure"},
      {"i'm", "i'm"},
      {"<s>", std::nullopt},
      {"</s>", std::nullopt},
      {"<sil>", std::nullopt},
      {"[NOISE]", std::nullopt},
      {"[SPEECH]", std::nullopt},
      {"++BREATH++", std::nullopt},
      {"", std::nullopt},
      {"(2)", "(2)"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(spokenWord(input), expected);
  }
}

std::vector<std::string> punctuated(std::vector<std::string> words) {
  std::vector<TranscriptionSegment> segments;
  for (std::string& word : words) segments.push_back({0.0, 0.1, std::move(word)});
  punctuateUtterance(segments);
  std::vector<std::string> out;
  for (const auto& segment : segments) out.push_back(segment.substring);
  return out;
}

TEST(TranscriptText, UtterancesReadAsSentences) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(punctuated({"go", "forward", "ten", "meters"}),
            (Words{"Go", "forward", "ten", "meters."}));
  EXPECT_EQ(punctuated({"yes"}), (Words{"Yes."}));
  EXPECT_EQ(punctuated({"then", "i", "said", "i'm", "in", "it"}),
            (Words{"Then", "I", "said", "I'm", "in", "it."}));
  EXPECT_EQ(punctuated({"i've", "seen", "it"}), (Words{"I've", "seen", "it."}));
  EXPECT_EQ(punctuated({}), Words{});
}

}  // namespace
}  // namespace norvane::speech
