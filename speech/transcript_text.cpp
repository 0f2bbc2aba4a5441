#include "speech/transcript_text.h"

#include <array>
#include <cctype>

namespace norvane::speech {
namespace {

bool isPronounI(std::string_view word) {
  static constexpr std::array<std::string_view, 5> kForms = {"i", "i'm", "i'll", "i've", "i'd"};
  for (std::string_view form : kForms) {
    if (word == form) return true;
  }
  return false;
}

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
    if (open != std::string_view::npos && open > 0) decoderWord = decoderWord.substr(0, open);
  }
  if (decoderWord.empty()) return std::nullopt;
  return std::string(decoderWord);
}

void punctuateUtterance(std::span<TranscriptionSegment> utterance) {
  if (utterance.empty()) return;
  for (TranscriptionSegment& segment : utterance) {
    if (isPronounI(segment.substring)) segment.substring.front() = 'I';
  }
  std::string& first = utterance.front().substring;
  if (!first.empty()) first.front() = upper(first.front());
  std::string& last = utterance.back().substring;
  if (!last.empty() && last.back() != '.') last.push_back('.');
}

}  // namespace norvane::speech
