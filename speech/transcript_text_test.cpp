/*
 * Checks token clean-up and sentence punctuation with tables of inputs and expected text. The
 * punctuation tests go through a helper that wraps plain words in segments, runs the in-place edit
 * and returns the resulting words, so isQuestionOpening is exercised only through the final mark
 * it leads to.
 */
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
    // Names the failing input, which the loop's shared assertion line would not show.
    SCOPED_TRACE(input);
    EXPECT_EQ(spokenWord(input), expected);
  }
}

std::vector<std::string> punctuated(std::vector<std::string> words) {
  std::vector<TranscriptionSegment> segments;
  // Every segment gets the same placeholder times, because punctuation reads and changes only the
  // text.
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
  // First and last segment are the same here, so one word takes both the capital and the full
  // stop.
  EXPECT_EQ(punctuated({"yes"}), (Words{"Yes."}));
  // "in" and "it" also begin with "i" but stay lower case, because the pronoun is matched as a
  // whole word.
  EXPECT_EQ(punctuated({"then", "i", "said", "i'm", "in", "it"}),
            (Words{"Then", "I", "said", "I'm", "in", "it."}));
  EXPECT_EQ(punctuated({"i've", "seen", "it"}), (Words{"I've", "seen", "it."}));
  // An empty utterance must return before its first or last segment is touched.
  EXPECT_EQ(punctuated({}), Words{});
}

// A question mark only where the opening makes the utterance a question; narration that starts
// with a question word ("when you click") stays a statement.
TEST(TranscriptText, QuestionsEndWithAQuestionMark) {
  // Each case pairs the words with the expected last word only; for "is" and "how" that is also
  // the first word, hence the capital.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"can", "you", "see", "it"}, "it?"},
      {{"is", "this", "working"}, "working?"},
      {{"do", "you", "want", "more"}, "more?"},
      {{"what", "is", "a", "codec"}, "codec?"},
      {{"how", "do", "i", "start"}, "start?"},
      {{"where", "are", "the", "files"}, "files?"},
      {{"when", "you", "click", "here"}, "here."},
      {{"what", "we", "need", "is", "a", "file"}, "file."},
      {{"do", "it", "again"}, "again."},
      {{"do", "this", "first"}, "first."},
      {{"is"}, "Is."},
      {{"how"}, "How."},
      {{"this", "is", "it"}, "it."},
  };
  for (const auto& [words, last] : cases) {
    // One-word cases have no second element to show.
    SCOPED_TRACE(words.front() + " " + (words.size() > 1 ? words[1] : ""));
    EXPECT_EQ(punctuated(words).back(), last);
  }
}

}  // namespace
}  // namespace norvane::speech
