/*
 * Cuts the text at the first '.' or '@', then splits the rest at '-' and '_'. Subtags are read
 * left to right as language, optional script and optional region. allOf checks their shape, and
 * mapCase sets the case of the two that are kept.
 */
#include "speech/locale_identifier.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace norvane::speech {
namespace {

bool allOf(std::string_view text, int (*test)(int)) {
  // Empty text fails here, since all_of alone would accept it.
  return !text.empty() && std::all_of(text.begin(), text.end(), [test](char c) {
    return test(static_cast<unsigned char>(c)) != 0;
  });
}

std::string mapCase(std::string_view text, int (*convert)(int)) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(convert(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

LocaleParts parseLocaleIdentifier(const std::string& identifier) {
  std::string_view text = identifier;
  // POSIX decorations: codeset and modifier.
  text = text.substr(0, std::min(text.find('.'), text.find('@')));

  std::vector<std::string_view> subtags;
  size_t start = 0;
  // With <=, a trailing separator yields an empty last subtag: "en-" splits into "en" and "", and
  // the loop below rejects it.
  while (start <= text.size()) {
    const size_t end = std::min(text.find_first_of("-_", start), text.size());
    subtags.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  LocaleParts parts;
  if (subtags.empty() || subtags[0].size() < 2 || subtags[0].size() > 3 ||
      !allOf(subtags[0], isalpha)) {
    return parts;
  }
  for (size_t i = 1; i < subtags.size(); ++i) {
    const std::string_view subtag = subtags[i];
    if (subtag.size() == 4 && allOf(subtag, isalpha) && i == 1) continue;  // script, "Latn"
    if ((subtag.size() == 2 && allOf(subtag, isalpha)) ||
        (subtag.size() == 3 && allOf(subtag, isdigit))) {
      // Nothing after the region is checked, so "en-US-POSIX" still gives "US".
      parts.region = mapCase(subtag, toupper);
      break;
    }
    return {};  // not a locale identifier we can read
  }
  parts.language = mapCase(subtags[0], tolower);
  return parts;
}

}  // namespace norvane::speech
