#pragma once

// What norvane-capture can do on this machine, as its `--capabilities` report says it: the kind
// of desktop session, the backend of each service and the features that work. Asked of each
// backend cheaply, and only of services that a recording would use too (the display, the sound
// server, the camera nodes, the screen-cast portal on Wayland); nothing is recorded.

#include <cstddef>
#include <cstdlib>
#include <string>
#include <utility>

namespace norvane {

// The desktop session a recording would run in. Decided from the environment alone.
struct SessionChoice {
  bool wayland = false;
  std::string reason;  // which variables decided it, in words
};
SessionChoice chooseSession();

struct BackendReport {
  std::string name;  // "x11", "wayland", "pulseaudio", "pipewire-pulse", "v4l2", "ffmpeg", "none"
  bool available = false;
  std::string detail;  // what it found (the display, the server's name), or why it is unavailable
};

struct FeatureReport {
  bool available = false;
  std::string reason;
};

// The words the probes are put together from, shared by the program and its modules.
inline FeatureReport yes(std::string reason) {
  return {true, std::move(reason)};
}
inline FeatureReport no(std::string reason) {
  return {false, std::move(reason)};
}
// An environment variable's value, "" when unset.
inline std::string environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
// "1 camera", "2 cameras".
inline std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

struct PlatformCapabilities {
  std::string sessionType;  // "x11" or "wayland"
  std::string sessionReason;
  struct {
    BackendReport screen, audio, camera, writer;
  } backends;
  // Recording a display or window, the system audio, a microphone, a camera, the interactive
  // picker, click and cursor telemetry, and a smooth cursor (the studio draws it from the
  // telemetry).
  struct {
    FeatureReport screen, systemAudio, microphone, camera, picker, telemetry, smoothCursor;
  } features;
};

// Asks each backend this build has. Takes a moment (each service is connected to once); any
// thread.
PlatformCapabilities probePlatformCapabilities();

}  // namespace norvane
