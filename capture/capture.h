#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "capture/camera/camera_preview.h"
#include "capture/capture_error.h"
#include "capture/media/audio_sink.h"
#include "capture/media/video_sink.h"
#include "capture/protocol.h"
#include "capture/recording_plan.h"
#include "capture/start_options.h"
#include "capture/telemetry/cursor_shape.h"
#include "platform/camera_capture.h"
#include "platform/capture_devices.h"
#include "platform/content_picker.h"
#include "platform/core/dispatch/job.h"
#include "platform/core/dispatch/serial_queue.h"
#include "platform/core/dispatch/timer.h"
#include "platform/core/geometry.h"
#include "platform/core/host_clock.h"
#include "platform/core/media_time.h"
#include "platform/media_writer.h"
#include "platform/pointer.h"
#include "platform/screen_capture.h"

namespace norvane {

// Labels of the controller's serial queues (build-time constants of the tool).
inline constexpr const char* kCaptureQueueLabel = "com.kestrava.norvane.capture";
inline constexpr const char* kPreviewQueueLabel = "com.kestrava.norvane.camera-preview";
inline constexpr const char* kProgressQueueLabel = "com.kestrava.norvane.progress";

// The services a controller records with. Not owned; they outlive the controller.
struct CaptureServices {
  ScreenCaptureService* screen = nullptr;
  CaptureDeviceDiscovery* devices = nullptr;
  MediaWriterFactory* writers = nullptr;
  CameraCaptureService* cameras = nullptr;
  PointerService* pointer = nullptr;
  ContentSharingPicker* picker = nullptr;
};

// The recording controller: one per process, carrying every recording the process makes, one
// after another.
//
// Threads: `start` and `stop` run as jobs (any pool thread, suspended while they wait). The
// stream's buffers, the camera's pictures, the click sampler, and every field that changes while
// media flows (`accepting`, `origin`, the sinks, the camera image, `leftDown`/`rightDown`,
// `lastPreviewSeconds`), live on `queue`. Fields that `start` sets before it switches `accepting`
// on reach the queue through that synchronous hop. `stateMutex` guards the few fields that several
// jobs read and write (`stream`, `stopping`, `screenDone`, the stop-finished event). Previews are
// made on `previewQueue`, the cursor-shape sampler runs on `mainThreadQueue`, and the picker
// answers from a thread of its own.
class Capture : public StreamDelegate,
                public CameraDelegate,
                public ContentPickerObserver,
                public PointerObserver {
 public:
  explicit Capture(CaptureServices services);
  // Stops the camera and the samplers and lets queued work run out. The program never destroys
  // its controller; tests do.
  ~Capture() override;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // StreamDelegate: buffers on `queue`; the stopped report on any thread.
  void streamDidOutputSampleBuffer(ScreenStream& stream, const SampleBuffer& buffer,
                                   StreamOutputType type) override;
  void streamDidStopWithError(ScreenStream& stream, const Error& error) override;

  // CameraDelegate, on `queue`: keeps the latest picture, offers it for a preview and, while the
  // recording takes media, writes it to the camera file.
  void cameraDidOutputFrame(const ImageRef& image, MediaTime pts) override;

  // PointerObserver, on the pointer service's thread: the samplers tick at their next point.
  void pointerButtonsMayHaveChanged() override;
  void pointerCursorMayHaveChanged() override;

  // ContentPickerObserver, on the picker's thread: complete the picker wait, if one is pending.
  void pickerDidCancel() override;
  void pickerDidUpdateWithFilter(const ContentFilter& filter) override;
  void pickerStartDidFailWithError(const Error& error) override;

  // Starts a recording with the options of a `start` command. Succeeds once the stream runs;
  // writes `prepared` on the way. The caller hands a failure to `fail`. `waitingForUser` (may be
  // empty) is told when the start begins and ends waiting for the user in the picker. A start
  // that arrives while another start or a recording runs is ignored, as is one overtaken by a
  // stop: both succeed without a stream.
  Task<Status> start(Json options, std::function<void(bool waiting)> waitingForUser = {});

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

  // The samplers' ticks, run by their timers whenever the pointer service reports a change (and
  // once when tracking starts and when the origin is set); callable directly for tests.
  void clickTick();  // on `queue`
  void shapeTick();  // on `mainThreadQueue`

  // ---- Fields, in the controller's declaration order ----
  SerialQueue queue{kCaptureQueueLabel};
  std::shared_ptr<ScreenStream> stream;          // guarded by stateMutex_
  std::shared_ptr<CameraSession> cameraSession;  // the running camera, when the recording has one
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
  bool accepting = false;  // only on `queue`
  bool stopping = false;   // guarded by stateMutex_
  SerialQueue previewQueue{kPreviewQueueLabel, SerialQueue::Priority::kUtility};
  std::counting_semaphore<1> previewGate{1};
  std::unique_ptr<PreviewRenderer> previewContext = std::make_unique<PreviewRenderer>();
  std::unique_ptr<OnDemandTimer> shapeTimer;  // ticks on `mainThreadQueue`
  std::vector<uint8_t> lastCursorData;        // guarded by cursorMutex_
  Point lastCursorHotSpot{-1, -1};            // guarded by cursorMutex_
  std::unique_ptr<OnDemandTimer> clickTimer;  // on `queue`
  Rect captureBounds;
  bool clickTelemetry = false;
  bool shapeTelemetry = false;
  bool leftDown = false;
  bool rightDown = false;
  double lastPreviewSeconds = 0;  // seconds on the host clock; only on `queue`
  // Seconds between `progress` events, 0 for none; set by the start, read on `queue`.
  double progressSeconds = 0;
  // The `progress` events are made here, so that asking the disk for sizes and free space never
  // holds up the capture queue. The timer lives on this queue.
  SerialQueue progressQueue{kProgressQueueLabel, SerialQueue::Priority::kUtility};
  std::unique_ptr<QueueTimer> progressTimer;
  bool screenDone = true;                     // guarded by stateMutex_
  std::optional<ContentFilter> chosenFilter;  // guarded by pickerMutex_
  // The picker wait of a start, while one is pending.
  std::optional<Completion<Result<ContentFilter>>> pickerContinuation;  // guarded by pickerMutex_
  // The main thread's queue: the cursor-shape sampler ticks and the picker is shown there. Tests
  // may put another queue here.
  SerialQueue* mainThreadQueue = &mainQueue();

 private:
  Task<Status> startSequence(StartOptions options);
  Task<Status> stopSequence();
  // Resumes once every audio file has the source's audio up to `end`, or after `longest`.
  Task<void> awaitAudioUntil(MediaTime end, std::chrono::milliseconds longest);
  // How long after its capture audio may still arrive and belong in the files.
  static constexpr std::chrono::milliseconds kAudioArrivalAllowance{150};
  // Closes the routing, cancels the samplers, stops the stream and the camera: what a stop and
  // an error both do first. The stream's own stop failure, if any.
  Task<std::optional<Error>> closeRecording();
  // Finishes every writer at `end`, in order; the first failure, once all have ended.
  Task<Status> finishWriters(MediaTime end);
  // Ends a running recording because of `error`: the files are finished up to the moment of the
  // error, then `fatal` hears of it (once). Nothing when a stop is already under way. Any thread.
  void endWithError(const Error& error);
  Task<void> finishAfterError(Error error, MediaTime at);
  Task<Status> setUpCamera(const std::string& cameraID);
  Task<Result<ContentFilter>> chooseFilter();
  void startClickTracking();
  // On `queue`, with the origin: the `progress` events begin, one period after it.
  void startProgress();
  // On `progressQueue`: one `progress` event, unless the recording no longer takes media.
  void progressTick();
  void reportShape(const CursorShape& shape);
  void previewStep(const ImageRef& image, MediaTime t);
  void previewJob(const ImageRef& image);
  void routeAudio(const SampleBuffer& buffer, StreamOutputType type);
  void routeScreen(const SampleBuffer& buffer);
  Status appendCamera(const ImageRef& image, MediaTime t);
  bool tryBeginStart();
  void finishStart();
  // What a sink's writer calls when its file cannot be written any more while the recording runs.
  std::function<void(const Error&)> writerFailureHandler();

  CaptureServices services_;
  std::mutex stateMutex_;
  std::shared_ptr<OneShotEvent>
      stopFinished_;                          // guarded by stateMutex_; set once `finished` is out
  bool startRunning_ = false;                 // guarded by stateMutex_
  bool streamStarted_ = false;                // guarded by stateMutex_; startCapture was called
  std::function<void(bool)> waitingForUser_;  // set for the running start only
  // The last complete screen picture that came before the camera's first picture; only on
  // `queue`.
  std::optional<SampleBuffer> heldScreen_;
  // The pointer service's press counts as of the last click tick; only on `queue`.
  uint64_t leftPresses_ = 0;
  uint64_t rightPresses_ = 0;
  // A press was counted while its button still looked up; only on `queue`.
  bool leftCountedAhead_ = false;
  bool rightCountedAhead_ = false;
  std::mutex cursorMutex_;
  std::vector<uint8_t> unreportableCursorData_;  // only on `mainThreadQueue`
  std::mutex pickerMutex_;
  // The progress events' grid; only on `progressQueue`.
  std::chrono::steady_clock::time_point progressStart_;
  std::chrono::duration<double> progressPeriod_{0};
  int64_t progressTicks_ = 0;
};

}  // namespace norvane
