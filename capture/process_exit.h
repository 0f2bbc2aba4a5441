#pragma once

#include <functional>

namespace norvane {

// The process ends through here, with status 0 or 1, once the events already emitted are written,
// and without running destructors of objects that other threads may still use. The first caller
// decides how the process ends; any later one (an end of input racing an error being reported, two
// fatal errors at once) waits for that exit instead of replacing its status.
[[noreturn]] void exitProcess(int status);

// The same, with `lastWords` (the error event, say) written first by the caller that ends the
// process, and by no other.
[[noreturn]] void exitProcessAfter(int status, const std::function<void()>& lastWords);

}  // namespace norvane
