#include "platform/wayland/wayland_screen_capture.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/core/dispatch/detach_when_done.h"
#include "platform/screen_stream_control.h"
#include "platform/wayland/pipewire_capture.h"
#include "platform/wayland/wayland_error.h"
#include "platform/wayland/wayland_outputs.h"

namespace norvane::wayland {
namespace {

// Long enough for a loaded machine; the chooser's wait comes before and is not counted.
constexpr std::chrono::seconds kStreamStartTimeout{15};

// Shared by a stream, its start thread (the control's thread), its PipeWire thread and the
// deliveries queued on the screen queue; stopFd also ends the chooser's and the stream start's
// waits.
struct StreamControl : ScreenStreamControl {
  StreamControl(StreamDelegate* d, std::shared_ptr<PortalCasts> c)
      : ScreenStreamControl(d), casts(std::move(c)) {}

  const std::shared_ptr<PortalCasts> casts;
  bool started = false;                      // guarded by mutex: the start's completion said yes
  std::optional<Error> endError;             // guarded by mutex: the cast ended on its own
  std::optional<CastGrant> grant;            // guarded by mutex
  std::unique_ptr<PipeWireCapture> capture;  // guarded by mutex (moved out before destroying)
};

Error invalid(const std::string& text) {
  return waylandError(kInvalidSource, text);
}

class WaylandScreenStream final : public ScreenStream,
                                  public std::enable_shared_from_this<WaylandScreenStream> {
 public:
  WaylandScreenStream(ContentFilter filter, StreamConfiguration config, StreamDelegate* delegate,
                      std::shared_ptr<PortalCasts> casts)
      : filter_(std::move(filter)),
        config_(std::move(config)),
        control_(std::make_shared<StreamControl>(delegate, std::move(casts))) {}

  ~WaylandScreenStream() override { shutDown(); }

  Status addStreamOutput(StreamOutputType type, SerialQueue& queue) override {
    return control_->addOutput(type, queue);
  }

  void startCapture(std::function<void(std::optional<Error>)> completion) override {
    const bool started = control_->startOnce([&] {
      return std::thread(&run, control_, weak_from_this(), filter_, config_, std::move(completion));
    });
    if (!started) completion(invalid("The stream has already been started."));
  }

  void stopCapture(std::function<void(std::optional<Error>)> completion) override {
    const bool wasStarted = shutDown();
    if (!wasStarted) {
      completion(invalid("The stream was not started."));
      return;
    }
    completion(std::nullopt);
  }

 private:
  // Stops everything; true when the stream had been started.
  bool shutDown() {
    const StreamControl::Stopped stopped = control_->stop();
    std::unique_ptr<PipeWireCapture> capture;
    {
      std::lock_guard lock(control_->mutex);
      capture = std::move(control_->capture);
    }
    capture.reset();  // stops the PipeWire thread: no handler runs after this
    StreamControl::drain(stopped.screenQueue);
    return stopped.wasStarted;
  }

  // The cast's own end, once the start has succeeded: reported on the screen queue, after the
  // pictures before it.
  static void reportEnd(const std::shared_ptr<StreamControl>& control,
                        const std::weak_ptr<WaylandScreenStream>& weakSelf) {
    SerialQueue* queue;
    Error error;
    std::optional<CastGrant> grant;
    {
      std::lock_guard lock(control->mutex);
      if (control->stopRequested || control->state != StreamControl::State::kRunning ||
          !control->endError) {
        return;
      }
      control->state = StreamControl::State::kEnded;
      error = *control->endError;
      grant = control->grant;
      queue = control->screenQueue;
    }
    auto report = [control, weakSelf, error, grant] {
      if (grant) control->casts->forget(*grant);
      {
        std::lock_guard lock(control->mutex);
        if (control->stopRequested) return;
      }
      if (auto self = weakSelf.lock()) control->delegate->streamDidStopWithError(*self, error);
    };
    if (queue) {
      queue->async(std::move(report));
    } else {
      std::thread(std::move(report)).detach();
    }
  }

  // The start thread: the portal session (maybe the chooser), the PipeWire remote and stream.
  static void run(std::shared_ptr<StreamControl> control,
                  std::weak_ptr<WaylandScreenStream> weakSelf, ContentFilter filter,
                  StreamConfiguration config,
                  std::function<void(std::optional<Error>)> completion) {
    // The start thread ends on its own once the cast runs or has failed; it detaches itself
    // unless a stop has taken it to join, so that a process exiting after a failed start leaves
    // no finished thread unjoined. It touches nothing of the stream after this.
    DetachWhenDone ending(control->mutex, control->thread);
    auto fail = [&](const Error& error) {
      {
        std::lock_guard lock(control->mutex);
        control->state = StreamControl::State::kEnded;
      }
      completion(error);
    };
    PortalCasts& casts = *control->casts;
    auto grant = casts.grantFor(filter, config.showsCursor, control->stopFd);
    if (!grant.ok()) return fail(grant.error());
    auto remote = casts.openRemote(*grant);
    if (!remote.ok()) {
      // A session kept from before that has ended meanwhile: ask for a new one, once.
      casts.forget(*grant);
      grant = casts.grantFor(filter, config.showsCursor, control->stopFd);
      if (!grant.ok()) return fail(grant.error());
      remote = casts.openRemote(*grant);
      if (!remote.ok()) return fail(remote.error());
    }
    {
      std::lock_guard lock(control->mutex);
      control->grant = *grant;
    }

    PipeWireCapture::Settings settings;
    settings.remoteFd = *remote;
    settings.nodeId = grant->stream.nodeId;
    if (config.minimumFrameInterval.isValid() && config.minimumFrameInterval.nanoseconds() > 0) {
      settings.minimumIntervalNs = config.minimumFrameInterval.nanoseconds();
      settings.maxFps = static_cast<int>(std::max<int64_t>(
          1, (1'000'000'000 + settings.minimumIntervalNs - 1) / settings.minimumIntervalNs));
    }
    settings.width = static_cast<int>(config.width);
    settings.height = static_cast<int>(config.height);
    settings.sourceRect = config.sourceRect;
    const Rect source =
        filter.kind == ContentFilter::Kind::kWindow ? filter.window.frame : filter.display.frame;
    settings.sourceWidth = source.width;
    settings.sourceHeight = source.height;
    settings.queueDepth = config.queueDepth;

    // A compositor that exits sends nothing on the stream; our own connection to it hangs up.
    std::unique_ptr<CompositorWatch> watch;
    if (auto opened = CompositorWatch::open(casts.waylandDisplay()); opened.ok()) {
      watch = std::move(*opened);
    }
    auto onFrame = [control, weakSelf](SampleBuffer buffer) {
      StreamControl::deliver(control, weakSelf, std::move(buffer));
    };
    auto onEnd = [control, weakSelf](const Error& error) {
      bool started;
      {
        std::lock_guard lock(control->mutex);
        if (!control->endError) control->endError = error;
        started = control->started;
      }
      if (started) reportEnd(control, weakSelf);
    };
    auto capture = PipeWireCapture::start(settings, onFrame, onEnd, std::move(watch));
    if (!capture.ok()) return fail(capture.error());
    Status streaming = (*capture)->waitUntilStreaming(kStreamStartTimeout, control->stopFd);
    bool endedMeanwhile = false;
    {
      std::lock_guard lock(control->mutex);
      if (streaming.ok() && !control->stopRequested) {
        control->capture = std::move(*capture);
        control->started = true;
        endedMeanwhile = control->endError.has_value();
      }
    }
    if (*capture) {
      // Not started: stopped meanwhile, or the stream failed to start.
      capture->reset();
      if (streaming.ok()) streaming = waylandError(kStreamEnded, "The stream was stopped.");
      bool ended;
      {
        std::lock_guard lock(control->mutex);
        ended = control->endError.has_value();
      }
      if (ended) casts.forget(*grant);
      return fail(streaming.error());
    }
    completion(std::nullopt);
    if (endedMeanwhile) reportEnd(control, weakSelf);
  }

  const ContentFilter filter_;
  const StreamConfiguration config_;
  std::shared_ptr<StreamControl> control_;
};

}  // namespace

WaylandScreenCaptureService::WaylandScreenCaptureService(std::shared_ptr<PortalCasts> casts)
    : casts_(std::move(casts)) {}

void WaylandScreenCaptureService::getShareableContent(
    bool, bool, std::function<void(Result<ShareableContent>)> completion) {
  auto outputs = listWaylandOutputs(casts_->waylandDisplay());
  if (!outputs.ok()) return completion(outputs.error());
  ShareableContent content;
  for (const auto& output : *outputs) {
    Display display;
    display.displayID = output.id;
    display.frame = output.frame;
    display.width = static_cast<int64_t>(output.frame.width);
    display.height = static_cast<int64_t>(output.frame.height);
    content.displays.push_back(display);
  }
  completion(std::move(content));
}

Result<std::shared_ptr<ScreenStream>> WaylandScreenCaptureService::createStream(
    const ContentFilter& filter, const StreamConfiguration& config, StreamDelegate* delegate) {
  if (auto problem = streamRequestProblem(filter, config, delegate)) return invalid(*problem);
  return std::shared_ptr<ScreenStream>(
      std::make_shared<WaylandScreenStream>(filter, config, delegate, casts_));
}

}  // namespace norvane::wayland
