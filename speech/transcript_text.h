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
// contractions) capitalised, and a full stop after the last word, or a question mark when the
// utterance opens the way only questions do (see isQuestionOpening). Each segment stays the word
// it was; only its letters and the final mark change.
void punctuateUtterance(std::span<TranscriptionSegment> utterance);

// Whether an utterance that starts with these two words (lower case, as the decoder gives them) is
// a question: an auxiliary verb before its subject ("can you", "is it", "do we") or a question
// word before an auxiliary ("what is", "how do", "where are"). A question word alone is not
// enough: narration is full of "when you click", "what we need", "how this works", and a wrong
// question mark misleads more than a missing one.
bool isQuestionOpening(std::string_view first, std::string_view second);

}  // namespace norvane::speech
