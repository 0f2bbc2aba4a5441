#include "platform/x11/x11_screen_capture.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/core/dispatch/detach_when_done.h"
#include "platform/core/host_clock.h"
#include "platform/screen_stream_control.h"
#include "platform/x11/x11_capture_worker.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_content.h"

namespace norvane::x11 {
namespace {

constexpr int64_t kDefaultIntervalNs = 1'000'000'000 / 60;

Error invalid(const std::string& text) {
  return Error(kErrorDomain, kInvalidSource, text);
}

// Shared by a stream, its capture thread and the deliveries queued on the screen queue.
using StreamControl = ScreenStreamControl;

class X11ScreenStream final : public ScreenStream,
                              public std::enable_shared_from_this<X11ScreenStream> {
 public:
  X11ScreenStream(ContentFilter filter, StreamConfiguration config, StreamDelegate* delegate,
                  std::optional<std::string> displayName)
      : filter_(std::move(filter)),
        config_(std::move(config)),
        displayName_(std::move(displayName)),
        control_(std::make_shared<StreamControl>(delegate)) {}

  ~X11ScreenStream() override { control_->stop(); }

  Status addStreamOutput(StreamOutputType type, SerialQueue& queue) override {
    // Audio outputs are accepted and stay silent: audio is composed from the sound server.
    return control_->addOutput(type, queue);
  }

  void startCapture(std::function<void(std::optional<Error>)> completion) override {
    const bool started = control_->startOnce([&] {
      int64_t intervalNs = config_.minimumFrameInterval.nanoseconds();
      if (!config_.minimumFrameInterval.isValid() || intervalNs <= 0) {
        intervalNs = kDefaultIntervalNs;
      }
      auto worker = std::make_unique<CaptureWorker>(filter_, config_, displayName_);
      return std::thread(&captureLoop, control_, weak_from_this(), std::move(worker), intervalNs,
                         std::move(completion));
    });
    if (!started) {
      completion(Error(kErrorDomain, kInvalidSource, "The stream has already been started."));
    }
  }

  void stopCapture(std::function<void(std::optional<Error>)> completion) override {
    const StreamControl::Stopped stopped = control_->stop();
    StreamControl::drain(stopped.screenQueue);
    if (!stopped.wasStarted) {
      completion(Error(kErrorDomain, kInvalidSource, "The stream was not started."));
      return;
    }
    completion(std::nullopt);
  }

 private:
  static void reportEnd(const std::shared_ptr<StreamControl>& control,
                        const std::weak_ptr<X11ScreenStream>& weakSelf, const Error& error) {
    if (!control->endOnce()) return;
    if (auto self = weakSelf.lock()) control->delegate->streamDidStopWithError(*self, error);
  }

  // Waits until the host clock reaches `deadlineNs`, a stop is requested, or (when `xFd` is not
  // -1) the X connection has something to read or has ended. False when stopping.
  static bool waitUntil(StreamControl& control, int64_t deadlineNs, int xFd) {
    constexpr int64_t kSliceNs = 50'000'000;  // without a stop descriptor
    while (!control.stopping()) {
      const int64_t left = deadlineNs - hostClockNowNs();
      if (left <= 0) return true;
      const int64_t wait = control.stopFd < 0 ? std::min(left, kSliceNs) : left;
      const timespec timeout{static_cast<time_t>(wait / 1'000'000'000),
                             static_cast<long>(wait % 1'000'000'000)};
      pollfd fds[2] = {{control.stopFd, POLLIN, 0}, {xFd, POLLIN, 0}};
      const int ready = ppoll(fds, xFd < 0 ? 1 : 2, &timeout, nullptr);
      if (ready < 0 && errno != EINTR) return !control.stopping();
      // Readable, hung up or failed alike: the next tick reads the connection and finds out.
      if (ready > 0 && fds[1].revents != 0) return !control.stopping();
    }
    return false;
  }

  // The capture thread: set-up, then one tick per interval on a grid of host-clock times. When a
  // tick leaves nothing to do and nothing to poll, the thread sleeps on the X connection until an
  // event, the heartbeat or a stop, and the grid then starts again a little after the event (a
  // client draws its picture in a few requests), but never less than an interval after the tick
  // before. So the ticks follow content that changes at about the frame rate instead of keeping
  // a phase of their own: on a fixed grid, a scene that draws 30 times a second close to the
  // ticks' phase has two of its pictures fall into one interval and none into the next whenever it
  // jitters (a loaded machine), and the first of the two is lost.
  static void captureLoop(std::shared_ptr<StreamControl> control,
                          std::weak_ptr<X11ScreenStream> weakSelf,
                          std::unique_ptr<CaptureWorker> worker, int64_t intervalNs,
                          std::function<void(std::optional<Error>)> completion) {
    // A loop that ends on its own (a failed set-up, the display gone) lets its thread go.
    DetachWhenDone ending(control->mutex, control->thread);
    Status ready = worker->setUp();
    if (!ready.ok()) {
      {
        std::lock_guard lock(control->mutex);
        control->state = StreamControl::State::kEnded;
      }
      completion(ready.error());
      return;
    }
    completion(std::nullopt);

    int64_t next = hostClockNowNs();
    while (true) {
      if (!waitUntil(*control, next, -1)) return;
      const int64_t tickNs = hostClockNowNs();
      auto frame = worker->tick();
      if (!frame.ok()) {
        reportEnd(control, weakSelf, frame.error());
        return;
      }
      if (frame->has_value()) StreamControl::deliver(control, weakSelf, std::move(**frame));
      auto sleep = worker->canSleep();
      if (!sleep.ok()) {
        reportEnd(control, weakSelf, sleep.error());
        return;
      }
      if (*sleep) {
        if (!waitUntil(*control, worker->heartbeatDueNs(), worker->fileDescriptor())) return;
        next = std::max(tickNs + intervalNs, hostClockNowNs() + intervalNs / 4);
        continue;
      }
      next += intervalNs;
      const int64_t now = hostClockNowNs();
      if (next <= now) next += ((now - next) / intervalNs + 1) * intervalNs;
    }
  }

  const ContentFilter filter_;
  const StreamConfiguration config_;
  const std::optional<std::string> displayName_;
  std::shared_ptr<StreamControl> control_;
};

}  // namespace

X11ScreenCaptureService::X11ScreenCaptureService(std::optional<std::string> displayName)
    : displayName_(std::move(displayName)) {}

void X11ScreenCaptureService::getShareableContent(
    bool excludeDesktopWindows, bool onScreenWindowsOnly,
    std::function<void(Result<ShareableContent>)> completion) {
  auto connection = Connection::open(displayName_);
  if (!connection.ok()) return completion(connection.error());
  completion(queryShareableContent(**connection, excludeDesktopWindows, onScreenWindowsOnly));
}

Result<std::shared_ptr<ScreenStream>> X11ScreenCaptureService::createStream(
    const ContentFilter& filter, const StreamConfiguration& config, StreamDelegate* delegate) {
  if (auto problem = streamRequestProblem(filter, config, delegate)) return invalid(*problem);
  return std::shared_ptr<ScreenStream>(
      std::make_shared<X11ScreenStream>(filter, config, delegate, displayName_));
}

}  // namespace norvane::x11
