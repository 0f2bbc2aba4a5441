#pragma once

#include "platform/services.h"

namespace norvane {

// The whole of norvane-capture on the given services: `--list` prints one `sources` event and
// exits; otherwise command lines are read from standard input until it ends. Never returns: the
// process ends by exit. Test builds of the program pass services with stand-in devices.
[[noreturn]] void runCaptureProgram(int argc, char** argv, PlatformServices services);

}  // namespace norvane
