#include "platform/v4l2/v4l2_camera_capture.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/core/host_clock.h"
#include "platform/core/log.h"
#include "platform/v4l2/v4l2_frame_decoder.h"

namespace norvane {

namespace {

constexpr int kOpenFlags = O_RDWR | O_NONBLOCK | O_CLOEXEC;
constexpr uint32_t kBufferCount = 4;
// The controller keeps the latest picture, the preview encoder may hold one, one may wait for the
// delegate's queue, and the capture thread decodes into one more.
constexpr size_t kPoolImages = 4;
// A stalled camera is waited for in slices of this, in case the stop descriptor is missing.
constexpr int kPollTimeoutMs = 500;
// Dequeue failures in a row after which the camera counts as gone (a second at 30 fps).
constexpr int kMaxConsecutiveFailures = 30;
// Bounds on enumeration, against drivers that never say "no more".
constexpr uint32_t kMaxEnumerated = 1024;

// Lower is better; -1 for a format that cannot be decoded. MJPEG first: it is what a UVC camera
// offers at 1080p at full rate over USB 2.
int formatPreference(uint32_t pixelFormat) {
  switch (pixelFormat) {
    case V4L2_PIX_FMT_MJPEG:
      return 0;
    case V4L2_PIX_FMT_JPEG:
      return 1;
    case V4L2_PIX_FMT_YUYV:
      return 2;
    case V4L2_PIX_FMT_NV12:
      return 3;
    default:
      return -1;
  }
}

std::string fourcc(uint32_t f) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((f >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

double rateOf(const v4l2_fract& interval) {
  return interval.numerator && interval.denominator
             ? static_cast<double>(interval.denominator) / interval.numerator
             : 0;
}

bool valid(const v4l2_fract& f) {
  return f.numerator != 0 && f.denominator != 0;
}

// a is a higher frame rate (a shorter interval) than b.
bool faster(const v4l2_fract& a, const v4l2_fract& b) {
  return uint64_t{a.numerator} * b.denominator < uint64_t{b.numerator} * a.denominator;
}

// The interval's rate is at most maxRate frames per second (any rate when maxRate <= 0).
bool withinRate(const v4l2_fract& interval, int maxRate) {
  return maxRate <= 0 ||
         uint64_t{interval.denominator} <= uint64_t(maxRate) * uint64_t{interval.numerator};
}

Error cameraError(CameraErrorCode code, std::string description,
                  std::optional<Error> underlying = std::nullopt) {
  return Error(kCameraErrorDomain, code, std::move(description),
               underlying ? std::make_shared<const Error>(std::move(*underlying)) : nullptr);
}

// A failed setup call: the camera vanishing on the way is no different from not finding it.
Error setupError(CameraErrorCode code, const std::string& description, const std::string& call,
                 int errnum) {
  if (errnum == ENODEV) code = kCameraNotFound;
  return cameraError(code, description, posixError(call, errnum));
}

// ---- Mode choice -------------------------------------------------------------------------------

struct SizeOption {
  uint32_t pixelFormat = 0;
  int width = 0;
  int height = 0;
};

struct Mode {
  uint32_t pixelFormat = 0;
  int width = 0;
  int height = 0;
  v4l2_fract interval{0, 0};  // {0, 0}: the device does not list its intervals
};

// The value of a stepwise range nearest `wanted`.
int nearestStep(int wanted, uint32_t min, uint32_t max, uint32_t step) {
  step = std::max(step, 1u);
  if (max < min) max = min;
  const int64_t offset = std::clamp<int64_t>(int64_t{wanted} - min, 0, int64_t{max} - min);
  int64_t v = min + (offset + step / 2) / step * int64_t{step};
  if (v > max) v -= step;
  return static_cast<int>(v);
}

// The sizes offered in the pixel formats that can be decoded. A range contributes its size
// nearest the preferred one; a format whose sizes cannot be listed contributes the preferred size
// itself, for the driver to adjust in VIDIOC_S_FMT. `enumErrno` gets the error that ended the
// format list early, if one did.
std::vector<SizeOption> offeredSizes(V4l2SystemCalls& calls, int fd, const CameraSettings& s,
                                     int& enumErrno) {
  std::vector<SizeOption> sizes;
  for (uint32_t i = 0; i < kMaxEnumerated; ++i) {
    v4l2_fmtdesc desc{};
    desc.index = i;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (calls.ioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0) {
      if (errno != EINVAL) enumErrno = errno;  // EINVAL: the end of the list
      break;
    }
    if (formatPreference(desc.pixelformat) < 0) continue;
    bool listed = false;
    for (uint32_t j = 0; j < kMaxEnumerated; ++j) {
      v4l2_frmsizeenum size{};
      size.index = j;
      size.pixel_format = desc.pixelformat;
      if (calls.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
      listed = true;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        sizes.push_back({desc.pixelformat, static_cast<int>(size.discrete.width),
                         static_cast<int>(size.discrete.height)});
        continue;
      }
      const v4l2_frmsize_stepwise& r = size.stepwise;  // stepwise or continuous: one range
      sizes.push_back({desc.pixelformat,
                       nearestStep(s.preferredWidth, r.min_width, r.max_width, r.step_width),
                       nearestStep(s.preferredHeight, r.min_height, r.max_height, r.step_height)});
      break;
    }
    if (!listed) sizes.push_back({desc.pixelformat, s.preferredWidth, s.preferredHeight});
  }
  return sizes;
}

// The offered size nearest the preferred one, and at that size the preferred format. "Nearest"
// is the smallest difference in pixel area, ties going to the larger size (so 1280×720 and
// 1920×1080 around a preferred 1600×900 give 1920×1080); among sizes of the same area, the one
// whose width and height differ least from the preferred ones (so the exact size wins when
// offered).
SizeOption chooseSize(const std::vector<SizeOption>& sizes, const CameraSettings& s) {
  const int64_t wantedArea = int64_t{s.preferredWidth} * s.preferredHeight;
  const auto key = [&](const SizeOption& o) {
    const int64_t area = int64_t{o.width} * o.height;
    return std::make_tuple(
        std::llabs(area - wantedArea), -area,
        std::abs(o.width - s.preferredWidth) + std::abs(o.height - s.preferredHeight),
        formatPreference(o.pixelFormat));
  };
  return *std::min_element(
      sizes.begin(), sizes.end(),
      [&](const SizeOption& a, const SizeOption& b) { return key(a) < key(b); });
}

// The interval of a stepwise range whose rate is the highest up to maxRate.
v4l2_fract intervalInRange(const v4l2_frmival_stepwise& r, bool continuous, int maxRate) {
  if (!valid(r.min) || !valid(r.max)) return {0, 0};
  if (withinRate(r.min, maxRate)) return r.min;   // even the fastest is allowed
  if (!withinRate(r.max, maxRate)) return r.max;  // even the slowest is too fast: the slowest
  if (continuous || !valid(r.step)) return {1, static_cast<uint32_t>(maxRate)};
  // min + k·step, the smallest such interval at least 1/maxRate: (a/b + k·c/d) = (ad + kcb)/bd.
  const uint64_t a = r.min.numerator, b = r.min.denominator;
  const uint64_t c = r.step.numerator, d = r.step.denominator;
  const double k =
      std::ceil((1.0 / maxRate - static_cast<double>(a) / b) / (static_cast<double>(c) / d) - 1e-9);
  const uint64_t numerator = a * d + static_cast<uint64_t>(std::max(k, 0.0)) * c * b;
  const uint64_t denominator = b * d;
  const uint64_t g = std::max<uint64_t>(1, std::gcd(numerator, denominator));
  if (numerator / g > UINT32_MAX || denominator / g > UINT32_MAX) {
    return {1, static_cast<uint32_t>(maxRate)};
  }
  return {static_cast<uint32_t>(numerator / g), static_cast<uint32_t>(denominator / g)};
}

// The highest frame rate offered for the mode up to maxRate; when every rate is higher, the
// lowest. {0, 0} when the device lists none.
v4l2_fract chooseInterval(V4l2SystemCalls& calls, int fd, const SizeOption& size, int maxRate) {
  std::optional<v4l2_fract> best;
  const auto consider = [&](const v4l2_fract& f) {
    if (!valid(f)) return;
    if (!best) {
      best = f;
    } else if (withinRate(f, maxRate)) {
      if (!withinRate(*best, maxRate) || faster(f, *best)) best = f;
    } else if (!withinRate(*best, maxRate) && faster(*best, f)) {
      best = f;  // both too fast: the slower one
    }
  };
  for (uint32_t j = 0; j < kMaxEnumerated; ++j) {
    v4l2_frmivalenum ival{};
    ival.index = j;
    ival.pixel_format = size.pixelFormat;
    ival.width = static_cast<uint32_t>(size.width);
    ival.height = static_cast<uint32_t>(size.height);
    if (calls.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0) break;
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      consider(ival.discrete);
      continue;
    }
    consider(intervalInRange(ival.stepwise, ival.type == V4L2_FRMIVAL_TYPE_CONTINUOUS, maxRate));
    break;
  }
  return best.value_or(v4l2_fract{0, 0});
}

// ---- The device --------------------------------------------------------------------------------

struct MappedBuffer {
  const uint8_t* data = nullptr;
  size_t length = 0;
};

// An open camera node and its mapped buffers, released in order (stream off, unmap, close).
class Device {
 public:
  Device(std::shared_ptr<V4l2SystemCalls> calls, int fd) : calls_(std::move(calls)), fd_(fd) {}
  ~Device() { release(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  V4l2SystemCalls& calls() { return *calls_; }
  int fd() const { return fd_; }
  std::vector<MappedBuffer>& buffers() { return buffers_; }
  void setStreaming() { streaming_ = true; }

  void release() {
    if (fd_ < 0) return;
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      calls_->ioctl(fd_, VIDIOC_STREAMOFF, &type);  // fails with ENODEV when unplugged: fine
      streaming_ = false;
    }
    for (const MappedBuffer& b : buffers_) {
      calls_->munmap(const_cast<uint8_t*>(b.data), b.length);
    }
    buffers_.clear();
    calls_->close(fd_);
    fd_ = -1;
  }

 private:
  std::shared_ptr<V4l2SystemCalls> calls_;
  int fd_;
  std::vector<MappedBuffer> buffers_;
  bool streaming_ = false;
};

// ---- Delivery ----------------------------------------------------------------------------------

// The picture waiting for the delegate's queue, shared by the capture thread and the work posted
// to the queue. At most one picture waits: a newer one replaces it, and one work item is posted
// per fill of the empty slot, taking whatever the slot holds when it runs.
//
// The posted work captures only a raw pointer (so it fits std::function's inline storage and
// posting allocates nothing); `pendingOwner` keeps the slot alive until that work has run. The
// queue runs every item it is given, even when destroyed, so the reference is always let go.
class Delivery {
 public:
  void begin(SerialQueue* queue, CameraDelegate* delegate) {
    std::lock_guard lock(mutex_);
    queue_ = queue;
    delegate_ = delegate;
    delivering_ = true;
  }

  // No picture is handed to the delegate after this returns, except by work that took one
  // already.
  void end() {
    ImageRef dropped;
    std::lock_guard lock(mutex_);
    delivering_ = false;
    dropped = std::move(image_);  // back to the pool; a posted item finds the slot empty
  }

  void offer(ImageRef image, MediaTime pts, const std::shared_ptr<Delivery>& self) {
    ImageRef replaced;
    SerialQueue* queue = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!delivering_ || !queue_) return;
      const bool post = !pendingOwner_;
      replaced = std::move(image_);
      image_ = std::move(image);
      pts_ = pts;
      if (post) {
        pendingOwner_ = self;
        queue = queue_;
      }
    }
    if (queue) queue->async([delivery = this] { delivery->deliverPending(); });
    // `replaced`, a picture nobody saw, goes back to the pool here, outside the lock.
  }

 private:
  void deliverPending() {
    std::shared_ptr<Delivery> keepAlive;
    ImageRef image;
    MediaTime pts;
    CameraDelegate* delegate = nullptr;
    {
      std::lock_guard lock(mutex_);
      keepAlive = std::move(pendingOwner_);
      image = std::move(image_);
      pts = pts_;
      if (delivering_) delegate = delegate_;
    }
    if (delegate && image) delegate->cameraDidOutputFrame(image, pts);
  }

  std::mutex mutex_;
  SerialQueue* queue_ = nullptr;            // guarded by mutex_
  CameraDelegate* delegate_ = nullptr;      // guarded by mutex_
  bool delivering_ = false;                 // guarded by mutex_
  ImageRef image_;                          // the slot; guarded by mutex_
  MediaTime pts_;                           // guarded by mutex_
  std::shared_ptr<Delivery> pendingOwner_;  // set while an item is posted; guarded by mutex_
};

// ---- The session -------------------------------------------------------------------------------

class V4l2CameraSession final : public CameraSession {
 public:
  V4l2CameraSession(std::unique_ptr<Device> device, std::unique_ptr<V4l2FrameDecoder> decoder,
                    int width, int height, double frameRate)
      : device_(std::move(device)),
        decoder_(std::move(decoder)),
        pool_(width, height, kPoolImages),
        frameRate_(frameRate),
        delivery_(std::make_shared<Delivery>()),
        stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~V4l2CameraSession() override {
    stopRunning();
    if (stopFd_ >= 0) ::close(stopFd_);
  }

  Status startRunning(SerialQueue& queue, CameraDelegate* delegate) override {
    std::lock_guard lock(controlMutex_);
    if (state_ != State::kConfigured) {
      return cameraError(kCameraBuffersRefused,
                         "The camera session has already been started or stopped.");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (device_->calls().ioctl(device_->fd(), VIDIOC_STREAMON, &type) < 0) {
      const int errnum = errno;
      state_ = State::kStopped;
      device_->release();
      return cameraError(kCameraBuffersRefused, "The camera refuses to stream.",
                         posixError("VIDIOC_STREAMON", errnum));
    }
    device_->setStreaming();
    delivery_->begin(&queue, delegate);
    state_ = State::kRunning;
    thread_ = std::thread([this] {
      // Named so that `top -H` and per-thread CPU figures tell the camera apart.
      pthread_setname_np(pthread_self(), "camera");
      captureLoop();
    });
    return Status::success();
  }

  void stopRunning() override {
    // Held throughout, so that a second caller returns only once the first is done.
    std::lock_guard lock(controlMutex_);
    if (state_ == State::kStopped) return;
    state_ = State::kStopped;
    delivery_->end();
    stopRequested_ = true;
    if (stopFd_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    device_->release();
  }

  int width() const override { return pool_.width(); }
  int height() const override { return pool_.height(); }
  double frameRate() const override { return frameRate_; }

 private:
  enum class State { kConfigured, kRunning, kStopped };

  // The capture thread: wait for a filled buffer, take it, decode it, give it back, hand the
  // picture on. Ends quietly when the camera goes away; otherwise runs until stopRunning().
  void captureLoop() {
    V4l2SystemCalls& calls = device_->calls();
    const int fd = device_->fd();
    const std::vector<MappedBuffer>& buffers = device_->buffers();
    size_t queued = buffers.size();
    int failures = 0;
    while (!stopRequested_.load(std::memory_order_relaxed)) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      const int ready = calls.poll(fds, stopFd_ >= 0 ? 2 : 1, kPollTimeoutMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;  // ENODEV, or a poll that cannot work: the camera is as good as gone
      }
      if (ready == 0) continue;  // a stalled camera: keep waiting
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;  // gone
        continue;
      }

      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      if (calls.ioctl(fd, VIDIOC_DQBUF, &buf) < 0) {
        if (errno == EAGAIN) continue;
        if (errno == ENODEV) return;
        // EIO and the like: that frame is lost. A camera that keeps failing is given up on.
        if (++failures >= kMaxConsecutiveFailures) return;
        continue;
      }
      failures = 0;
      const MediaTime pts =
          (buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC
              ? MediaTime::fromNanoseconds(int64_t{buf.timestamp.tv_sec} * 1'000'000'000 +
                                           int64_t{buf.timestamp.tv_usec} * 1'000)
              : hostClockNow();

      // A frame the camera marked bad, or one without a free picture to go into, is skipped; a
      // corrupt one too.
      ImageRef image;
      if (buf.index < buffers.size() && !(buf.flags & V4L2_BUF_FLAG_ERROR) && buf.bytesused > 0) {
        image = pool_.acquire();
        const MappedBuffer& mapped = buffers[buf.index];
        if (image && !decoder_->decode(mapped.data, std::min<size_t>(buf.bytesused, mapped.length),
                                       *image)) {
          image.reset();
        }
      }

      if (calls.ioctl(fd, VIDIOC_QBUF, &buf) < 0) {
        const bool gone = errno == ENODEV;
        if (image && !gone) delivery_->offer(std::move(image), pts, delivery_);
        if (gone || --queued == 0) return;  // nothing left to fill
        continue;
      }
      if (image) delivery_->offer(std::move(image), pts, delivery_);
    }
  }

  const std::unique_ptr<Device> device_;
  const std::unique_ptr<V4l2FrameDecoder> decoder_;
  ImageBufferPool pool_;
  const double frameRate_;
  const std::shared_ptr<Delivery> delivery_;
  // Readable once a stop is requested (-1 if the system had none to give: the capture thread
  // then notices the stop within kPollTimeoutMs).
  const int stopFd_;
  std::atomic<bool> stopRequested_{false};
  std::mutex controlMutex_;
  State state_ = State::kConfigured;  // guarded by controlMutex_
  std::thread thread_;                // guarded by controlMutex_
};

}  // namespace

// ---- The service -------------------------------------------------------------------------------

V4l2CameraCaptureService::V4l2CameraCaptureService()
    : V4l2CameraCaptureService(V4l2CameraDiscovery::Options{}) {}

V4l2CameraCaptureService::V4l2CameraCaptureService(V4l2CameraDiscovery::Options options)
    : calls_(options.calls ? options.calls : std::make_shared<V4l2SystemCalls>()), discovery_([&] {
        options.calls = calls_;
        return std::move(options);
      }()) {}

Result<std::shared_ptr<CameraSession>> V4l2CameraCaptureService::openSession(
    const std::string& uniqueID, const CameraSettings& settings) {
  // A stable identifier names its node through a link, and the node is opened straight away, so
  // that a camera refusing to open says why (EACCES) instead of being missing; other identifiers
  // are found by looking at every camera.
  std::optional<std::string> node = discovery_.byIdNode(uniqueID);
  if (!node) {
    if (std::optional<V4l2Camera> camera = discovery_.find(uniqueID)) node = camera->path;
  }
  const Error notFound =
      cameraError(kCameraNotFound, "No camera has the identifier “" + uniqueID + "”.");
  if (!node) return notFound;
  const int fd = calls_->open(*node, kOpenFlags);
  if (fd < 0) return posixError("open " + *node, errno);
  auto device = std::make_unique<Device>(calls_, fd);
  V4l2SystemCalls& calls = *calls_;

  v4l2_capability cap{};
  if (calls.ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) return notFound;
  const uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) return notFound;
  const auto* card = reinterpret_cast<const char*>(cap.card);
  const std::string name = "The camera “" + std::string(card, strnlen(card, sizeof cap.card)) + "”";
  if (!(caps & V4L2_CAP_STREAMING)) {
    return cameraError(kCameraBuffersRefused, name + " cannot stream.");
  }

  // The mode.
  int enumErrno = 0;
  const std::vector<SizeOption> sizes = offeredSizes(calls, fd, settings, enumErrno);
  if (sizes.empty()) {
    const std::string text = name + " offers no picture format that can be recorded.";
    if (enumErrno) return setupError(kCameraFormatRefused, text, "VIDIOC_ENUM_FMT", enumErrno);
    return cameraError(kCameraFormatRefused, text);
  }
  const SizeOption size = chooseSize(sizes, settings);
  const v4l2_fract interval = chooseInterval(calls, fd, size, settings.maxFrameRate);

  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.pixelformat = size.pixelFormat;
  format.fmt.pix.width = static_cast<uint32_t>(size.width);
  format.fmt.pix.height = static_cast<uint32_t>(size.height);
  format.fmt.pix.field = V4L2_FIELD_ANY;
  if (calls.ioctl(fd, VIDIOC_S_FMT, &format) < 0) {
    return setupError(kCameraFormatRefused, name + " refuses the picture format.", "VIDIOC_S_FMT",
                      errno);
  }
  // What the driver really set, which may differ from what was asked.
  const v4l2_pix_format& pix = format.fmt.pix;
  const int width = static_cast<int>(pix.width), height = static_cast<int>(pix.height);
  std::unique_ptr<V4l2FrameDecoder> decoder =
      V4l2FrameDecoder::create(pix.pixelformat, width, height, static_cast<int>(pix.bytesperline));
  if (!decoder || width > 16384 || height > 16384) {
    return cameraError(kCameraFormatRefused,
                       name + " answers with a picture format (" + fourcc(pix.pixelformat) + ", " +
                           std::to_string(width) + " × " + std::to_string(height) +
                           ") that cannot be recorded.");
  }

  // The rate. A driver without frame rate control (ENOTTY, EINVAL) runs at its own; that is no
  // reason to give up.
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parm.parm.capture.timeperframe =
      valid(interval) ? interval
                      : v4l2_fract{1, static_cast<uint32_t>(std::max(settings.maxFrameRate, 1))};
  const double askedRate = rateOf(parm.parm.capture.timeperframe);
  calls.ioctl(fd, VIDIOC_S_PARM, &parm);
  NORVANE_LOG(kInfo, "camera") << name << ": " << fourcc(pix.pixelformat) << " " << width << "x"
                               << height << " (asked " << fourcc(size.pixelFormat) << " "
                               << size.width << "x" << size.height << "), "
                               << rateOf(parm.parm.capture.timeperframe) << " fps (asked "
                               << askedRate << ")";

  // The buffers.
  const std::string buffersText = name + " cannot be set up for streaming.";
  v4l2_requestbuffers request{};
  request.count = kBufferCount;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (calls.ioctl(fd, VIDIOC_REQBUFS, &request) < 0) {
    return setupError(kCameraBuffersRefused, buffersText, "VIDIOC_REQBUFS", errno);
  }
  if (request.count == 0) {
    return cameraError(kCameraBuffersRefused, name + " grants no streaming buffers.");
  }
  for (uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = i;
    if (calls.ioctl(fd, VIDIOC_QUERYBUF, &buf) < 0) {
      return setupError(kCameraBuffersRefused, buffersText, "VIDIOC_QUERYBUF", errno);
    }
    void* data = calls.mmap(buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
    if (data == MAP_FAILED) return setupError(kCameraBuffersRefused, buffersText, "mmap", errno);
    device->buffers().push_back({static_cast<const uint8_t*>(data), buf.length});
  }
  for (uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = i;
    if (calls.ioctl(fd, VIDIOC_QBUF, &buf) < 0) {
      return setupError(kCameraBuffersRefused, buffersText, "VIDIOC_QBUF", errno);
    }
  }

  return std::shared_ptr<CameraSession>(std::make_shared<V4l2CameraSession>(
      std::move(device), std::move(decoder), width, height, askedRate));
}

}  // namespace norvane
