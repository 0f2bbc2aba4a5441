#pragma once

// The `start` command's options, read in one place with the protocol's type rules: a member of
// the wrong type counts as absent and takes its default.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/protocol.h"
#include "platform/core/error.h"

namespace norvane {

// The files of a recording other than the camera's are named after the video path.
inline constexpr const char* kSystemAudioSuffix = ".system.m4a";
inline constexpr const char* kMicrophoneSuffix = ".microphone.m4a";
inline constexpr const char* kSidecarSuffix = ".json";

struct RegionOption {
  // Absent members take their defaults when the region is placed on the source.
  std::optional<double> x, y, width, height;
};

struct StartOptions {
  std::string source;
  std::string video;
  std::string cameraPath;
  std::optional<int64_t> fps;  // absent: the default frame rate
  std::optional<std::string> microphone;
  std::optional<std::string> camera;
  std::optional<RegionOption> region;
  bool cursor = true;
  std::optional<std::string> cursorMode;
  bool editableCursor = false;
  bool clicks = false;
  bool systemAudio = false;
  int64_t countdownSeconds = 0;  // already capped at kLongestCountdownSeconds
  // Seconds between `progress` events; absent: none (the events are exactly those without it).
  // Raised to kShortestProgressSeconds.
  std::optional<double> progressSeconds;

  static constexpr int64_t kDefaultFps = 30;
  static constexpr int64_t kLongestCountdownSeconds = 5;
  static constexpr double kShortestProgressSeconds = 0.1;

  int64_t frameRate() const { return fps.value_or(kDefaultFps); }
  bool smoothRequested() const { return editableCursor || cursorMode == "smooth"; }
};

// Reads the options of a `start` command object. Never fails: wrong types are absent.
StartOptions readStartOptions(const Json& command);

// The keys readStartOptions() reads, in its order: what docs/commands.schema.json must describe.
std::vector<std::string> startOptionKeys();

// A frame rate the recording can run at: positive and within 32 bits. A zero or negative rate
// would give no valid end time, so such a start is refused with this error.
Status checkFrameRate(int64_t fps);

// Output paths the recording can create as given: none holds a NUL character (the system would
// cut the name there and the files would land on a shorter path, the sidecar onto the video),
// the camera file is none of the files named after the video, and nothing exists yet at any path
// the recording will create (the video, the audio files it asks for, the camera file). Checked
// before anything is created.
Status checkOutputPaths(const StartOptions& options);

// A JSON number with a whole value that fits in 64 bits (30 and 30.0 both count; 29.5 does not).
std::optional<int64_t> wholeNumber(const Json& value);

}  // namespace norvane
