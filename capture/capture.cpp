#include "capture/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "capture/recording_plan.h"
#include "capture/sidecar.h"
#include "platform/core/log.h"

namespace norvane {
namespace {

Error noFramesError() {
  return Error(kCaptureErrorDomain, kNoFrames,
               "No frames were received. Check the selected source and camera.");
}

// Frame periods from `origin` to `now`, rounded up, at least one. Exact: the elapsed time in
// nanoseconds times the rate, divided with rounding up, so a stop exactly on a frame boundary
// does not gain a frame from floating-point noise.
std::optional<int64_t> framePeriodsUntil(MediaTime origin, MediaTime now, int64_t fps) {
  MediaTime elapsed = (now - origin).convertScale(MediaTime::kNanosecondScale);
  if (!elapsed.isValid()) return std::nullopt;
  __extension__ typedef __int128 i128;
  i128 product = static_cast<i128>(elapsed.value()) * fps;
  i128 periods = product / MediaTime::kNanosecondScale;
  if (product % MediaTime::kNanosecondScale > 0) ++periods;
  if (periods < 1) periods = 1;
  if (periods > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(periods);
}

// The length of the file at `path` now, 0 when there is none (not made yet, or gone).
int64_t fileBytes(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// What an unprivileged writer may still put in the folder of `path`.
std::optional<int64_t> freeBytesBeside(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

}  // namespace

Capture::Capture(CaptureServices services)
    : services_(services),
      mainThread_(services.mainThread ? *services.mainThread : mainQueue()),
      camera_(services.devices, services.cameras, services.writers, writerFailureHandler()),
      telemetry_(services.pointer, queue_, mainThread_, [this] { return hostClock(); }),
      picker_(services.picker, mainThread_) {}

Capture::~Capture() {
  progressQueue_.sync([this] {
    if (progressTimer_) progressTimer_->cancel();
    progressTimer_.reset();
  });
  camera_.stopRunning();
  queue_.sync([this] { telemetry_.stop(); });
  // Work already queued may still reach into the controller; let it run out first.
  queue_.sync([] {});
  if (&mainThread_ != &mainQueue()) mainThread_.sync([] {});
}

bool Capture::tryBeginStart() {
  std::lock_guard lock(stateMutex_);
  // One recording at a time: a start that arrives while another start is being set up or a
  // recording has not yet been stopped would reset the writers under the running recording and
  // lose its files, so it is ignored.
  if (startRunning_ || !screenDone_) {
    NORVANE_LOG(kInfo, "capture") << "start ignored: another start is being set up or a "
                                     "recording runs";
    return false;
  }
  startRunning_ = true;
  return true;
}

void Capture::finishStart() {
  std::lock_guard lock(stateMutex_);
  startRunning_ = false;
}

std::function<void(const Error&)> Capture::writerFailureHandler() {
  // A file that cannot be written any more (a full disk, an I/O error) ends the recording at
  // once with the writer's error, which names the file and the reason, instead of letting it run
  // on into a file that no longer grows until the studio stops it. The other files are finished
  // up to that moment. A stop under way reports the failure itself when it finishes that writer.
  return [this](const Error& error) { endWithError(error); };
}

void Capture::endWithError(const Error& error) {
  // The moment the recording broke: what came before it belongs in the files.
  const MediaTime at = hostClock();
  {
    std::lock_guard lock(stateMutex_);
    // A stop under way finishes the files and reports its own failures; one ending is enough.
    if (stopping_) {
      NORVANE_LOG(kInfo, "capture")
          << "an error during the stop, which reports its own: " << error.fullDescription();
      return;
    }
    stopping_ = true;
    stopFinished_ = std::make_shared<OneShotEvent>();
  }
  NORVANE_LOG(kInfo, "capture") << "the recording breaks; its files are finished up to now: "
                                << error.fullDescription();
  spawn(finishAfterError(error, at));
}

Task<void> Capture::finishAfterError(Error error, MediaTime at) {
  // Whatever else fails on the way, the error the studio hears of is the one that ended the
  // recording, and it comes once.
  co_await closeRecording();
  if (origin_ && screenSink_ && fps_ >= 1 && fps_ <= std::numeric_limits<int32_t>::max()) {
    if (std::optional<int64_t> periods = framePeriodsUntil(*origin_, at, fps_)) {
      co_await finishWriters(*origin_ + MediaTime::make(*periods, static_cast<int32_t>(fps_)));
    }
  }
  std::shared_ptr<OneShotEvent> ended;
  {
    std::lock_guard lock(stateMutex_);
    ended = stopFinished_;
  }
  fatal(error);
  // Only where `fatal` returns (tests): a stop waiting for this ending goes on.
  if (ended) ended->set();
}

Task<Status> Capture::start(Json command, std::function<void(bool)> waitingForUser) {
  StartOptions options = readStartOptions(command);
  // A stop whose files are finished still reads the recording's state while it writes the summary
  // and `finished`; a start that comes meanwhile (a studio answering `finished` at once can be
  // that quick) waits for it instead of resetting that state under it.
  std::shared_ptr<OneShotEvent> finishing;
  {
    std::lock_guard lock(stateMutex_);
    if (screenDone_ && stopFinished_ && !stopFinished_->isSet()) finishing = stopFinished_;
  }
  if (finishing) co_await *finishing;
  if (!tryBeginStart()) co_return Status::success();
  waitingForUser_ = std::move(waitingForUser);
  Status status = co_await startSequence(std::move(options));
  waitingForUser_ = nullptr;
  finishStart();
  co_return status;
}

Task<Status> Capture::startSequence(StartOptions options) {
  // Reset the per-recording state. The capture queue is idle for this recording (accepting is
  // false since the last stop), so the hop only orders these writes before later callbacks.
  co_await hop(queue_, [this, &options] {
    origin_.reset();
    heldScreen_.reset();
    screenSink_.reset();
    systemSink_.reset();
    micSink_.reset();
    camera_.prepare(options.cameraPath, options.frameRate());
    accepting_ = false;
  });
  camera_.close();
  {
    std::lock_guard lock(stateMutex_);
    stopping_ = false;
    screenDone_ = false;
    streamStarted_ = false;
  }

  // The options that the rest of the recording reads.
  videoPath_ = options.video;
  fps_ = options.frameRate();
  progressSeconds_ = options.progressSeconds.value_or(0);
  if (Status rate = checkFrameRate(fps_); !rate) co_return rate;
  if (Status paths = checkOutputPaths(options); !paths) co_return paths;
  NORVANE_LOG(kInfo, "capture") << "start: source " << options.source << ", video " << options.video
                                << ", " << fps_ << " fps, system audio "
                                << (options.systemAudio ? "yes" : "no") << ", microphone "
                                << options.microphone.value_or("none") << ", camera "
                                << options.camera.value_or("none") << ", countdown "
                                << options.countdownSeconds << " s";
  recordsSound_ = options.systemAudio || options.microphone.has_value();

  // The microphone permission is asked for whenever a microphone is named, the default too.
  if (options.microphone) {
    bool granted = co_await awaitAnswer<bool>([this](auto done) {
      services_.devices->requestAccess(MediaType::kAudio, std::move(done));
    });
    if (!granted) co_return microphoneAccessError();
  }

  // The camera runs from here on, so that its previews flow during the countdown.
  if (options.camera) {
    if (Status camera = co_await camera_.open(*options.camera, queue_, this); !camera)
      co_return camera;
  }

  // What to record: the picker's choice, or a display or window named by identifier.
  std::optional<ResolvedSource> source;
  if (options.source == "picker") {
    Result<ContentFilter> picked = co_await picker_.choose(waitingForUser_);
    if (!picked) co_return picked.error();
    source = resolvePickedContent(*picked, kStudioBundleIdentifier);
  } else {
    Result<ShareableContent> content = co_await awaitAnswer<Result<ShareableContent>>(
        [this](auto done) { services_.screen->getShareableContent(true, true, std::move(done)); });
    if (!content) co_return content.error();
    Result<ResolvedSource> resolved =
        resolveSource(options.source, *content, kStudioBundleIdentifier);
    if (!resolved) co_return resolved.error();
    source = std::move(*resolved);
  }

  // Region, picture size, cursor and click rules.
  Result<StreamPlan> plan = planStream(options, *source);
  if (!plan) co_return plan.error();
  NORVANE_LOG(kInfo, "capture") << "plan: " << plan->config.width << "x" << plan->config.height
                                << " pictures of " << plan->captureBounds.width << "x"
                                << plan->captureBounds.height << " at " << plan->captureBounds.x
                                << "," << plan->captureBounds.y << ", cursor "
                                << (plan->smooth ? "smooth" : "embedded")
                                << (plan->config.showsCursor ? " (drawn)" : " (left out)")
                                << ", click telemetry " << (plan->clickTelemetry ? "on" : "off")
                                << ", shape telemetry " << (plan->shapeTelemetry ? "on" : "off");
  width_ = plan->config.width;
  height_ = plan->config.height;

  // The stream and its outputs. Its buffers arrive only once it is started, below.
  auto created = services_.screen->createStream(source->filter, plan->config, this);
  if (!created) co_return created.error();
  {
    std::lock_guard lock(stateMutex_);
    stream_ = *created;
  }
  if (Status s = (*created)->addStreamOutput(StreamOutputType::kScreen, queue_); !s) co_return s;
  if (plan->config.capturesAudio) {
    if (Status s = (*created)->addStreamOutput(StreamOutputType::kAudio, queue_); !s) co_return s;
  }
  if (plan->config.captureMicrophone) {
    if (Status s = (*created)->addStreamOutput(StreamOutputType::kMicrophone, queue_); !s) {
      co_return s;
    }
  }

  // Telemetry. The samplers' fields and timers live on the capture queue, where the stop
  // cancels them.
  co_await hop(queue_, [this, &plan] {
    telemetry_.start(plan->captureBounds, plan->clickTelemetry, plan->shapeTelemetry);
  });

  // The studio learns the bounds and the telemetry it will get before any media flows.
  emit(Json{{"event", "prepared"},
            {"bounds", rect(plan->captureBounds)},
            {"cursorTelemetry", plan->shapeTelemetry},
            {"clickTelemetry", plan->clickTelemetry},
            {"cursorMode", plan->smooth ? "smooth" : "embedded"}});

  // The countdown: nothing shortens it, and the stream does not run meanwhile.
  if (options.countdownSeconds > 0) {
    NORVANE_LOG(kInfo, "capture") << "countdown of " << options.countdownSeconds << " s";
    co_await sleepFor(std::chrono::seconds(options.countdownSeconds));
  }

  // Open the recording for media, unless a stop came first (during the countdown, say): that
  // stop then reports a recording without frames, and the stream is never started.
  co_await hop(queue_, [this] {
    std::lock_guard lock(stateMutex_);
    if (!stopping_) accepting_ = true;
  });

  // Start the stream; `started` follows with its first picture.
  {
    std::lock_guard lock(stateMutex_);
    if (stopping_) {
      NORVANE_LOG(kInfo, "capture") << "a stop came before the stream started: it is not started";
      co_return Status::success();
    }
    streamStarted_ = true;
  }
  std::optional<Error> startError = co_await awaitAnswer<std::optional<Error>>(
      [&created](auto done) { (*created)->startCapture(std::move(done)); });
  if (startError) co_return *startError;
  co_return Status::success();
}

void Capture::streamDidOutputSampleBuffer(ScreenStream&, const SampleBuffer& buffer,
                                          StreamOutputType type) {
  if (!accepting_ || !buffer.isValid()) return;
  if (type == StreamOutputType::kScreen) {
    routeScreen(buffer);
  } else {
    routeAudio(buffer, type);
  }
}

void Capture::routeAudio(const SampleBuffer& buffer, StreamOutputType type) {
  if (!origin_ || buffer.pts < *origin_ || !buffer.audio) return;
  std::shared_ptr<AudioSink>* sink;
  const char* suffix;
  if (type == StreamOutputType::kAudio) {
    sink = &systemSink_;
    suffix = kSystemAudioSuffix;
  } else if (type == StreamOutputType::kMicrophone) {
    sink = &micSink_;
    suffix = kMicrophoneSuffix;
  } else {
    return;
  }
  if (!*sink) {
    auto created = AudioSink::create(*services_.writers, videoPath_ + suffix, *origin_, buffer);
    if (!created) return endWithError(created.error());
    *sink = *created;
    (*sink)->setFailureHandler(writerFailureHandler());
  }
  (*sink)->append(buffer);
}

void Capture::routeScreen(const SampleBuffer& buffer) {
  if (!buffer.image) return;
  if (!buffer.frameStatus || *buffer.frameStatus != static_cast<int64_t>(FrameStatus::kComplete)) {
    return;
  }
  if (!origin_) {
    // The recording does not begin before the camera has a picture. The screen picture is kept
    // meanwhile: a still screen sends no other complete picture, and the camera's first one
    // then begins the recording with it.
    if (camera_.awaitsFirstPicture()) {
      if (!heldScreen_) {
        NORVANE_LOG(kInfo, "capture") << "the first picture waits for the camera's first";
      }
      heldScreen_ = buffer;
      return;
    }
    heldScreen_.reset();
    origin_ = buffer.pts;
    auto created =
        VideoSink::create(*services_.writers, videoPath_, width_, height_, fps_, buffer.pts);
    if (!created) return endWithError(created.error());
    screenSink_ = *created;
    screenSink_->setFailureHandler(writerFailureHandler());
    if (Status s = camera_.beginAt(*origin_); !s) return endWithError(s.error());
    NORVANE_LOG(kInfo, "capture") << "the recording starts with its first picture";
    emit(Json{{"event", "started"}, {"timing", "host-clock"}, {"cameraOffset", 0}});
    // The sound files' writers get ready now, off the start's path: loading them meanwhile would
    // hold up the threads the start creates.
    if (recordsSound_) services_.writers->prepare(FileType::kAppleM4A);
    // The samplers report from now on: a button held and the cursor shown are reported at once.
    telemetry_.reportFrom(*origin_);
    if (progressSeconds_ > 0) startProgress();
  }
  screenSink_->append(buffer.image, buffer.pts);
}

void Capture::startProgress() {
  const std::chrono::duration<double> period(progressSeconds_);
  NORVANE_LOG(kInfo, "capture") << "progress events every " << period.count() << " s";
  progressQueue_.async([this, period] {
    progressStart_ = std::chrono::steady_clock::now();
    progressPeriod_ = period;
    progressTicks_ = 0;
    progressTimer_ = std::make_unique<QueueTimer>(progressQueue_, [this] { progressTick(); });
    progressTimer_->armAt(progressStart_ +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(period));
  });
}

void Capture::progressTick() {
  // The counts as the capture queue has them; the files' sizes and the disk are asked here.
  bool live = false;
  MediaTime started;
  int64_t frames = 0, dropped = 0, cameraFrames = 0, cameraDropped = 0;
  std::string video, camera, system, microphone;
  queue_.sync([&] {
    if (!accepting_ || !origin_ || !screenSink_) return;
    live = true;
    started = *origin_;
    frames = screenSink_->frames();
    dropped = screenSink_->dropped();
    if (const auto& cameraSink = camera_.sink()) {
      cameraFrames = cameraSink->frames();
      cameraDropped = cameraSink->dropped();
      camera = camera_.path();
    }
    video = videoPath_;
    if (systemSink_) system = systemSink_->path();
    if (micSink_) microphone = micSink_->path();
  });
  // A stop or an error has closed the recording: no more events.
  if (!live) return;
  ++progressTicks_;
  progressTimer_->armAt(progressStart_ +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            progressPeriod_ * static_cast<double>(progressTicks_ + 1)));
  Json event = {
      {"event", "progress"},
      {"duration", std::max(0.0, (hostClock() - started).seconds())},
      {"frames", frames},
      {"droppedFrames", dropped},
      {"cameraFrames", cameraFrames},
      {"cameraDroppedFrames", cameraDropped},
      {"bytes",
       {{"video", fileBytes(video)},
        {"camera", fileBytes(camera)},
        {"systemAudio", fileBytes(system)},
        {"microphoneAudio", fileBytes(microphone)}}},
  };
  if (std::optional<int64_t> free = freeBytesBeside(video)) event["freeBytes"] = *free;
  emit(event);
}

void Capture::cameraDidOutputFrame(const ImageRef& image, MediaTime pts) {
  if (!image) return;
  camera_.take(image, pts);
  if (accepting_ && !origin_ && heldScreen_) {
    // The screen picture that waited for the camera is still what the screen shows (a newer one
    // would have replaced it), so the recording begins with it now, at the camera's time.
    SampleBuffer first = std::move(*heldScreen_);
    heldScreen_.reset();
    if (first.pts < pts) first.pts = pts;
    routeScreen(first);
  }
  if (accepting_ && origin_) {
    if (Status s = camera_.append(image, pts, *origin_); !s.ok()) endWithError(s.error());
  }
}

void Capture::streamDidStopWithError(ScreenStream&, const Error& error) {
  // The stream ended on its own (the display changed, the window or the sound server went away):
  // the recording ends with the error, its files finished up to that moment.
  endWithError(error);
}

Task<void> Capture::stop() {
  std::shared_ptr<OneShotEvent> running;
  {
    std::lock_guard lock(stateMutex_);
    if (stopping_) {
      running = stopFinished_;
    } else {
      stopping_ = true;
      stopFinished_ = std::make_shared<OneShotEvent>();
    }
  }
  if (running) {
    NORVANE_LOG(kInfo, "capture") << "stop: another stop or an error's ending is under way; "
                                     "waiting for it";
    co_await *running;
    co_return;
  }
  std::shared_ptr<OneShotEvent> finishedEvent;
  {
    std::lock_guard lock(stateMutex_);
    finishedEvent = stopFinished_;
  }
  Status status = co_await stopSequence();
  if (!status) fatal(status.error());
  finishedEvent->set();
}

Task<std::optional<Error>> Capture::closeRecording() {
  // Once the hop returns, no buffer is routed and no sampler reports.
  co_await hop(queue_, [this] {
    accepting_ = false;
    heldScreen_.reset();
    telemetry_.stop();
  });
  // No `progress` event after this: the one being made, if any, is out first.
  co_await hop(progressQueue_, [this] {
    if (progressTimer_) progressTimer_->cancel();
    progressTimer_.reset();
  });
  std::shared_ptr<ScreenStream> current;
  {
    std::lock_guard lock(stateMutex_);
    // A stream that was never started has nothing to stop.
    if (streamStarted_) current = stream_;
  }
  std::optional<Error> stopError;
  if (current) {
    stopError = co_await awaitAnswer<std::optional<Error>>(
        [&current](auto done) { current->stopCapture(std::move(done)); });
  }
  camera_.stopRunning();
  co_return stopError;
}

Task<Status> Capture::finishWriters(MediaTime end) {
  // One after another, each file complete before the next begins. A writer that fails does not
  // keep the others from finishing: the first failure is reported once all have ended.
  std::optional<Error> failure;
  auto note = [&failure](const Status& s) {
    if (!s && !failure) failure = s.error();
  };
  note(co_await screenSink_->finish(end, fps_));
  if (const auto& cameraSink = camera_.sink()) note(co_await cameraSink->finish(end, fps_));
  if (systemSink_) note(co_await systemSink_->finish(end));
  if (micSink_) note(co_await micSink_->finish(end));
  if (failure) co_return *failure;
  co_return Status::success();
}

Task<void> Capture::awaitAudioUntil(MediaTime end, std::chrono::milliseconds longest) {
  const auto deadline = std::chrono::steady_clock::now() + longest;
  for (;;) {
    bool behind = false;
    co_await hop(queue_, [this, end, &behind] {
      for (const auto* sink : {&systemSink_, &micSink_}) {
        if (*sink && (!(*sink)->reached().isValid() || (*sink)->reached() < end)) behind = true;
      }
    });
    if (!behind || std::chrono::steady_clock::now() >= deadline) co_return;
    co_await sleepFor(std::chrono::milliseconds(5));
  }
}

Task<Status> Capture::stopSequence() {
  // The stop instant comes first: finishing may take a while and must not lengthen the files.
  MediaTime now = hostClock();

  // Audio reaches us some milliseconds after it was captured (the sound server's latency and
  // fragments): what was captured before the end of the last frame period is still on its way
  // and would otherwise become silence at the end of the files. So the routing stays open until
  // each audio file has it, for at most a little longer than the server's latency.
  std::optional<MediaTime> originNow;
  co_await hop(queue_, [this, &originNow] { originNow = origin_; });
  if (originNow && fps_ >= 1 && fps_ <= std::numeric_limits<int32_t>::max()) {
    if (std::optional<int64_t> periods = framePeriodsUntil(*originNow, now, fps_)) {
      const MediaTime end = *originNow + MediaTime::make(*periods, static_cast<int32_t>(fps_));
      const auto toEnd = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::nanoseconds(std::max<int64_t>(0, (end - now).nanoseconds())));
      co_await hop(queue_, [this, end] {
        if (screenSink_) screenSink_->endAt(end);
        if (const auto& cameraSink = camera_.sink()) cameraSink->endAt(end);
        for (auto* sink : {&systemSink_, &micSink_}) {
          if (*sink) (*sink)->endAt(end);
        }
      });
      NORVANE_LOG(kInfo, "capture")
          << "stop: the end is " << *periods << " frame periods after the first picture";
      co_await awaitAudioUntil(end, toEnd + kAudioArrivalAllowance);
    }
  }

  // Close the routing, stop the stream and the camera.
  if (std::optional<Error> stopError = co_await closeRecording()) co_return *stopError;

  // Something must have been recorded.
  if (!origin_ || !screenSink_) co_return noFramesError();

  // The end: a whole number of frame periods after the origin, the same for every file.
  if (fps_ < 1 || fps_ > std::numeric_limits<int32_t>::max()) co_return checkFrameRate(fps_);
  std::optional<int64_t> periods = framePeriodsUntil(*origin_, now, fps_);
  if (!periods)
    co_return Error(kCaptureErrorDomain, kRecordingTooLong, "The recording is too long to finish.");
  MediaTime duration = MediaTime::make(*periods, static_cast<int32_t>(fps_));
  if (Status s = co_await finishWriters(*origin_ + duration); !s) co_return s;

  // No recording is running any more: the end of input needs no stop now.
  {
    std::lock_guard lock(stateMutex_);
    screenDone_ = true;
  }

  // The sidecar is written before the event, so a studio that sees `finished` finds it.
  const std::shared_ptr<VideoSink>& cameraSink = camera_.sink();
  Json result = {
      {"event", "finished"},
      {"video", videoPath_},
      {"camera", cameraSink ? camera_.path() : std::string()},
      {"cameraOffset", 0},
      {"timing", "host-clock"},
      {"duration", static_cast<double>(*periods) / static_cast<double>(fps_)},
      {"systemAudio", systemSink_ ? systemSink_->path() : std::string()},
      {"microphoneAudio", micSink_ ? micSink_->path() : std::string()},
      {"frames", screenSink_->frames()},
      {"droppedFrames", screenSink_->dropped()},
      {"cameraFrames", cameraSink ? cameraSink->frames() : int64_t{0}},
      {"cameraDroppedFrames", cameraSink ? cameraSink->dropped() : int64_t{0}},
  };
  std::vector<std::string> recordingFiles = {videoPath_};
  if (cameraSink) recordingFiles.push_back(camera_.path());
  if (systemSink_) recordingFiles.push_back(systemSink_->path());
  if (micSink_) recordingFiles.push_back(micSink_->path());
  if (Status s = writeSidecar(videoPath_ + kSidecarSuffix, result, recordingFiles); !s) co_return s;
  NORVANE_LOG(kInfo, "capture") << "finished: " << *periods << " frame periods, "
                                << screenSink_->frames() << " frames, " << screenSink_->dropped()
                                << " dropped (the encoder was not ready)"
                                << (cameraSink
                                        ? ", camera " + std::to_string(cameraSink->frames()) +
                                              " frames, " + std::to_string(cameraSink->dropped()) +
                                              " dropped"
                                        : std::string());
  emit(result);
  // The finished files' writers go now, not when the next recording starts: their encoders hold
  // tens of megabytes, and letting them go takes the next start some milliseconds.
  co_await hop(queue_, [this] {
    origin_.reset();
    heldScreen_.reset();
    screenSink_.reset();
    systemSink_.reset();
    micSink_.reset();
  });
  co_return Status::success();
}

Task<void> Capture::endOfInput() {
  std::shared_ptr<OneShotEvent> running;
  bool done;
  bool hasStream;
  {
    std::lock_guard lock(stateMutex_);
    if (stopping_ && stopFinished_ && !stopFinished_->isSet()) running = stopFinished_;
    done = screenDone_;
    hasStream = stream_ != nullptr;
  }
  // A stop under way may already count as done while its sidecar and `finished` are still being
  // written; the process must not end before they are out.
  if (running) {
    co_await *running;
    co_return;
  }
  if (done || !hasStream) co_return;
  co_await stop();
}

}  // namespace norvane
