/*
 * Pins down which locale identifiers makeSpeechRecognizer turns into a recognizer and which give
 * null.
 */
#include "speech/speech_recognizer.h"

#include <gtest/gtest.h>

namespace norvane::speech {
namespace {

TEST(SpeechRecognizer, UsEnglishIsTheOneInstalledLanguage) {
  for (const char* locale : {"en-US", "en_US", "en", "en_US.UTF-8"}) {
    SCOPED_TRACE(locale);
    const auto recognizer = makeSpeechRecognizer(locale);
    ASSERT_NE(recognizer, nullptr);
    // Fails where the model is not installed, since the factory checks only the locale.
    EXPECT_TRUE(recognizer->supportsOnDeviceRecognition());
  }
  // en-GB matches on language and is refused for its region alone.
  for (const char* locale : {"en-GB", "fr-FR", "de", "", "xx-YY"}) {
    SCOPED_TRACE(locale);
    EXPECT_EQ(makeSpeechRecognizer(locale), nullptr);
  }
}

}  // namespace
}  // namespace norvane::speech
