/*
 * Receives a screen cast from a PipeWire stream, copies the newest picture, cropped, scaled and in
 * BGRA order, into a pooled image, and passes it to the frame handler. start() builds loop,
 * context, core and stream; the format callback then sets the crop and the pool, without which the
 * process callback discards buffers. Callbacks and both handlers run on the PipeWire loop thread,
 * which uses the stamps, crop and last image without a mutex. mutex_ guards what other threads
 * read: streaming_, failure_ and counters_. A timer repeats the last picture while the screen is
 * still, and end() reports the end of the cast once.
 */
#include "platform/wayland/pipewire_capture.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <linux/dma-buf.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <spa/buffer/buffer.h>
#include <spa/param/param.h>
#include <spa/pod/builder.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/core/host_clock.h"
#include "platform/core/log.h"
#include "platform/wayland/pipewire_format.h"
#include "platform/wayland/wayland_error.h"

namespace norvane::wayland {
namespace {

constexpr int64_t kIdleAfterNs = 1'000'000'000;     // a still screen's idle frame cadence
constexpr int64_t kTimerPeriodNs = 250'000'000;     // how often the idle check runs
constexpr int64_t kPlausibleAgeNs = 1'000'000'000;  // oldest a buffer's own stamp may be

// For failures to set up the connection or agree on a format; a cast that stops, fails or is
// cancelled is reported as kStreamEnded instead, so callers can tell the two apart.
Error pipeWireError(const std::string& text) {
  return waylandError(kPipeWireFailed, text);
}

void initPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// PipeWire takes plain C function pointers, so these functions cast `data` back to the capture
// that start() registered and forward the call.
void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  static_cast<PipeWireCapture*>(data)->onStateChanged(state, error);
}
void paramChanged(void* data, uint32_t id, const spa_pod* param) {
  static_cast<PipeWireCapture*>(data)->onParamChanged(id, param);
}
void process(void* data) {
  static_cast<PipeWireCapture*>(data)->onProcess();
}
void coreError(void* data, uint32_t id, int, int res, const char* message) {
  static_cast<PipeWireCapture*>(data)->onCoreError(id, res, message);
}
void timerFired(void* data, uint64_t) {
  static_cast<PipeWireCapture*>(data)->onTimer();
}
void compositorEvent(void* data, int, uint32_t mask) {
  static_cast<PipeWireCapture*>(data)->onCompositorEvent(mask);
}

// Holds a DMA-BUF's CPU view coherent while it is read; nothing for shared memory.
class DmaBufRead {
 public:
  // The descriptor is kept only for a DMA-BUF; -1 turns both sync calls into no-ops, so the caller
  // need not look at the buffer type.
  DmaBufRead(const spa_data& data) : fd_(data.type == SPA_DATA_DmaBuf ? data.fd : -1) {
    sync(DMA_BUF_SYNC_START);
  }
  ~DmaBufRead() { sync(DMA_BUF_SYNC_END); }
  DmaBufRead(const DmaBufRead&) = delete;
  DmaBufRead& operator=(const DmaBufRead&) = delete;

 private:
  void sync(uint64_t flags) {
    if (fd_ < 0) return;
    dma_buf_sync s{flags | DMA_BUF_SYNC_READ};
    // A driver without the call has a coherent view already.
    (void)ioctl(static_cast<int>(fd_), DMA_BUF_IOCTL_SYNC, &s);
  }
  int64_t fd_;
};

}  // namespace

// PipeWire keeps pointers to these tables and hooks rather than copies, so they must stay at one
// address until the stream and core are gone. As a member they are freed after the destructor's
// body, which destroys both.
struct PipeWireCapture::Hooks {
  pw_stream_events streamEvents{};
  spa_hook streamListener{};
  pw_core_events coreEvents{};
  spa_hook coreListener{};
};

PipeWireCapture::PipeWireCapture(const Settings& settings, FrameHandler onFrame, EndHandler onEnd,
                                 std::unique_ptr<CompositorWatch> watch)
    : settings_(settings),
      onFrame_(std::move(onFrame)),
      onEnd_(std::move(onEnd)),
      watch_(std::move(watch)),
      hooks_(std::make_unique<Hooks>()) {}

// Returns once the connection is requested, not when pictures flow; waitUntilStreaming() waits for
// that. Callbacks can run as soon as the loop lock is released, possibly before the caller has
// stored the returned pointer.
Result<std::unique_ptr<PipeWireCapture>> PipeWireCapture::start(
    const Settings& settings, FrameHandler onFrame, EndHandler onEnd,
    std::unique_ptr<CompositorWatch> watch) {
  initPipeWire();
  std::unique_ptr<PipeWireCapture> capture(
      new PipeWireCapture(settings, std::move(onFrame), std::move(onEnd), std::move(watch)));
  PipeWireCapture& c = *capture;
  // Until pw_context_connect_fd() takes the descriptor over, it belongs to this function, so the
  // three early failures below must close it themselves.
  int fd = settings.remoteFd;
  c.loop_ = pw_thread_loop_new("norvane-cast", nullptr);
  if (!c.loop_) {
    if (fd >= 0) close(fd);
    return pipeWireError("Cannot make a PipeWire thread loop.");
  }
  c.context_ = pw_context_new(pw_thread_loop_get_loop(c.loop_), nullptr, 0);
  if (!c.context_) {
    if (fd >= 0) close(fd);
    return pipeWireError("Cannot make a PipeWire context.");
  }
  if (pw_thread_loop_start(c.loop_) < 0) {
    if (fd >= 0) close(fd);
    return pipeWireError("Cannot start the PipeWire thread.");
  }

  // The loop thread is already running, so the objects below are made under its lock; otherwise a
  // callback could see a half-built capture.
  pw_thread_loop_lock(c.loop_);
  // Declared after `capture`, so on an early return the lock is released first and the capture
  // destroyed second. The other order would stop the loop with its lock still held, and the loop
  // thread could never finish.
  struct Unlock {
    pw_thread_loop* loop;
    ~Unlock() { pw_thread_loop_unlock(loop); }
  } unlock{c.loop_};
  // The core owns the descriptor from here on, also when connecting fails.
  c.core_ = pw_context_connect_fd(c.context_, fd, nullptr, 0);
  if (!c.core_) {
    return pipeWireError(std::string("Cannot connect to the screen cast's PipeWire remote: ") +
                         std::strerror(errno) + ".");
  }
  c.hooks_->coreEvents.version = PW_VERSION_CORE_EVENTS;
  c.hooks_->coreEvents.error = coreError;
  pw_core_add_listener(c.core_, &c.hooks_->coreListener, &c.hooks_->coreEvents, &c);

  c.stream_ = pw_stream_new(c.core_, "norvane-capture",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                              "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!c.stream_) return pipeWireError("Cannot make a PipeWire stream.");
  c.hooks_->streamEvents.version = PW_VERSION_STREAM_EVENTS;
  c.hooks_->streamEvents.state_changed = stateChanged;
  c.hooks_->streamEvents.param_changed = paramChanged;
  c.hooks_->streamEvents.process = process;
  pw_stream_add_listener(c.stream_, &c.hooks_->streamListener, &c.hooks_->streamEvents, &c);

  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[] = {
      norvane_pw_video_format(&builder, static_cast<uint32_t>(std::max(1, settings.maxFps)))};
  // MAP_BUFFERS has PipeWire map the buffers, which is where the CPU pointer read in
  // handleBuffer() comes from. Without the RT_PROCESS flag the process callback runs on the loop
  // thread, not the realtime data thread, so it may take locks and convert pixels.
  int r = pw_stream_connect(
      c.stream_, PW_DIRECTION_INPUT, settings.nodeId,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
      1);
  if (r < 0) {
    // This call returns a negative errno, while pw_context_connect_fd() above returns null and
    // sets errno; hence the two ways of getting the text.
    return pipeWireError(std::string("Cannot connect to the screen cast's stream: ") +
                         std::strerror(-r) + ".");
  }

  pw_loop* loop = pw_thread_loop_get_loop(c.loop_);
  c.timer_ = pw_loop_add_timer(loop, timerFired, &c);
  // Without a timer the capture still works, but sends no idle frames.
  if (c.timer_) {
    timespec first{0, kTimerPeriodNs};
    timespec period{0, kTimerPeriodNs};
    pw_loop_update_timer(loop, c.timer_, &first, &period, false);
  }
  if (c.watch_) {
    c.watchSource_ =
        pw_loop_add_io(loop, c.watch_->fileDescriptor(), SPA_IO_IN | SPA_IO_ERR | SPA_IO_HUP, false,
                       compositorEvent, &c);
  }
  return capture;
}

// Must not run on the loop thread, and so not from inside the frame or end handler: stopping the
// loop joins that thread. The lock is given up before the stop for the same reason. Once the
// thread has stopped no callback can run, so the sources, stream, core and context can be
// destroyed without it, users before what they are built on.
PipeWireCapture::~PipeWireCapture() {
  if (loop_) {
    pw_thread_loop_lock(loop_);
    ended_ = true;  // the disconnection below is ours, not the cast's end
    if (stream_) pw_stream_disconnect(stream_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_loop* loop = pw_thread_loop_get_loop(loop_);
    if (timer_) pw_loop_destroy_source(loop, timer_);
    if (watchSource_) pw_loop_destroy_source(loop, watchSource_);
    if (stream_) pw_stream_destroy(stream_);
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
}

// Wakes on a state change, and at least every 50 ms to look at the deadline and at cancelFd, which
// the condition variable cannot watch. The descriptor is only polled, never read, so it stays
// readable for others. A negative cancelFd means no cancelling.
Status PipeWireCapture::waitUntilStreaming(std::chrono::milliseconds timeout, int cancelFd) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (!streaming_ && !failure_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return pipeWireError("The screen cast's stream did not start.");
    }
    if (cancelFd >= 0) {
      pollfd fd{cancelFd, POLLIN, 0};
      if (poll(&fd, 1, 0) > 0) {
        return waylandError(kStreamEnded, "The screen cast was stopped before it started.");
      }
    }
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  // Checked after the loop, so a stream that started and failed before this thread woke counts as
  // a failure.
  if (failure_) return *failure_;
  return Status::success();
}

PipeWireCapture::Counters PipeWireCapture::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

// Runs on the loop thread. ended_ lets only the first cause through: a connection error is often
// followed by a change to the unconnected state, which must not call onEnd_ again. The mutex is
// released before the handler is called, so the handler may call counters().
void PipeWireCapture::end(const Error& error) {
  if (ended_) return;
  ended_ = true;
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = error;
  }
  changed_.notify_all();
  if (watchSource_) pw_loop_update_io(pw_thread_loop_get_loop(loop_), watchSource_, 0);
  onEnd_(error);
}

// States other than these three, such as paused, are ignored, and streaming_ stays set once the
// stream has run.
void PipeWireCapture::onStateChanged(int state, const char* error) {
  if (state == PW_STREAM_STATE_STREAMING) {
    {
      std::lock_guard lock(mutex_);
      streaming_ = true;
    }
    changed_.notify_all();
  } else if (state == PW_STREAM_STATE_ERROR) {
    end(waylandError(kStreamEnded, std::string("The screen cast failed: ") +
                                       (error ? error : "stream error") + "."));
  } else if (state == PW_STREAM_STATE_UNCONNECTED) {
    end(waylandError(kStreamEnded, "The screen cast ended."));
  }
}

void PipeWireCapture::onCoreError(uint32_t id, int res, const char* message) {
  // Errors on other PipeWire objects do not mean that the connection is lost.
  if (id != PW_ID_CORE) return;
  end(waylandError(kStreamEnded, std::string("The screen cast's PipeWire connection failed: ") +
                                     (message ? message : std::strerror(-res)) + "."));
}

void PipeWireCapture::onCompositorEvent(uint32_t mask) {
  const bool hungUp = (mask & (SPA_IO_ERR | SPA_IO_HUP)) != 0;
  // After a hang-up dispatch() is not tried. watch_ is not null here, because its source is only
  // added when there is a watch.
  if (hungUp || !watch_->dispatch()) {
    end(waylandError(kStreamEnded, "The Wayland compositor has gone; the screen cast ended."));
  }
}

void PipeWireCapture::onParamChanged(uint32_t id, const spa_pod* param) {
  // A null format means that the format was cleared; the previous layout, crop and pool then stay
  // until a new one arrives.
  if (id != SPA_PARAM_Format || !param) return;
  norvane_pw_layout layout = NORVANE_PW_LAYOUT_UNKNOWN;
  uint32_t width = 0, height = 0;
  if (norvane_pw_parse_format(param, &layout, &width, &height) < 0 || width == 0 || height == 0) {
    end(pipeWireError("The screen cast offers no picture format that can be recorded."));
    return;
  }
  layout_ = layout;
  streamWidth_ = static_cast<int>(width);
  streamHeight_ = static_cast<int>(height);

  // The source rectangle, from the source's points onto the stream's pixels.
  cropX_ = 0;
  cropY_ = 0;
  cropWidth_ = streamWidth_;
  cropHeight_ = streamHeight_;
  // Both edges are rounded and the size is their difference, so rectangles that touch in points
  // also touch in pixels. With 1280 points on 1920 pixels, x = 101 and width = 201 give edges
  // 151.5 and 453, rounded to 152 and 453: 301 pixels wide. Rounding the width by itself would
  // give 302 and run one pixel too far.
  if (settings_.sourceRect && settings_.sourceWidth > 0 && settings_.sourceHeight > 0) {
    const double sx = streamWidth_ / settings_.sourceWidth;
    const double sy = streamHeight_ / settings_.sourceHeight;
    const Rect& r = *settings_.sourceRect;
    const int x0 = std::clamp(static_cast<int>(std::lround(r.x * sx)), 0, streamWidth_);
    const int y0 = std::clamp(static_cast<int>(std::lround(r.y * sy)), 0, streamHeight_);
    const int x1 = std::clamp(static_cast<int>(std::lround((r.x + r.width) * sx)), 0, streamWidth_);
    const int y1 =
        std::clamp(static_cast<int>(std::lround((r.y + r.height) * sy)), 0, streamHeight_);
    // A rectangle with nothing left after clamping is ignored, and the whole stream is used.
    if (x1 > x0 && y1 > y0) {
      cropX_ = x0;
      cropY_ = y0;
      cropWidth_ = x1 - x0;
      cropHeight_ = y1 - y0;
    }
  }
  const int outWidth = settings_.width > 0 ? settings_.width : cropWidth_;
  const int outHeight = settings_.height > 0 ? settings_.height : cropHeight_;
  NORVANE_LOG(kInfo, "wayland") << "screen cast format: "
                                << (layout == NORVANE_PW_LAYOUT_RGBX ? "RGBx" : "BGRx") << " "
                                << streamWidth_ << "x" << streamHeight_ << ", cropped to "
                                << cropWidth_ << "x" << cropHeight_ << " at " << cropX_ << ","
                                << cropY_ << ", pictures of " << outWidth << "x" << outHeight;
  // A new format with the same output size keeps the pool.
  if (!pool_ || pool_->width() != outWidth || pool_->height() != outHeight) {
    pool_ = std::make_unique<ImageBufferPool>(
        outWidth, outHeight, static_cast<size_t>(std::max(1, settings_.queueDepth)));
  }
  // The crop size may have changed; handleBuffer() makes a new one when it needs it.
  scratch_.reset();

  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[] = {norvane_pw_buffers(&builder), norvane_pw_header_meta(&builder)};
  // Answers the format with the buffers and header metadata wanted, the latter being the source of
  // the stamp and corruption mark in handleBuffer().
  pw_stream_update_params(stream_, params, 2);
}

void PipeWireCapture::onProcess() {
  // Only the newest picture matters; older ones still queued go straight back.
  pw_buffer* newest = nullptr;
  // With A, B and C queued, A goes back when B is taken and B when C is taken, leaving C.
  while (pw_buffer* next = pw_stream_dequeue_buffer(stream_)) {
    if (newest) pw_stream_queue_buffer(stream_, newest);
    newest = next;
  }
  if (!newest) return;
  handleBuffer(newest);
  // Done here for every outcome, so handleBuffer() can return early without losing a buffer.
  // PipeWire may refill it from now on, which is why the pixels have to be copied before this.
  pw_stream_queue_buffer(stream_, newest);
}

void PipeWireCapture::handleBuffer(pw_buffer* buffer) {
  const int64_t nowNs = hostClockNowNs();
  spa_buffer* spa = buffer->buffer;
  if (!pool_ || ended_ || spa->n_datas < 1) return;
  const spa_data& data = spa->datas[0];
  if (!data.data || !data.chunk || data.chunk->size == 0 ||
      (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
    return;
  }
  int64_t ptsNs = 0;
  int corrupted = 0;
  norvane_pw_buffer_header(spa, &ptsNs, &corrupted);
  if (corrupted) return;
  // The compositor's stamp is CLOCK_MONOTONIC when it made the picture; one from another clock
  // (or none) is replaced by the arrival.
  int64_t stampNs =
      (ptsNs > 0 && ptsNs <= nowNs && nowNs - ptsNs < kPlausibleAgeNs) ? ptsNs : nowNs;
  // A quarter of the interval is allowed for jitter: at 40 ms, a picture 31 ms after the last one
  // is kept and one after 29 ms is skipped. Skipped pictures leave lastStampNs_ alone, so the
  // distance is measured from the last one delivered, and they do not count as dropped.
  if (lastStampNs_ > 0 && settings_.minimumIntervalNs > 0 &&
      stampNs - lastStampNs_ < settings_.minimumIntervalNs * 3 / 4) {
    return;  // faster than asked for
  }
  // Keeps stamps of complete pictures strictly rising even if two buffers carry the same one:
  // after 1000, another 1000 becomes 1001.
  stampNs = std::max(stampNs, lastStampNs_ + 1);

  ImageRef image = pool_->acquire();
  if (!image) {
    std::lock_guard lock(mutex_);
    ++counters_.dropped;
    return;
  }
  // Without a stride the rows are taken as packed at 4 bytes a pixel, so 7680 bytes for a width of
  // 1920.
  const int stride =
      data.chunk->stride > 0 ? static_cast<int>(data.chunk->stride) : streamWidth_ * 4;
  const size_t offset = data.maxsize > 0 ? data.chunk->offset % data.maxsize : 0;
  // Measured over the whole stream picture, not just the crop: 1920x1080 with a stride of 7680
  // needs 8,294,400 bytes after the offset.
  const size_t needed = offset + static_cast<size_t>(stride) * static_cast<size_t>(streamHeight_);
  if (needed > data.maxsize && data.maxsize > 0) return;  // a short buffer: not a whole picture
  const uint8_t* src = static_cast<const uint8_t*>(data.data) + offset +
                       static_cast<size_t>(cropY_) * static_cast<size_t>(stride) +
                       static_cast<size_t>(cropX_) * 4;
  {
    // The inner scope ends the CPU access before the handler runs and before the buffer goes back
    // to PipeWire.
    DmaBufRead reading(data);
    const bool sameSize = image->width == cropWidth_ && image->height == cropHeight_;
    if (layout_ == NORVANE_PW_LAYOUT_BGRX) {
      if (sameSize) {
        libyuv::ARGBCopy(src, stride, image->data, image->strideBytes, cropWidth_, cropHeight_);
      } else {
        libyuv::ARGBScale(src, stride, cropWidth_, cropHeight_, image->data, image->strideBytes,
                          image->width, image->height, libyuv::kFilterBox);
      }
    } else {
      // R, G, B order: reorder first (libyuv's "ABGR" is R, G, B, A in memory).
      if (sameSize) {
        libyuv::ABGRToARGB(src, stride, image->data, image->strideBytes, cropWidth_, cropHeight_);
      } else {
        // Made once per format and reused, so scaling RGBx does not allocate for each picture.
        if (!scratch_) scratch_ = makeImage(cropWidth_, cropHeight_);
        libyuv::ABGRToARGB(src, stride, scratch_->data, scratch_->strideBytes, cropWidth_,
                           cropHeight_);
        libyuv::ARGBScale(scratch_->data, scratch_->strideBytes, cropWidth_, cropHeight_,
                          image->data, image->strideBytes, image->width, image->height,
                          libyuv::kFilterBox);
      }
    }
  }
  // Reached only when a picture was copied. The delivery time is the arrival, not the stamp, since
  // onTimer() compares it with the current time; lastImage_ takes its reference before `image` is
  // moved into the sample.
  lastStampNs_ = stampNs;
  lastDeliveryNs_ = nowNs;
  lastImage_ = image;
  {
    std::lock_guard lock(mutex_);
    ++counters_.complete;
  }
  SampleBuffer sample;
  sample.pts = MediaTime::fromNanoseconds(stampNs);
  sample.image = std::move(image);
  sample.frameStatus = static_cast<int64_t>(FrameStatus::kComplete);
  // Called without mutex_ but on the loop thread, so a slow handler delays further pictures, the
  // timer and the end of the cast.
  onFrame_(std::move(sample));
}

// Checked every 250 ms, so an idle frame comes 1 to about 1.25 s after the last delivery: with one
// at 10.1 s and a tick at 11.0 s, 0.9 s is too soon and the tick at 11.25 s sends it.
void PipeWireCapture::onTimer() {
  const int64_t nowNs = hostClockNowNs();
  if (ended_ || !lastImage_ || nowNs - lastDeliveryNs_ < kIdleAfterNs) return;
  deliverIdle(nowNs);
}

void PipeWireCapture::deliverIdle(int64_t nowNs) {
  // Restarts the idle period, so idle frames repeat about once a second instead of on every tick.
  lastDeliveryNs_ = nowNs;
  {
    std::lock_guard lock(mutex_);
    ++counters_.idle;
  }
  SampleBuffer sample;
  sample.pts = MediaTime::fromNanoseconds(std::max(nowNs, lastStampNs_ + 1));
  // Shares the last picture instead of copying it, so the handler must not alter the pixels of an
  // image it receives: they may be sent again.
  sample.image = lastImage_;
  sample.frameStatus = static_cast<int64_t>(FrameStatus::kIdle);
  onFrame_(std::move(sample));
}

}  // namespace norvane::wayland
