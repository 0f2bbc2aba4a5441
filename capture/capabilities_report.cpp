/*
 * Turns a platform capability record into one JSON event, copying the values as given and judging
 * none of them. Two small helpers shape the nested entries, so that backends share one layout and
 * features another.
 */
#include "capture/capabilities_report.h"

#include "platform/core/protocol_version.h"

namespace norvane {
namespace {

Json backend(const BackendReport& b) {
  return Json{{"name", b.name}, {"available", b.available}, {"detail", b.detail}};
}

Json feature(const FeatureReport& f) {
  // No name here: the key in the enclosing object identifies the feature, whereas a backend entry
  // also carries its own name.
  return Json{{"available", f.available}, {"reason", f.reason}};
}

}  // namespace

Json capabilitiesEvent(const PlatformCapabilities& caps, const std::string& version) {
  // Both refer into `caps`, which the caller keeps alive for the length of the call.
  const auto& b = caps.backends;
  const auto& f = caps.features;
  return Json{
      {"event", "capabilities"},
      {"program", "norvane-capture"},
      {"version", version},
      {"protocol", kProtocolVersion},
      {"session", Json{{"type", caps.sessionType}, {"reason", caps.sessionReason}}},
      {"backends", Json{{"screen", backend(b.screen)},
                        {"audio", backend(b.audio)},
                        {"camera", backend(b.camera)},
                        {"writer", backend(b.writer)}}},
      {"features", Json{{"screen", feature(f.screen)},
                        {"systemAudio", feature(f.systemAudio)},
                        {"microphone", feature(f.microphone)},
                        {"camera", feature(f.camera)},
                        {"picker", feature(f.picker)},
                        {"telemetry", feature(f.telemetry)},
                        {"smoothCursor", feature(f.smoothCursor)}}},
  };
}

}  // namespace norvane
