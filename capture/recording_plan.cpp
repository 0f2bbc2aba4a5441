/*
 * Turns the choice of a source and the options of a start into the settings of a capture stream. A
 * source string is looked up in the current content by resolveSource, while content from the
 * picker goes through resolvePickedContent. Both give a ResolvedSource, whose filter, frame and
 * display or window flag planStream combines with the options into picture size, bounds, cursor
 * and telemetry. The functions keep no state between calls, and failures come back as Error
 * values.
 */
#include "capture/recording_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "capture/capture_error.h"
#include "capture/start_options.h"

namespace norvane {
namespace {

// The digits after a prefix as an unsigned 32-bit number: one or more decimal digits, nothing
// else, no larger than 4294967295.
std::optional<uint32_t> parseIdentifier(const std::string& text, size_t from) {
  if (text.size() <= from) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the value is at most 42949672959 when it is refused and cannot
    // overflow 64 bits, however long the text. Leading zeros are accepted: "007" is 7.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Scales one side and rounds it down to an even whole number: 1081 at a reduction of 1 becomes
// 1080.
int64_t evenSide(double pixels, double reduction) {
  double scaled = std::trunc(pixels * reduction);
  if (!(scaled >= 2)) return kSmallestPictureSide;  // also catches NaN
  // The limit is applied while the value is still a double, because converting one too large for
  // int64_t is undefined.
  auto side = static_cast<int64_t>(std::min(scaled, static_cast<double>(kLargestPictureSide)));
  return side & ~int64_t{1};
}

}  // namespace

Error sourceUnavailableError() {
  return Error(kCaptureErrorDomain, kSourceUnavailable,
               "The selected screen or window is no longer available. Refresh sources and choose "
               "again.");
}

Error regionError() {
  return Error(kCaptureErrorDomain, kRegionInvalid,
               "The recording region must fit inside the selected display.");
}

// Shares its code with regionError, so only the message tells the two apart.
Error regionTooSmallError() {
  return Error(kCaptureErrorDomain, kRegionInvalid,
               "The recording region must be at least 64 by 64 pixels.");
}

Error microphoneAccessError() {
  return Error(
      kCaptureErrorDomain, kMicrophoneAccessRefused,
      "The microphone cannot be used: the sound server (PulseAudio, or PipeWire's PulseAudio "
      "service) cannot be reached. Start it, or check PULSE_SERVER, then try again.");
}

Result<ResolvedSource> resolveSource(const std::string& source, const ShareableContent& content,
                                     const std::string& studioBundleID) {
  if (startsWith(source, "screen:")) {
    // Both prefixes, "screen:" and "window:", are 7 characters long, so the number starts at index
    // 7.
    if (auto id = parseIdentifier(source, 7)) {
      for (const auto& display : content.displays) {
        if (display.displayID != *id) continue;
        ResolvedSource resolved;
        resolved.filter.kind = ContentFilter::Kind::kDisplay;
        resolved.filter.display = display;
        resolved.filter.style = ContentFilter::Style::kDisplay;
        resolved.filter.contentRect = display.frame;
        // The studio is excluded only if it is among the listed applications.
        for (const auto& app : content.applications) {
          if (app.bundleIdentifier == studioBundleID) {
            resolved.filter.excludedBundleIDs.push_back(app.bundleIdentifier);
          }
        }
        resolved.frame = display.frame;
        resolved.displaySource = true;
        return resolved;
      }
    }
  } else if (startsWith(source, "window:")) {
    if (auto id = parseIdentifier(source, 7)) {
      for (const auto& window : content.windows) {
        if (window.windowID != *id) continue;
        ResolvedSource resolved;
        resolved.filter.kind = ContentFilter::Kind::kWindow;
        resolved.filter.window = window;
        resolved.filter.style = ContentFilter::Style::kWindow;
        resolved.filter.contentRect = window.frame;
        resolved.frame = window.frame;
        resolved.windowSource = true;
        return resolved;
      }
    }
  }
  // An unknown prefix, a malformed number and an identifier that is no longer listed all end here.
  return sourceUnavailableError();
}

// Cannot fail. Style and kind must agree for content to count as a display or a window; anything
// else keeps contentRect as its frame and has neither flag set.
ResolvedSource resolvePickedContent(const ContentFilter& picked,
                                    const std::string& studioBundleID) {
  ResolvedSource resolved;
  resolved.filter = picked;
  resolved.frame = picked.contentRect;
  if (picked.style == ContentFilter::Style::kDisplay &&
      picked.kind == ContentFilter::Kind::kDisplay) {
    resolved.frame = picked.display.frame;
    resolved.displaySource = true;
    // Replaces any exclusions the picked filter came with, and needs no application list, unlike
    // resolveSource.
    resolved.filter.excludedBundleIDs = {studioBundleID};
  } else if (picked.style == ContentFilter::Style::kWindow &&
             picked.kind == ContentFilter::Kind::kWindow) {
    resolved.frame = picked.window.frame;
    resolved.windowSource = true;
  }
  return resolved;
}

// One factor serves both sides, so the proportions hold apart from rounding: a width of twice the
// limit halves the height too. The factor never exceeds 1, so small pictures are not enlarged.
std::pair<int64_t, int64_t> pictureSize(double pixelWidth, double pixelHeight) {
  double larger = std::max(pixelWidth, pixelHeight);
  double reduction =
      larger > 0 ? std::min(1.0, static_cast<double>(kLargestPictureSide) / larger) : 1.0;
  return {evenSide(pixelWidth, reduction), evenSide(pixelHeight, reduction)};
}

Result<StreamPlan> planStream(const StartOptions& options, const ResolvedSource& source) {
  StreamPlan plan;
  StreamConfiguration& config = plan.config;
  double scale = source.filter.pointPixelScale;
  // `area` is relative to the source's own corner, whereas captureBounds is in the coordinates of
  // the source's frame.
  Rect area{0, 0, source.frame.width, source.frame.height};
  plan.captureBounds = source.frame;

  if (options.region) {
    // A missing width or height means the full side of the source, not what is left beside x or y.
    // On a source 1920 wide, x = 100 alone gives 100 + 1920 = 2020 and fails the fit below.
    Rect region{options.region->x.value_or(0), options.region->y.value_or(0),
                options.region->width.value_or(source.frame.width),
                options.region->height.value_or(source.frame.height)};
    // A region that is too small says so: "must fit" would send the user looking for an edge
    // it does not cross.
    if (!(region.width >= kSmallestRegionSide && region.height >= kSmallestRegionSide)) {
      return regionTooSmallError();
    }
    // Touching the far edge is allowed: x = 1820 with a width of 100 just fits a width of 1920.
    bool fits = region.x >= 0 && region.y >= 0 && region.x + region.width <= source.frame.width &&
                region.y + region.height <= source.frame.height;
    if (!fits) return regionError();
    config.sourceRect = region;
    area = region;
    plan.captureBounds =
        Rect{source.frame.x + region.x, source.frame.y + region.y, region.width, region.height};
  }

  // The scale takes the area from points to pixels: at a scale of 2, a 100 by 100 region asks for
  // 200 by 200 before the size limit.
  auto [w, h] = pictureSize(area.width * scale, area.height * scale);
  config.width = w;
  config.height = h;
  config.minimumFrameInterval = MediaTime::make(1, static_cast<int32_t>(options.frameRate()));
  config.queueDepth = kStreamQueueDepth;

  // A smooth request for anything but a display is dropped without an error, and the cursor option
  // then applies.
  bool smooth = source.displaySource && options.smoothRequested();
  plan.smooth = smooth;
  if (source.displaySource) {
    config.showsCursor = smooth ? false : options.cursor;
    plan.clickTelemetry = true;
    plan.shapeTelemetry = true;
  } else if (source.windowSource) {
    config.showsCursor = options.cursor;
    plan.clickTelemetry = true;
    plan.shapeTelemetry = false;
  } else {
    config.showsCursor = options.cursor;
    // Only content without click telemetry has its clicks drawn on request.
    plan.drawsClicks = options.clicks;
  }

  config.capturesAudio = options.systemAudio;
  config.pixelFormat = kPixelFormatBGRA;
  config.sampleRate = kAudioSampleRate;
  config.channelCount = kAudioChannelCount;
  if (options.microphone) {
    config.captureMicrophone = true;
    // The default microphone is captured with the device ID left unset; only a specific choice is
    // passed on.
    if (*options.microphone != kDefaultMicrophone)
      config.microphoneCaptureDeviceID = *options.microphone;
  }
  return plan;
}

}  // namespace norvane
