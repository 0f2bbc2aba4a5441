#include "speech/speech_recognizer.h"

#include "speech/locale_identifier.h"
#include "speech/pocketsphinx_recognizer.h"

namespace norvane::speech {

std::unique_ptr<SpeechRecognizer> makeSpeechRecognizer(const std::string& localeIdentifier) {
  const LocaleParts locale = parseLocaleIdentifier(localeIdentifier);
  // The one model this machine can have: pocketsphinx's US English. Another engine joins here with
  // the locales its installed models cover.
  if (locale.language == "en" && (locale.region.empty() || locale.region == "US")) {
    return std::make_unique<PocketsphinxRecognizer>(usEnglishPocketsphinxModel());
  }
  return nullptr;
}

}  // namespace norvane::speech
