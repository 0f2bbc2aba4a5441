#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "capture/media/audio_sink.h"
#include "capture/media/video_sink.h"
#include "capture/protocol.h"
#include "capture/recording_plan.h"
#include "capture/start_options.h"
#include "platform/capture_devices.h"
#include "platform/dispatch/job.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/dispatch/timer.h"
#include "platform/geometry.h"
#include "platform/host_clock.h"
#include "platform/media_time.h"
#include "platform/media_writer.h"
#include "platform/screen_capture.h"

namespace norvane {

// The services a controller records with. Not owned; they outlive the controller.
struct CaptureServices {
  ScreenCaptureService* screen = nullptr;
  CaptureDeviceDiscovery* devices = nullptr;
  MediaWriterFactory* writers = nullptr;
};

// The recording controller: one per process, carrying every recording the process makes, one
// after another.
//
// Threads: `start` and `stop` run as jobs (any pool thread, suspended while they wait). The
// stream's buffers, and every field that changes while media flows (`accepting`, `origin`, the
// sinks, the camera image), live on `queue`. Fields that `start` sets before it switches
// `accepting` on reach the queue through that synchronous hop. `stateMutex` guards the few
// fields that several jobs read and write (`stream`, `stopping`, `screenDone`, the stop-finished
// event).
class Capture : public StreamDelegate {
 public:
  explicit Capture(CaptureServices services);
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // StreamDelegate: buffers on `queue`; the stopped report on any thread.
  void streamDidOutputSampleBuffer(ScreenStream& stream, const SampleBuffer& buffer,
                                   StreamOutputType type) override;
  void streamDidStopWithError(ScreenStream& stream, const Error& error) override;

  // Starts a recording with the options of a `start` command. Succeeds once the stream runs;
  // writes `prepared` on the way. The caller hands a failure to `fail`.
  Task<Status> start(Json options);

  // Stops the running recording: finishes every file, writes the sidecar and `finished`. Every
  // failure ends the process through `fatal`. A stop that finds another under way returns once
  // that one has ended.
  Task<void> stop();

  // The end of standard input: stops what runs, then the process may exit with status 0.
  Task<void> endOfInput();

  // Where fatal errors go: `fail` in the program; tests record them instead.
  std::function<void(const Error&)> fatal = [](const Error& e) { fail(e); };
  // The host clock, read for the stop instant; tests set the time.
  std::function<MediaTime()> hostClock = [] { return hostClockNow(); };

  // ---- Fields, in the controller's declaration order ----
  SerialQueue queue{kCaptureQueueLabel};
  std::shared_ptr<ScreenStream> stream;        // guarded by stateMutex_
  std::shared_ptr<void> cameraSession;         // the running camera, when the recording has one
  std::shared_ptr<VideoSink> screenSink;
  std::shared_ptr<VideoSink> cameraSink;
  std::shared_ptr<AudioSink> systemSink;
  std::shared_ptr<AudioSink> micSink;
  std::optional<MediaTime> origin;
  ImageRef cameraFrame;
  MediaTime cameraTime = MediaTime::invalid();
  std::string videoPath;
  std::string cameraPath;
  int64_t fps = StartOptions::kDefaultFps;
  int64_t width = 0;
  int64_t height = 0;
  bool accepting = false;                       // only on `queue`
  bool stopping = false;                        // guarded by stateMutex_
  SerialQueue previewQueue{kPreviewQueueLabel};
  std::counting_semaphore<1> previewGate{1};
  std::shared_ptr<void> previewContext;         // the preview encoder, made with the camera preview
  std::unique_ptr<RepeatingTimer> shapeTimer;   // on the main queue
  std::vector<uint8_t> lastCursorData;
  Point lastCursorHotSpot{-1, -1};
  std::unique_ptr<RepeatingTimer> clickTimer;   // on `queue`
  Rect captureBounds;
  bool clickTelemetry = false;
  bool shapeTelemetry = false;
  bool leftDown = false;
  bool rightDown = false;
  double lastPreview = 0;
  bool screenDone = true;                       // guarded by stateMutex_
  std::optional<ContentFilter> chosenFilter;

 private:
  Task<Status> startSequence(StartOptions options);
  Task<Status> stopSequence();
  Task<Status> setUpCamera(const std::string& cameraID);
  void startClickTracking();
  void routeAudio(const SampleBuffer& buffer, StreamOutputType type);
  void routeScreen(const SampleBuffer& buffer);
  Status appendCamera(const ImageRef& image, MediaTime t);
  bool tryBeginStart();
  void finishStart();

  CaptureServices services_;
  std::mutex stateMutex_;
  std::shared_ptr<OneShotEvent> stopFinished_;  // guarded by stateMutex_; set once `finished` is out
  bool startRunning_ = false;                   // guarded by stateMutex_
};

}  // namespace norvane
