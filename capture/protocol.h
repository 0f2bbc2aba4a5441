#pragma once

// The event side of the control protocol: one compact JSON object per line on standard output,
// keys sorted at every depth, each line written whole under one process-wide lock.

#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/core/error.h"
#include "platform/core/geometry.h"

namespace norvane {

// std::map keeps keys in byte order, which is the order the events promise.
using Json = nlohmann::json;

// The one lock around standard output. Held only for the write of one line.
std::mutex& outputLock();

// Serialises `event` and writes it as one line. An event that cannot be serialised (a
// non-finite number, a string that is not UTF-8) is dropped without a trace; write errors (a
// reader that went away) are ignored. Callable from any thread.
void emit(const Json& event);

// Writes the `error` event for `error` and ends the process with status 1, without clean-up.
[[noreturn]] void fail(const Error& error);

// The rectangle map of the events.
Json rect(const Rect& r);

// The event line for `event`, or nothing when it cannot be serialised.
std::optional<std::string> eventLine(const Json& event);

// Where event lines go; standard output unless a test points it elsewhere.
void setEventOutputForTesting(int fd);

}  // namespace norvane
