#pragma once

// The event side of the control protocol: one compact JSON object per line on standard output,
// keys sorted at every depth, each line written whole by the event output's own thread
// (capture/event_output.h), so that a reader that stops reading holds up no capture.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/core/geometry.h"

namespace norvane {

// std::map keeps keys in byte order, which is the order the events promise.
using Json = nlohmann::json;

// Serialises `event` and queues it as one line; never waits for the reader. An event that
// cannot be serialised (a non-finite number, a string that is not UTF-8) is dropped without a
// trace; write errors (a reader that went away) are ignored. Cursor shapes and camera previews
// may be replaced by a newer one of their kind while a slow reader lets lines pile up; every
// other event is kept. Callable from any thread.
void emit(const Json& event);

// Writes the `error` event for `error` (after every event queued before it) and ends the process
// with status 1.
[[noreturn]] void fail(const Error& error);

// The rectangle map of the events.
Json rect(const Rect& r);

// The event line for `event`, or nothing when it cannot be serialised.
std::optional<std::string> eventLine(const Json& event);

// Where event lines go; standard output unless a test points it elsewhere. What was queued before
// is written to the old place first.
void setEventOutputForTesting(int fd);

// Returns once every event emitted before has been written (or lost to a broken descriptor).
void flushEvents();

}  // namespace norvane
