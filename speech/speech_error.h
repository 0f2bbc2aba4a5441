#pragma once

#include <string>

namespace norvane::speech {

// A failure as a value: which part of the tool found it, a code within that part and the text that
// the user reads. The tool prints only `localizedDescription`.
struct SpeechError {
  std::string domain;
  int code = 0;
  std::string localizedDescription;
};

// Error domains of this tool.
inline constexpr const char* kAudioErrorDomain = "Speech.Audio";
inline constexpr const char* kRecognizerErrorDomain = "Speech.Recognizer";

}  // namespace norvane::speech
