#pragma once

// The line of `norvane-speech --capabilities`: the languages this machine has a speech model
// for, and the engines a run would use. Its fields are in docs/capabilities.schema.json.

#include <string>

namespace norvane::speech {

// One compact JSON object with a line feed at its end.
std::string capabilitiesLine(const std::string& version);

}  // namespace norvane::speech
