/*
 * Runs a table of identifiers through parseLocaleIdentifier and compares both parts, with the
 * readable forms first and then the rejected ones, which must leave both empty.
 */
#include "speech/locale_identifier.h"

#include <gtest/gtest.h>

namespace norvane::speech {
namespace {

TEST(LocaleIdentifier, ReadsTheFormsPeoplePass) {
  struct Case {
    const char* identifier;
    const char* language;
    const char* region;
  };
  // "en-USA" is rejected because a three-character region must be digits, as in "419".
  const Case cases[] = {
      {"en-US", "en", "US"},
      {"en_US", "en", "US"},
      {"en", "en", ""},
      {"EN-us", "en", "US"},
      {"en_US.UTF-8", "en", "US"},
      {"de_DE@euro", "de", "DE"},
      {"en-Latn-US", "en", "US"},
      {"es-419", "es", "419"},
      {"fr-FR", "fr", "FR"},
      {"en-US-POSIX", "en", "US"},
      {"", "", ""},
      {"not a locale", "", ""},
      {"e", "", ""},
      {"en-", "", ""},
      {"en-USA", "", ""},
      {"123", "", ""},
  };
  for (const Case& c : cases) {
    // Names the identifier in a failure, as all rows share the same two checks.
    SCOPED_TRACE(c.identifier);
    const LocaleParts parts = parseLocaleIdentifier(c.identifier);
    EXPECT_EQ(parts.language, c.language);
    EXPECT_EQ(parts.region, c.region);
  }
}

}  // namespace
}  // namespace norvane::speech
