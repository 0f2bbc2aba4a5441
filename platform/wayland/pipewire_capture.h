#pragma once

// The picture side of one portal screen cast: a PipeWire video stream read on a PipeWire thread
// loop of its own (libpipewire-0.3), through the remote the portal opened for this process.
//
// The compositor sends a picture only when the screen changed, at most at the portal's frame-rate
// cap. Each one is copied (cropped to the source rectangle and scaled to the picture size with
// libyuv when they differ) into a pool of queueDepth BGRA images, so that the PipeWire buffer goes
// back to the compositor at once, and handed on with status complete, stamped on the host clock:
// the buffer's own time stamp (the compositor's CLOCK_MONOTONIC, when the picture was made) when it
// is a plausible one, else the moment it arrived. Pictures closer together than the configured
// interval are left out. While nothing changes, the last picture is handed on again once a second
// with status idle, as the X11 backend does. A picture that finds every pooled image in use is
// dropped and counted.
//
// The cast ends on its own, with one call of the end handler on the PipeWire thread, when the
// stream fails or is disconnected (the portal session closed, the cast revoked), when PipeWire
// goes away, or when the compositor does (a Wayland connection of our own hangs up: a compositor
// that exits sends nothing on the stream, which would otherwise just go quiet).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/core/error.h"
#include "platform/core/geometry.h"
#include "platform/core/image_buffer.h"
#include "platform/core/sample_buffer.h"
#include "platform/wayland/wayland_outputs.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_buffer;
struct spa_source;
struct spa_pod;

namespace norvane::wayland {

class PipeWireCapture {
 public:
  struct Settings {
    int remoteFd = -1;  // from the portal; taken over (closed by the capture)
    uint32_t nodeId = 0;
    int64_t minimumIntervalNs = 0;  // 0: every picture the compositor sends
    int maxFps = 60;                // asked of the compositor
    int width = 0;                  // picture size; 0: the stream's own
    int height = 0;
    // Part of the source to record, in the source's points (sourceWidth × sourceHeight); absent:
    // all of it.
    std::optional<Rect> sourceRect;
    double sourceWidth = 0;
    double sourceHeight = 0;
    int queueDepth = 6;
  };
  struct Counters {
    int64_t complete = 0;
    int64_t idle = 0;
    int64_t dropped = 0;  // no pooled image free
  };
  // Both run on the PipeWire thread and must not destroy the capture.
  using FrameHandler = std::function<void(SampleBuffer)>;
  using EndHandler = std::function<void(const Error&)>;

  // Connects the stream. `watch` (may be null) is the compositor connection whose hang-up ends
  // the cast.
  static Result<std::unique_ptr<PipeWireCapture>> start(const Settings& settings,
                                                        FrameHandler onFrame, EndHandler onEnd,
                                                        std::unique_ptr<CompositorWatch> watch);
  // Stops the stream and its thread; no handler runs once it returns. Not from a handler.
  ~PipeWireCapture();
  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;

  // Waits until the stream runs (format agreed, buffers flowing on change), it fails, `timeout`
  // passes or `cancelFd` (-1: none) becomes readable. Any thread.
  Status waitUntilStreaming(std::chrono::milliseconds timeout, int cancelFd);
  Counters counters() const;

  // PipeWire's C callbacks; on the PipeWire thread.
  void onStateChanged(int state, const char* error);
  void onParamChanged(uint32_t id, const spa_pod* param);
  void onProcess();
  void onCoreError(uint32_t id, int res, const char* message);
  void onTimer();
  void onCompositorEvent(uint32_t mask);

 private:
  explicit PipeWireCapture(const Settings& settings, FrameHandler onFrame, EndHandler onEnd,
                           std::unique_ptr<CompositorWatch> watch);
  void end(const Error& error);
  void handleBuffer(pw_buffer* buffer);
  void deliverIdle(int64_t nowNs);

  const Settings settings_;
  FrameHandler onFrame_;
  EndHandler onEnd_;
  std::unique_ptr<CompositorWatch> watch_;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_source* timer_ = nullptr;
  spa_source* watchSource_ = nullptr;
  struct Hooks;
  std::unique_ptr<Hooks> hooks_;  // listener records PipeWire keeps pointers to

  // PipeWire thread only.
  int layout_ = 0;  // norvane_pw_layout
  int streamWidth_ = 0;
  int streamHeight_ = 0;
  int cropX_ = 0, cropY_ = 0, cropWidth_ = 0, cropHeight_ = 0;  // in stream pixels
  std::unique_ptr<ImageBufferPool> pool_;
  ImageRef scratch_;  // a converted picture awaiting scaling
  ImageRef lastImage_;
  int64_t lastStampNs_ = 0;
  int64_t lastDeliveryNs_ = 0;
  bool ended_ = false;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool streaming_ = false;        // guarded by mutex_
  std::optional<Error> failure_;  // guarded by mutex_
  Counters counters_;             // guarded by mutex_
};

}  // namespace norvane::wayland
