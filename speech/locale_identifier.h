#pragma once

#include <string>

namespace norvane::speech {

// The parts of a locale identifier that choose a speech model.
struct LocaleParts {
  std::string language;  // lower case, "en"
  std::string region;    // upper case, "US"; empty when the identifier names none
};

// Reads identifiers in the forms people pass: "en-US", "en_US", "en", "en-Latn-US", and the POSIX
// "en_US.UTF-8" or "en_US@euro" of a LANG variable. Case does not matter. Anything unreadable gives
// empty parts, which no model matches.
LocaleParts parseLocaleIdentifier(const std::string& identifier);

}  // namespace norvane::speech
