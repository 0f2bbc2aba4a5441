#pragma once

#include <string>
#include <vector>

#include "capture/protocol.h"
#include "platform/core/error.h"

namespace norvane {

// Writes `result` as compact JSON to `path` atomically: a temporary file in the same folder,
// flushed to disk, then renamed over `path`. An older summary at `path` is replaced; a reader
// never sees a half-written one. When `path` is one of `recordingFiles` under another name (a
// link, or a path spelled differently), nothing is replaced and the write fails.
Status writeSidecar(const std::string& path, const Json& result,
                    const std::vector<std::string>& recordingFiles = {});

}  // namespace norvane
