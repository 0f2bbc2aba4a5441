#pragma once

namespace norvane {

// The version of what the three programs say to the studio (their commands, options, events and
// outputs), reported by `--capabilities`. It rises by one with every change a studio may want to
// know of before it relies on it (an event, an option, a field); what a version defines keeps its
// meaning in every later one.
inline constexpr int kProtocolVersion = 1;

}  // namespace norvane
