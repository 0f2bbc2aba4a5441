#pragma once

#include <cstdio>
#include <string>

#include "capture/capture.h"

namespace norvane {

// Reads command lines from `input` until it ends (blocking; run on the input thread), starting
// one job per `start` or `stop` object and the end-of-input job at the end, which exits the
// process with status 0 once nothing is left running. Lines that are not JSON objects, and
// objects without a known `command`, are dropped without a reply.
void runCommandLoop(Capture& recorder, std::FILE* input);

// The job for one command object.
Task<void> commandJob(Capture& recorder, Json command);

}  // namespace norvane
