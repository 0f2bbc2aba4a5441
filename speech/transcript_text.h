#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "speech/speech_recognizer.h"

namespace norvane::speech {

// The text of a decoder word as a reader should see it: pronunciation variant tags such as the
// "(2)" of "was(2)" removed. Null for tokens that are not speech: sentence and silence markers
// ("<s>", "</s>", "<sil>") and filler words ("[NOISE]", "[SPEECH]", "++BREATH++").
std::optional<std::string> spokenWord(std::string_view decoderWord);

// Makes one utterance read as a sentence: a capital first letter, the pronoun "I" (and its
// contractions) capitalised, and a full stop after the last word. Each segment stays the word it
// was; only its letters and the final stop change.
void punctuateUtterance(std::span<TranscriptionSegment> utterance);

}  // namespace norvane::speech
