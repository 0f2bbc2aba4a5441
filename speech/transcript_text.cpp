/*
 * Strips decoder tokens down to readable words and, separately, turns an utterance's segments into
 * a sentence in place. The question test matches exact lower-case strings against the constant
 * tables below, so it has to see the words before a capital or final mark is written. No state is
 * kept between calls.
 */
#include "speech/transcript_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>

namespace norvane::speech {
namespace {

bool isPronounI(std::string_view word) {
  static constexpr std::array<std::string_view, 5> kForms = {"i", "i'm", "i'll", "i've", "i'd"};
  for (std::string_view form : kForms) {
    if (word == form) return true;
  }
  return false;
}

// N is deduced from the array, so tables of different lengths share this exact, case-sensitive
// search.
template <size_t N>
bool isOneOf(std::string_view word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// "do" and its forms open commands as often as questions ("do this", "do it again"): only a
// personal pronoun after them makes a question.
constexpr std::string_view kDoForms[] = {"do", "does", "did", "don't", "doesn't", "didn't"};
constexpr std::string_view kOtherAuxiliaries[] = {
    "is",       "are",       "am",      "was",    "were",    "can",   "could",    "will",
    "would",    "should",    "shall",   "may",    "might",   "must",  "have",     "has",
    "had",      "isn't",     "aren't",  "wasn't", "weren't", "can't", "couldn't", "won't",
    "wouldn't", "shouldn't", "haven't", "hasn't", "hadn't",  "cannot"};
constexpr std::string_view kPersonalPronouns[] = {"i", "you", "we", "they", "he", "she"};
// Accepted only after kOtherAuxiliaries: "is this" opens a question, while "do this" stays a
// command.
constexpr std::string_view kOtherSubjects[] = {"it",    "this",   "that",    "there",   "these",
                                               "those", "anyone", "anybody", "everyone"};
constexpr std::string_view kQuestionWords[] = {"who", "what", "when",  "where",
                                               "why", "how",  "which", "whose"};

// The cast matters because toupper is undefined for negative values other than EOF, which a
// non-ASCII byte can be where char is signed.
char upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

std::optional<std::string> spokenWord(std::string_view decoderWord) {
  if (decoderWord.empty()) return std::nullopt;
  const char first = decoderWord.front();
  if (first == '<' || first == '[' || first == '+') return std::nullopt;
  // "word(2)": the dictionary's second pronunciation of "word".
  if (decoderWord.back() == ')') {
    const size_t open = decoderWord.rfind('(');
    // For "was(2)" the last "(" is at 3, leaving "was". A token that starts with its only "(",
    // such as "(2)", is kept whole instead of becoming empty.
    if (open != std::string_view::npos && open > 0) decoderWord = decoderWord.substr(0, open);
  }
  if (decoderWord.empty()) return std::nullopt;
  return std::string(decoderWord);
}

bool isQuestionOpening(std::string_view first, std::string_view second) {
  if (isOneOf(first, kDoForms)) return isOneOf(second, kPersonalPronouns);
  if (isOneOf(first, kOtherAuxiliaries)) {
    return isOneOf(second, kPersonalPronouns) || isOneOf(second, kOtherSubjects);
  }
  if (isOneOf(first, kQuestionWords)) {
    // "how do" matches the first table and "what is" the second; "what we" matches neither and
    // stays a statement.
    return isOneOf(second, kDoForms) || isOneOf(second, kOtherAuxiliaries);
  }
  return false;
}

void punctuateUtterance(std::span<TranscriptionSegment> utterance) {
  if (utterance.empty()) return;
  // Decided before the edits below, since "Can" would no longer match "can". A single word is
  // never a question, and the size check also guards the second element.
  const bool question =
      utterance.size() >= 2 && isQuestionOpening(utterance[0].substring, utterance[1].substring);
  for (TranscriptionSegment& segment : utterance) {
    if (isPronounI(segment.substring)) segment.substring.front() = 'I';
  }
  std::string& first = utterance.front().substring;
  if (!first.empty()) first.front() = upper(first.front());
  std::string& last = utterance.back().substring;
  // A word that already ends in a full stop or question mark keeps it, whatever the opening
  // suggests; an empty last segment gets no mark.
  if (!last.empty() && last.back() != '.' && last.back() != '?') {
    last.push_back(question ? '?' : '.');
  }
}

}  // namespace norvane::speech
