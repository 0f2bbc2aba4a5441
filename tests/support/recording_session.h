#pragma once

// Driving one recording of norvane-capture through its standard streams, and reading the files it
// wrote back with ffprobe: what the end-to-end tests of the X11 and the Wayland desktop share.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "tests/support/child_process.h"

namespace norvane::test {

// Sends a start command with the options of `start`, then waits up to `patience` each for the
// `prepared` and the `started` event. Returns both; one that did not come is null, and a failure
// of the running test.
std::pair<nlohmann::json, nlohmann::json> startRecording(ChildProcess& capture,
                                                         nlohmann::json start,
                                                         std::chrono::seconds patience);

// Sends a stop command and waits up to a minute for the `finished` event (null, and a failure of
// the running test, when it does not come).
nlohmann::json stopRecording(ChildProcess& capture);

// ffprobe's JSON for `path` with its frames counted, showing `entries` (ffprobe's -show_entries,
// e.g. "stream=codec_name,width:format=duration"). An empty object, and a failure of the running
// test, when ffprobe fails.
nlohmann::json probeCounted(const std::string& path, const std::string& entries);

// The entries expectVideoMatches reads.
inline constexpr const char* kVideoProbeEntries =
    "stream=codec_name,profile,width,height,nb_read_frames,duration:format=duration";

// The screen file, probed with kVideoProbeEntries, matches the `finished` event: one H.264 track
// of `width` x `height`, lasting exactly N/fps (N at least 1) as the event says, and holding
// every frame the event counts, plus at most the writer's keep-alive repeats (one a second, the
// first after half a second) and the one picture the encoder holds back.
void expectVideoMatches(const nlohmann::json& probe, const nlohmann::json& finished, int width,
                        int height, int fps);

}  // namespace norvane::test
