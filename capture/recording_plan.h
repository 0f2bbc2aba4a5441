#pragma once

// The pure decisions of a `start`: which content a source names, and how the stream is set up
// for it (region, picture size, cursor and click rules).

#include <string>
#include <utility>

#include "capture/start_options.h"
#include "platform/core/error.h"
#include "platform/screen_capture.h"

namespace norvane {

// Build-time constants of the tool.
inline constexpr const char* kStudioBundleIdentifier = "com.kestrava.studio";

// Fixed settings of a recording.
inline constexpr int64_t kLargestPictureSide = 3840;
inline constexpr int64_t kSmallestPictureSide = 2;
inline constexpr double kSmallestRegionSide = 64;
inline constexpr int kStreamQueueDepth = 6;
inline constexpr int kAudioSampleRate = 48000;
inline constexpr int kAudioChannelCount = 2;
inline constexpr const char* kDefaultMicrophone = "default";

struct ResolvedSource {
  ContentFilter filter;
  Rect frame;  // the source frame in global coordinates
  bool displaySource = false;
  bool windowSource = false;
};

// "screen:<display id>" or "window:<window id>" against the current content; anything else
// fails with code 7.
Result<ResolvedSource> resolveSource(const std::string& source, const ShareableContent& content,
                                     const std::string& studioBundleID);

// The source of content picked in the picker: a picked display is a display source and a picked
// window a window source, with their own frames; anything else keeps the filter's content
// rectangle and counts as neither. A picked display leaves out the studio's own windows.
ResolvedSource resolvePickedContent(const ContentFilter& picked, const std::string& studioBundleID);

struct StreamPlan {
  StreamConfiguration config;
  Rect captureBounds;
  bool clickTelemetry = false;
  bool shapeTelemetry = false;
  bool smooth = false;
  // Clicks drawn into the picture: asked for only for picked content that is neither a display
  // nor a window, which the X11 picker never gives. No Linux backend draws clicks; the studio
  // draws its own from `cursor-click` events.
  bool drawsClicks = false;
};

// The stream configuration for `source`; fails with code 8 for a region that is too small or
// not inside the source.
Result<StreamPlan> planStream(const StartOptions& options, const ResolvedSource& source);

// The encoded picture size for an area of that many pixels: never enlarged, longer side at most
// 3840, sides even and at least 2.
std::pair<int64_t, int64_t> pictureSize(double pixelWidth, double pixelHeight);

// The "Capture" errors raised while starting.
Error sourceUnavailableError();  // code 7
Error regionError();             // code 8: outside the source
Error regionTooSmallError();     // code 8: below kSmallestRegionSide on a side
Error microphoneAccessError();   // code 2

}  // namespace norvane
