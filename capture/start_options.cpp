#include "capture/start_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "capture/capture_error.h"

namespace norvane {
namespace {

// One row per option: the key, and how a value of the right type is stored. Rows ignore values
// of any other type, which leaves the default in place.
struct OptionRow {
  const char* key;
  std::function<void(StartOptions&, const Json&)> read;
};

auto stringInto(std::string StartOptions::*member) {
  return [member](StartOptions& o, const Json& v) {
    if (v.is_string()) o.*member = v.get<std::string>();
  };
}
auto optionalStringInto(std::optional<std::string> StartOptions::*member) {
  return [member](StartOptions& o, const Json& v) {
    if (v.is_string()) o.*member = v.get<std::string>();
  };
}
auto boolInto(bool StartOptions::*member) {
  return [member](StartOptions& o, const Json& v) {
    if (v.is_boolean()) o.*member = v.get<bool>();
  };
}

std::optional<RegionOption> readRegion(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  RegionOption region;
  for (const auto& [key, member] : v.items()) {
    // Any member that is not a number (extra ones included) makes the whole region absent.
    if (!member.is_number()) return std::nullopt;
    double number = member.get<double>();
    if (key == "x") region.x = number;
    if (key == "y") region.y = number;
    if (key == "width") region.width = number;
    if (key == "height") region.height = number;
  }
  return region;
}

const OptionRow kOptionTable[] = {
    {"source", stringInto(&StartOptions::source)},
    {"video", stringInto(&StartOptions::video)},
    {"cameraPath", stringInto(&StartOptions::cameraPath)},
    {"fps", [](StartOptions& o, const Json& v) { o.fps = wholeNumber(v); }},
    {"microphone", optionalStringInto(&StartOptions::microphone)},
    {"camera", optionalStringInto(&StartOptions::camera)},
    {"region", [](StartOptions& o, const Json& v) { o.region = readRegion(v); }},
    {"cursor", boolInto(&StartOptions::cursor)},
    {"cursorMode", optionalStringInto(&StartOptions::cursorMode)},
    {"editableCursor", boolInto(&StartOptions::editableCursor)},
    {"clicks", boolInto(&StartOptions::clicks)},
    {"systemAudio", boolInto(&StartOptions::systemAudio)},
    {"progress",
     [](StartOptions& o, const Json& v) {
       // A positive number of seconds; 0, a negative or any other value leaves the events off.
       if (!v.is_number()) return;
       const double seconds = v.get<double>();
       if (!std::isfinite(seconds) || seconds <= 0) return;
       o.progressSeconds = std::max(seconds, StartOptions::kShortestProgressSeconds);
     }},
    {"countdown",
     [](StartOptions& o, const Json& v) {
       if (auto seconds = wholeNumber(v)) {
         o.countdownSeconds = std::min(*seconds, StartOptions::kLongestCountdownSeconds);
       }
     }},
};

}  // namespace

std::optional<int64_t> wholeNumber(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::vector<std::string> startOptionKeys() {
  std::vector<std::string> keys;
  for (const auto& row : kOptionTable) keys.emplace_back(row.key);
  return keys;
}

StartOptions readStartOptions(const Json& command) {
  StartOptions options;
  if (!command.is_object()) return options;
  for (const auto& row : kOptionTable) {
    auto it = command.find(row.key);
    if (it != command.end()) row.read(options, *it);
  }
  return options;
}

Status checkFrameRate(int64_t fps) {
  if (fps >= 1 && fps <= std::numeric_limits<int32_t>::max()) return Status::success();
  return Error(kCaptureErrorDomain, kFrameRateInvalid,
               "The frame rate must be a whole number of frames per second from 1 to 2147483647.");
}

Status checkOutputPaths(const StartOptions& options) {
  for (const std::string* path : {&options.video, &options.cameraPath}) {
    if (path->find('\0') != std::string::npos) {
      return Error(kCaptureErrorDomain, kOutputPathInvalid,
                   "The output path cannot be used: it contains a NUL character.");
    }
  }
  // Every file the recording will create is free now, so that a name already taken (a file, a
  // link, a folder) fails the start before anything is recorded rather than a second into it.
  // The writers still create each file exclusively: one that appears meanwhile is refused then.
  std::vector<std::string> creates = {options.video};
  if (options.systemAudio) creates.push_back(options.video + kSystemAudioSuffix);
  if (options.microphone) creates.push_back(options.video + kMicrophoneSuffix);
  if (options.camera) creates.push_back(options.cameraPath);
  for (const std::string& path : creates) {
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0) {
      return Error("NSPOSIXErrorDomain", EEXIST,
                   "A file already exists at " + path + "; it is left untouched.");
    }
  }
  if (options.camera && !options.cameraPath.empty()) {
    const std::string& video = options.video;
    for (const std::string& taken :
         {video, video + kSystemAudioSuffix, video + kMicrophoneSuffix, video + kSidecarSuffix}) {
      if (options.cameraPath == taken) {
        return Error(kCaptureErrorDomain, kOutputPathInvalid,
                     "The camera path names another file of the same recording.");
      }
    }
  }
  return Status::success();
}

}  // namespace norvane
