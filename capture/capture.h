#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/camera/camera_path.h"
#include "capture/capture_error.h"
#include "capture/media/audio_sink.h"
#include "capture/media/video_sink.h"
#include "capture/picker/source_picker.h"
#include "capture/protocol.h"
#include "capture/start_options.h"
#include "capture/telemetry/pointer_telemetry.h"
#include "platform/camera_capture.h"
#include "platform/capture_devices.h"
#include "platform/content_picker.h"
#include "platform/core/dispatch/job.h"
#include "platform/core/dispatch/serial_queue.h"
#include "platform/core/dispatch/timer.h"
#include "platform/core/host_clock.h"
#include "platform/core/media_time.h"
#include "platform/media_writer.h"
#include "platform/pointer.h"
#include "platform/screen_capture.h"

namespace norvane {

// Labels of the controller's serial queues (build-time constants of the tool).
inline constexpr const char* kCaptureQueueLabel = "com.kestrava.norvane.capture";
inline constexpr const char* kProgressQueueLabel = "com.kestrava.norvane.progress";

// The services a controller records with. Not owned; they outlive the controller.
struct CaptureServices {
  ScreenCaptureService* screen = nullptr;
  CaptureDeviceDiscovery* devices = nullptr;
  MediaWriterFactory* writers = nullptr;
  CameraCaptureService* cameras = nullptr;
  PointerService* pointer = nullptr;
  ContentSharingPicker* picker = nullptr;
  // The main thread's queue, where the cursor-shape sampler ticks and the picker is shown; null
  // for the process's main queue (tests put one of their own here).
  SerialQueue* mainThread = nullptr;
};

// The recording controller: one per process, carrying every recording the process makes, one
// after another. The camera, the pointer telemetry and the picker are parts of their own; the
// controller routes the stream's buffers and runs a recording from its start to its files.
//
// Threads: `start` and `stop` run as jobs (any pool thread, suspended while they wait). The
// stream's buffers, the camera's pictures and every field that changes while media flows
// (`accepting_`, `origin_`, the sinks, the held screen picture) live on the capture queue. Fields
// that the start sets before it switches `accepting_` on reach the queue through that synchronous
// hop. `stateMutex_` guards what several jobs read and write (`stream_`, `stopping_`,
// `screenDone_`, the start and stop bookkeeping). `progress` events are made on a queue of their
// own, so asking the disk never holds up the capture queue.
class Capture : public StreamDelegate, public CameraDelegate {
 public:
  explicit Capture(CaptureServices services);
  // Stops the camera and the samplers and lets queued work run out. The program never destroys
  // its controller; tests do.
  ~Capture() override;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // StreamDelegate: buffers on the capture queue; the stopped report on any thread.
  void streamDidOutputSampleBuffer(ScreenStream& stream, const SampleBuffer& buffer,
                                   StreamOutputType type) override;
  void streamDidStopWithError(ScreenStream& stream, const Error& error) override;

  // CameraDelegate, on the capture queue: keeps the latest picture, offers it for a preview and,
  // while the recording takes media, writes it to the camera file.
  void cameraDidOutputFrame(const ImageRef& image, MediaTime pts) override;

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

  // The capture queue: the stream's outputs and the camera deliver on it. Tests wait on it for
  // what they delivered to be routed.
  SerialQueue& queue() { return queue_; }

  // Where fatal errors go: `fail` in the program; tests record them instead. Set before the first
  // start.
  std::function<void(const Error&)> fatal = [](const Error& e) { fail(e); };
  // The host clock, read for the stop instant and the telemetry's times; tests set the time.
  std::function<MediaTime()> hostClock = [] { return hostClockNow(); };

 private:
  Task<Status> startSequence(StartOptions options);
  Task<Status> stopSequence();
  // Resumes once every audio file has the source's audio up to `end`, or after `longest`.
  Task<void> awaitAudioUntil(MediaTime end, std::chrono::milliseconds longest);
  // How long after its capture audio may still arrive and belong in the files.
  static constexpr std::chrono::milliseconds kAudioArrivalAllowance{150};
  // Closes the routing, stops the samplers, the stream and the camera: what a stop and an error
  // both do first. The stream's own stop failure, if any.
  Task<std::optional<Error>> closeRecording();
  // Finishes every writer at `end`, in order; the first failure, once all have ended.
  Task<Status> finishWriters(MediaTime end);
  // Ends a running recording because of `error`: the files are finished up to the moment of the
  // error, then `fatal` hears of it (once). Nothing when a stop is already under way. Any thread.
  void endWithError(const Error& error);
  Task<void> finishAfterError(Error error, MediaTime at);
  // On the capture queue, with the origin: the `progress` events begin, one period after it.
  void startProgress();
  // On `progressQueue_`: one `progress` event, unless the recording no longer takes media.
  void progressTick();
  void routeAudio(const SampleBuffer& buffer, StreamOutputType type);
  void routeScreen(const SampleBuffer& buffer);
  bool tryBeginStart();
  void finishStart();
  // What a sink's writer calls when its file cannot be written any more while the recording runs.
  std::function<void(const Error&)> writerFailureHandler();

  CaptureServices services_;
  SerialQueue& mainThread_;
  SerialQueue queue_{kCaptureQueueLabel};

  std::mutex stateMutex_;
  std::shared_ptr<ScreenStream> stream_;  // guarded by stateMutex_
  bool stopping_ = false;                 // guarded by stateMutex_; a stop has begun
  // True while no recording runs: before the first start, and once a stop has finished its files.
  bool screenDone_ = true;  // guarded by stateMutex_
  std::shared_ptr<OneShotEvent>
      stopFinished_;                          // guarded by stateMutex_; set once `finished` is out
  bool startRunning_ = false;                 // guarded by stateMutex_
  bool streamStarted_ = false;                // guarded by stateMutex_; startCapture was called
  std::function<void(bool)> waitingForUser_;  // set for the running start only

  // Set by the start before media flows.
  std::string videoPath_;
  int64_t fps_ = StartOptions::kDefaultFps;
  int64_t width_ = 0;
  int64_t height_ = 0;
  double progressSeconds_ = 0;  // between `progress` events, 0 for none
  bool recordsSound_ = false;   // system audio or a microphone was asked for

  // Only on the capture queue.
  bool accepting_ = false;
  std::optional<MediaTime> origin_;
  std::shared_ptr<VideoSink> screenSink_;
  std::shared_ptr<AudioSink> systemSink_;
  std::shared_ptr<AudioSink> micSink_;
  // The last complete screen picture that came before the camera's first picture.
  std::optional<SampleBuffer> heldScreen_;

  CameraPath camera_;
  PointerTelemetry telemetry_;
  SourcePicker picker_;

  // The progress events' timer and grid; only on `progressQueue_`.
  SerialQueue progressQueue_{kProgressQueueLabel, SerialQueue::Priority::kUtility};
  std::unique_ptr<QueueTimer> progressTimer_;
  std::chrono::steady_clock::time_point progressStart_;
  std::chrono::duration<double> progressPeriod_{0};
  int64_t progressTicks_ = 0;
};

}  // namespace norvane
