#pragma once

// The line of `kestrava-segment --capabilities`: the model the program would read and the engines
// a run would use. Its fields are in docs/capabilities.schema.json.

#include <string>

namespace kestrava {

// One compact JSON object with a line feed at its end.
std::string capabilitiesLine(const std::string& version);

}  // namespace kestrava
