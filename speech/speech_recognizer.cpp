#include "speech/speech_recognizer.h"

#include <cstdlib>
#include <cstring>

#include "speech/locale_identifier.h"
#include "speech/pocketsphinx_recognizer.h"

namespace norvane::speech {

std::unique_ptr<SpeechRecognizer> makeSpeechRecognizer(const std::string& localeIdentifier) {
  const LocaleParts locale = parseLocaleIdentifier(localeIdentifier);
  // The one model this machine can have: pocketsphinx's US English. Another engine joins here with
  // the locales its installed models cover.
  if (locale.language == "en" && (locale.region.empty() || locale.region == "US")) {
    PocketsphinxSettings settings = defaultPocketsphinxSettings();
    // The switch for the second pass with speaker adaptation: "0" or "off" turns it off, "1" or
    // "on" on; otherwise the default stands.
    if (const char* adaptation = std::getenv(kAdaptationVariable)) {
      if (std::strcmp(adaptation, "0") == 0 || std::strcmp(adaptation, "off") == 0) {
        settings.adaptation.enabled = false;
      } else if (std::strcmp(adaptation, "1") == 0 || std::strcmp(adaptation, "on") == 0) {
        settings.adaptation.enabled = true;
      }
    }
    return std::make_unique<PocketsphinxRecognizer>(usEnglishPocketsphinxModel(),
                                                    std::move(settings));
  }
  return nullptr;
}

}  // namespace norvane::speech
