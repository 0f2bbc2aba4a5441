#pragma once

// The screen capture service: what can be recorded (displays, windows), and streams that deliver
// screen pictures and audio as sample buffers on a serial queue of the caller's choosing. The X11
// backend lives in platform/x11, audio in platform/pulse; fakes in fake_screen_capture.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/dispatch/serial_queue.h"
#include "platform/core/error.h"
#include "platform/core/geometry.h"
#include "platform/core/media_time.h"
#include "platform/core/sample_buffer.h"

namespace norvane {

struct Display {
  uint32_t displayID = 0;  // stable for the life of the display server, unique per display
  Rect frame;              // global coordinates
  int64_t width = 0;       // points
  int64_t height = 0;
};

struct RunningApplication {
  std::string bundleIdentifier;
  std::string applicationName;
};

struct Window {
  uint32_t windowID = 0;
  int64_t windowLayer = 0;  // 0 for ordinary application windows
  Rect frame;
  std::optional<std::string> title;
  std::optional<RunningApplication> owningApplication;
};

struct ShareableContent {
  std::vector<Display> displays;  // stable order
  std::vector<Window> windows;    // stable order (front to back is not promised)
  std::vector<RunningApplication> applications;
};

// What a stream records: one display minus the windows of some applications, or one window by
// itself (captured from its own contents, so windows above it do not show).
struct ContentFilter {
  enum class Kind { kDisplay, kWindow };
  // What a picker says it picked; content named by identifier says the same as its kind.
  enum class Style { kNone = 0, kWindow = 1, kDisplay = 2 };
  Kind kind = Kind::kDisplay;
  Display display;  // kDisplay
  // kDisplay. The X11 backend cannot leave windows out of a display's picture (that takes a
  // compositor), so there the studio's own windows show.
  std::vector<std::string> excludedBundleIDs;
  Window window;  // kWindow
  double pointPixelScale = 1.0;
  Rect contentRect;
  Style style = Style::kNone;
};

// The one picture format the backends deliver: 32-bit BGRA ('BGRA' as a four-character code).
inline constexpr uint32_t kPixelFormatBGRA = 0x42475241;
// The largest picture side a stream accepts.
inline constexpr int64_t kLargestStreamSide = 16384;

// Stream settings. Pictures are delivered at width × height (scaled from the source rectangle
// when the sizes differ), at most one per minimumFrameInterval, with at most queueDepth pictures
// in flight.
struct StreamConfiguration {
  std::optional<Rect> sourceRect;  // relative to the display or window; absent: all of it
  int64_t width = 0;
  int64_t height = 0;
  MediaTime minimumFrameInterval;
  int queueDepth = 6;
  bool showsCursor = true;
  bool capturesAudio = false;
  uint32_t pixelFormat = kPixelFormatBGRA;
  int sampleRate = 48000;
  int channelCount = 2;
  bool captureMicrophone = false;
  std::optional<std::string> microphoneCaptureDeviceID;  // absent: the default microphone
};

enum class StreamOutputType : int { kScreen = 0, kAudio = 1, kMicrophone = 2 };

class ScreenStream;

// Receives a stream's buffers and its end. Implemented by the recording controller.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // On the queue registered for `type`, one buffer at a time per queue. Screen buffers carry an
  // image and a frame status; audio buffers carry audio. Times are on the host clock.
  virtual void streamDidOutputSampleBuffer(ScreenStream& stream, const SampleBuffer& buffer,
                                           StreamOutputType type) = 0;
  // Any thread; once, when the stream ends on its own (source gone, display server gone).
  virtual void streamDidStopWithError(ScreenStream& stream, const Error& error) = 0;
};

class ScreenStream {
 public:
  virtual ~ScreenStream() = default;
  // Buffers of `type` are delivered on `queue` once the stream has started. The queue must
  // outlive the stream.
  virtual Status addStreamOutput(StreamOutputType type, SerialQueue& queue) = 0;
  // Each calls its completion once, on any thread, with an error on failure.
  virtual void startCapture(std::function<void(std::optional<Error>)> completion) = 0;
  virtual void stopCapture(std::function<void(std::optional<Error>)> completion) = 0;
};

// What is wrong with a stream request before any backend opens anything, in words for the
// backend's own error (each backend reports it in its own domain); nothing when it can be tried.
std::optional<std::string> streamRequestProblem(const ContentFilter& filter,
                                                const StreamConfiguration& config,
                                                const StreamDelegate* delegate);

class ScreenCaptureService {
 public:
  virtual ~ScreenCaptureService() = default;
  // Answers once, on any thread: the current content, or an error whose localized description
  // says why (for instance a display server that cannot be reached).
  virtual void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                   std::function<void(Result<ShareableContent>)> completion) = 0;
  // `delegate` must outlive the stream.
  virtual Result<std::shared_ptr<ScreenStream>> createStream(const ContentFilter& filter,
                                                             const StreamConfiguration& config,
                                                             StreamDelegate* delegate) = 0;
};

}  // namespace norvane
