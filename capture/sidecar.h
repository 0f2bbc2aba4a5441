#pragma once

#include <string>

#include "capture/protocol.h"
#include "platform/core/error.h"

namespace norvane {

// Writes `result` as compact JSON to `path` atomically: a temporary file in the same folder,
// flushed to disk, then renamed over `path`. An older file at `path` is replaced; a reader never
// sees a half-written one.
Status writeSidecar(const std::string& path, const Json& result);

}  // namespace norvane
