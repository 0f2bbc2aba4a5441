/*
 * Simulates a V4L2 camera in process, answering open, ioctl, poll, mmap and close with the results
 * and errno values a driver would give. No thread makes frames: poll and dequeue call
 * advanceLocked, which fills queued buffers for each frame interval that has passed on the
 * monotonic clock. A buffer goes from the application to queued_, then to done_, and back to the
 * application on dequeue. The descriptor that requested the buffers owns them and the stream, and
 * the size must be set before that request. State that changes is guarded by mutex_, which methods
 * ending in Locked expect to be held, and wakeFd_ interrupts a sleeping poll when a test control
 * changes that state.
 */
#include "platform/v4l2/fake_v4l2_camera.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>

namespace norvane {

namespace {

constexpr int64_t kNs = 1'000'000'000;
constexpr uint32_t kMaxBuffers = 32;
// With at most 32 buffers the largest offset is 31 × 2^24 = 520,093,696, which still fits the
// 32-bit m.offset of v4l2_buffer.
constexpr uint32_t kOffsetStep = 1u << 24;  // buffer i maps at offset i × this
constexpr int kPatternPeriod = 30;          // frames before the moving pattern repeats
constexpr int kGeneratedQuality = 85;
constexpr uint64_t kHeaderBytes = 1u << 20;  // read to learn the size of a clip's pictures

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNs + ts.tv_nsec;
}

int64_t realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNs + ts.tv_nsec;
}

// Rounds down to whole microseconds: 1,234,567,891 ns becomes 1 s and 234,567 µs.
timeval toTimeval(int64_t ns) {
  return timeval{static_cast<time_t>(ns / kNs), static_cast<suseconds_t>((ns % kNs) / 1000)};
}

// Sets errno and returns -1 in one expression, so that each refusal reads as a failed system call
// to the caller.
int fail(int errnum) {
  errno = errnum;
  return -1;
}

bool isJpeg(uint32_t pixelFormat) {
  return pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG;
}

void copyString(__u8* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size));
}

// Colour bars (white, yellow, cyan, green, magenta, red, blue, black), as R, G, B.
constexpr uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                 {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};

// The colour of column x in frame `frame` of the pattern, or the solid colour.
std::array<uint8_t, 3> patternColour(const std::optional<std::array<uint8_t, 3>>& solid, int x,
                                     int width, int64_t frame) {
  if (solid) return *solid;
  // The bars move left by width / 30 pixels a frame. At width 640, frame 15 gives a shift of 320,
  // so x = 0 reads column 320, which is bar 320 × 8 / 640 = 4, magenta. The modulo keeps column
  // below width and so the bar index below 8; width must not be 0.
  const int64_t shift = (frame % kPatternPeriod) * width / kPatternPeriod;
  const int64_t column = (x + shift) % width;
  const auto* bar = kBars[column * 8 / width];
  return {bar[0], bar[1], bar[2]};
}

// BT.601 limited range, as UVC cameras send YUYV and NV12.
uint8_t lumaOf(const std::array<uint8_t, 3>& c) {
  // Integer weights scaled by 256, with 128 added to round. The white bar (235, 235, 235) gives
  // (220 × 235 + 128) >> 8 = 202, so a luma of 218.
  return static_cast<uint8_t>(16 + ((66 * c[0] + 129 * c[1] + 25 * c[2] + 128) >> 8));
}
uint8_t cbOf(const std::array<uint8_t, 3>& c) {
  // The three weights add up to 0, so any grey gives exactly 128, the neutral chroma value; the
  // same holds for crOf.
  return static_cast<uint8_t>(128 + ((-38 * c[0] - 74 * c[1] + 112 * c[2] + 128) >> 8));
}
uint8_t crOf(const std::array<uint8_t, 3>& c) {
  return static_cast<uint8_t>(128 + ((112 * c[0] - 94 * c[1] - 18 * c[2] + 128) >> 8));
}

// A fraction reduced to lowest terms.
v4l2_fract reduced(uint64_t numerator, uint64_t denominator) {
  // The gcd of 0 and 0 is 0, so the floor of 1 keeps the divisions below defined. 2/60 becomes
  // 1/30.
  const uint64_t g = std::max<uint64_t>(1, std::gcd(numerator, denominator));
  return {static_cast<uint32_t>(numerator / g), static_cast<uint32_t>(denominator / g)};
}

// An interval is seconds per frame, so the rate is its inverse: 1001/30000 gives about 29.97. A
// zero numerator gives 0 rather than a division by zero.
double rateOf(const v4l2_fract& interval) {
  return interval.numerator ? static_cast<double>(interval.denominator) / interval.numerator : 0;
}

}  // namespace

FakeV4l2Camera::FakeV4l2Camera() : FakeV4l2Camera(Options{}) {}

// Indexes Options.mjpegFile and learns its pictures' size from the first one; on any failure the
// file is closed and not played, and fileError_ says why.
void FakeV4l2Camera::openFile() {
  const std::string& path = options_.mjpegFile;
  fileFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fileFd_ < 0) {
    fileError_ = Error(kFileErrorDomain, kFileUnreadable, "cannot open the MJPEG clip " + path,
                       std::make_shared<Error>(posixError("open", errno)));
    return;
  }
  // Only the positions of the pictures are kept in memory; their bytes are read from fileFd_ when
  // a frame is made, which is why the descriptor stays open after success.
  auto index = indexJpegFile(fileFd_);
  if (!index) {
    fileError_ = Error(kFileErrorDomain, kFileUnreadable, "cannot read the MJPEG clip " + path,
                       std::make_shared<Error>(index.error()));
  } else if (index->empty()) {
    fileError_ = Error(kFileErrorDomain, kFileWithoutPicture,
                       "the MJPEG clip " + path + " holds no whole JPEG");
  } else {
    std::vector<uint8_t> first;
    const bool read = readFileJpegHead(index->front(), first);
    tjhandle decoder = tjInitDecompress();
    int subsampling = 0, colorspace = 0;
    // The order matters: a short read or a missing decoder must stop the test before the header is
    // parsed. The parse writes into fileSize_ directly, so a failure can leave values there that
    // the cleanup below has to reset.
    if (!read || !decoder ||
        tjDecompressHeader3(decoder, first.data(), first.size(), &fileSize_.width,
                            &fileSize_.height, &subsampling, &colorspace) ||
        fileSize_.width <= 0 || fileSize_.height <= 0) {
      fileError_ = Error(kFileErrorDomain, kFileWithoutHeader,
                         "the first JPEG of the MJPEG clip " + path + " has no readable header");
    } else {
      // The index is stored only once the header has been read, so a non-empty fileJpegs_ means
      // that fileFd_ is open and fileSize_ is valid. writeFrameLocked relies on this.
      fileJpegs_ = std::move(*index);
    }
    if (decoder) tjDestroy(decoder);
  }
  if (fileError_) {
    ::close(fileFd_);
    fileFd_ = -1;
    fileSize_ = {};
  }
}

// Reads the start of a picture of the clip into `out`, enough for its header: its segments before
// the scan are at most 64 KiB each, so a picture of any size (or a "picture" of garbage) costs at
// most kHeaderBytes here. False when the read fails or comes up short (the file shrank).
bool FakeV4l2Camera::readFileJpegHead(const JpegSpan& span, std::vector<uint8_t>& out) const {
  out.resize(static_cast<size_t>(std::min<uint64_t>(span.length, kHeaderBytes)));
  const size_t got = readFileBytes(span.offset, out.data(), out.size());
  const bool whole = got == out.size();
  out.resize(got);
  return whole;
}

// Reads with pread, which leaves the descriptor's file position alone, and goes on after partial
// reads and EINTR. End of file or another error ends the loop, so a result below `bytes` is the
// caller's only sign of trouble.
size_t FakeV4l2Camera::readFileBytes(uint64_t offset, uint8_t* out, size_t bytes) const {
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::pread(fileFd_, out + got, bytes - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// wakeFd_ is non-blocking so that draining it in poll can never hang when its counter is already
// 0.
FakeV4l2Camera::FakeV4l2Camera(Options options)
    : options_(std::move(options)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!options_.mjpegFile.empty()) openFile();
  if (!options_.formats.empty()) {
    // Before any VIDIOC_S_FMT the camera already has a mode, as a device does: the first format at
    // its first listed size, or at the largest size of its range. Going through resolveFormat
    // fills in the stride, image size and interval too.
    v4l2_pix_format first{};
    first.pixelformat = options_.formats[0].pixelFormat;
    if (!options_.formats[0].sizes.empty()) {
      first.width = options_.formats[0].sizes[0].width;
      first.height = options_.formats[0].sizes[0].height;
    } else if (options_.formats[0].sizeRange) {
      first.width = options_.formats[0].sizeRange->max_width;
      first.height = options_.formats[0].sizeRange->max_height;
    }
    current_ = resolveFormat(first);
  }
}

FakeV4l2Camera::~FakeV4l2Camera() {
  // Closes the descriptors the application left open; mapped buffer memory is freed with the
  // shared pointers in mappings_.
  for (auto& [fd, handle] : handles_) ::close(fd);
  if (fileFd_ >= 0) ::close(fileFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Makes wakeFd_ readable, which ends the ppoll inside poll early so that its loop looks at the
// state again. The result of the write is ignored: if the counter were too full to add to, the
// descriptor would be readable already.
void FakeV4l2Camera::wake() const {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

void FakeV4l2Camera::unplug() {
  {
    std::lock_guard lock(mutex_);
    unplugged_ = true;
    // Death is recorded per handle, so descriptors open now go on failing with ENODEV after
    // replug; the application has to close them and open the camera again.
    for (auto& [fd, handle] : handles_) handle.dead = true;
  }
  // Called after the lock is released, so that a woken poll does not at once block on mutex_. The
  // other controls do the same.
  wake();
}

void FakeV4l2Camera::replug() {
  std::lock_guard lock(mutex_);
  unplugged_ = false;
}

void FakeV4l2Camera::setStalled(bool stalled) {
  {
    std::lock_guard lock(mutex_);
    // The schedule restarts one interval from now. With the old due time kept, advanceLocked would
    // take the whole stall for missed frames, add them to framesDropped and jump the sequence
    // numbers.
    if (options_.stalled && !stalled) nextDueNs_ = monotonicNs() + intervalNsLocked();
    options_.stalled = stalled;
  }
  wake();
}

void FakeV4l2Camera::failDequeues(int count, int errnum) {
  {
    std::lock_guard lock(mutex_);
    // The next `count` dequeues that find a filled buffer fail with this errno; those that find
    // none do not use up the count. A new call replaces what was left of the last one.
    failDequeues_ = count;
    failDequeueErrno_ = errnum;
  }
  wake();
}

void FakeV4l2Camera::setOpenErrno(int errnum) {
  std::lock_guard lock(mutex_);
  options_.openErrno = errnum;
}

FakeV4l2Camera::Counters FakeV4l2Camera::counters() const {
  std::lock_guard lock(mutex_);
  // openFds, mappedBuffers and streaming are taken from the live state at the time of the call;
  // the rest are running totals.
  Counters c = counters_;
  c.openFds = static_cast<int>(handles_.size());
  c.mappedBuffers = static_cast<int>(mappings_.size());
  c.streaming = streaming_;
  return c;
}

FakeV4l2Camera::Mode FakeV4l2Camera::mode() const {
  std::lock_guard lock(mutex_);
  return {current_.pixelFormat, current_.width, current_.height, rateOf(current_.interval)};
}

size_t FakeV4l2Camera::fileFrameCount() const {
  return fileJpegs_.size();
}

std::optional<Error> FakeV4l2Camera::fileError() const {
  return fileError_;
}

// ---- Descriptors -------------------------------------------------------------------------------

int FakeV4l2Camera::open(const std::string& path, int flags) {
  std::lock_guard lock(mutex_);
  // Only the last component of the path is compared, so any directory will do: with nodeName
  // "video0", both "/dev/video0" and "/tmp/video0" open the camera.
  if (std::filesystem::path(path).filename() != options_.nodeName) return fail(ENOENT);
  // A configured errno wins over the unplugged state, so a test that sets both sees its own error
  // and not ENODEV.
  if (options_.openErrno) return fail(options_.openErrno);
  if (unplugged_) return fail(ENODEV);
  // A real descriptor stands for the open camera, so that its number is the process's own.
  const int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return -1;
  handles_[fd] = Handle{(flags & O_NONBLOCK) != 0, false};
  return fd;
}

int FakeV4l2Camera::close(int fd) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(fd);
  if (it == handles_.end()) return fail(EBADF);
  // The entry goes before the descriptor is closed, because the kernel may give the same number to
  // the next file the process opens, which must not be taken for this camera.
  handles_.erase(it);
  // Closing the owner also ends the stream and lets another descriptor request buffers or set the
  // format. Closing a descriptor that is not the owner leaves the stream running.
  if (owner_ == fd) releaseBuffersLocked();  // mapped memory lives on until munmap
  return ::close(fd);
}

// The address, protection and flags are ignored: the result is the buffer's own heap memory, so
// what produceLocked writes is visible to the application at once, without a copy.
void* FakeV4l2Camera::mmap(size_t length, int, int, int fd, off_t offset) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(fd);
  if (it == handles_.end()) return errno = EBADF, MAP_FAILED;
  if (it->second.dead) return errno = ENODEV, MAP_FAILED;
  if (options_.mmapErrno) return errno = options_.mmapErrno, MAP_FAILED;
  if (fd != owner_ || offset < 0 || offset % kOffsetStep != 0) return errno = EINVAL, MAP_FAILED;
  // The offset is the one VIDIOC_QUERYBUF reported, and dividing undoes it: 50,331,648 / 2^24 is
  // buffer 3.
  const size_t index = static_cast<size_t>(offset / kOffsetStep);
  if (index >= buffers_.size() || length == 0 || length > buffers_[index].length) {
    return errno = EINVAL, MAP_FAILED;
  }
  // The mapping shares ownership of the memory, so the pointer stays valid after VIDIOC_REQBUFS or
  // close has dropped the buffer itself, until munmap.
  mappings_.emplace(buffers_[index].memory.get(), buffers_[index].memory);
  return buffers_[index].memory.get();
}

int FakeV4l2Camera::munmap(void* address, size_t) {
  std::lock_guard lock(mutex_);
  auto it = mappings_.find(address);
  if (it == mappings_.end()) return fail(EINVAL);
  mappings_.erase(it);
  return 0;
}

// The readiness of one of the camera's descriptors, as a V4L2 driver reports it.
int FakeV4l2Camera::revents(int fd) const {
  // The caller holds mutex_ and has checked that fd is in handles_; at() would throw otherwise.
  const Handle& handle = handles_.at(fd);
  if (handle.dead) return POLLERR | POLLHUP;
  // A descriptor that does not own the running stream gets an error at once, so a wait on it
  // without a timeout returns instead of hanging.
  if (fd != owner_ || !streaming_) return POLLERR;  // nothing to wait for
  return done_.empty() ? 0 : POLLIN | POLLRDNORM;
}

int FakeV4l2Camera::poll(pollfd* fds, nfds_t count, int timeoutMs) {
  const int64_t deadline = timeoutMs < 0 ? std::numeric_limits<int64_t>::max()
                                         : monotonicNs() + int64_t{timeoutMs} * 1'000'000;
  // The other descriptors are waited on for real, with the camera's wake descriptor. (Fixed
  // arrays: the fake allocates nothing per frame, so allocation counts measure the capture path.)
  constexpr nfds_t kMaxFds = 16;
  // One slot is kept for wakeFd_, so at most 15 descriptors can be passed.
  if (count >= kMaxFds) return fail(EINVAL);
  std::array<pollfd, kMaxFds> real;
  std::array<nfds_t, kMaxFds> realIndex;
  std::array<nfds_t, kMaxFds> mine;
  size_t realCount = 0, mineCount = 0;
  {
    std::lock_guard lock(mutex_);
    for (nfds_t i = 0; i < count; ++i) {
      // Camera descriptors are really idle eventfds and would never become readable in ppoll, so
      // they are set apart here and answered from the camera's state. `mine` and `realIndex` hold
      // positions in fds, so that the results go back to the right entries.
      if (handles_.count(fds[i].fd)) {
        mine[mineCount++] = i;
      } else {
        realIndex[realCount] = i;
        real[realCount++] = fds[i];
      }
    }
  }
  real[realCount++] = {wakeFd_, POLLIN, 0};

  for (;;) {
    int ready = 0;
    int64_t wakeAt = deadline;
    {
      std::lock_guard lock(mutex_);
      const int64_t now = monotonicNs();
      // Frames due by now are made before readiness is read, so a frame that fell due during the
      // last sleep shows up in this pass.
      advanceLocked(now);
      for (size_t k = 0; k < mineCount; ++k) {
        const nfds_t i = mine[k];
        // A descriptor closed meanwhile is invalid, as poll says of it.
        const int r = handles_.count(fds[i].fd) ? revents(fds[i].fd) : POLLNVAL;
        // As with the real poll, errors are reported even when not asked for, while POLLIN is
        // reported only if it is in events.
        fds[i].revents = static_cast<short>(r & (fds[i].events | POLLERR | POLLHUP | POLLNVAL));
        if (fds[i].revents) ++ready;
      }
      // The sleep ends at the next frame's due time or at the caller's deadline, whichever is
      // first. While stalled or not streaming no frame is coming, so only the deadline, another
      // descriptor or wake can end it.
      if (streaming_ && !options_.stalled) wakeAt = std::min(wakeAt, nextDueNs_);
    }
    const int64_t now = monotonicNs();
    // When a camera descriptor is ready, ppoll still runs with a zero timeout, so that other
    // descriptors that are ready at the same moment are reported in the same call.
    const int64_t waitNs = ready ? 0 : std::max<int64_t>(0, wakeAt - now);
    timespec timeout{static_cast<time_t>(waitNs / kNs), static_cast<long>(waitNs % kNs)};
    for (size_t i = 0; i < realCount; ++i) real[i].revents = 0;
    const bool forever = !ready && wakeAt == std::numeric_limits<int64_t>::max();
    // mutex_ is not held here, so other threads can queue buffers, unplug the camera or stop the
    // stream during the sleep.
    const int r = ppoll(real.data(), realCount, forever ? nullptr : &timeout, nullptr);
    if (r < 0) {
      if (ready) return ready;
      return -1;  // EINTR among them, as poll would
    }
    // The counter is read back to 0; left as it is, it would keep wakeFd_ readable and turn every
    // later wait into a busy loop.
    if (real[realCount - 1].revents & POLLIN) {
      uint64_t counter = 0;
      [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &counter, sizeof counter);
    }
    // The last entry is wakeFd_, which the caller did not pass, so it is left out of the results
    // and of the count.
    for (size_t i = 0; i + 1 < realCount; ++i) {
      fds[realIndex[i]].revents = real[i].revents;
      if (real[i].revents) ++ready;
    }
    if (ready) return ready;
    // Waking for a frame or a state change is not a timeout, so the loop goes round again until
    // the deadline. A timeoutMs of 0 ends here after one pass.
    if (monotonicNs() >= deadline) return 0;
  }
}

// ---- ioctl -------------------------------------------------------------------------------------

int FakeV4l2Camera::ioctl(int fd, unsigned long request, void* arg) {
  // Handled before the lock is taken, because a blocking dequeue has to wait with mutex_ released.
  if (request == VIDIOC_DQBUF) return dequeue(fd, static_cast<v4l2_buffer*>(arg));
  std::lock_guard lock(mutex_);
  auto it = handles_.find(fd);
  if (it == handles_.end()) return fail(EBADF);
  if (it->second.dead) return fail(ENODEV);
  return ioctlLocked(fd, request, arg);
}

int FakeV4l2Camera::ioctlLocked(int fd, unsigned long request, void* arg) {
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* cap = static_cast<v4l2_capability*>(arg);
      std::memset(cap, 0, sizeof *cap);
      copyString(cap->driver, sizeof cap->driver, "uvcvideo");
      copyString(cap->card, sizeof cap->card, options_.card);
      copyString(cap->bus_info, sizeof cap->bus_info, options_.busInfo);
      cap->version = 0x060100;
      cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
      cap->capabilities = cap->device_caps | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* desc = static_cast<v4l2_fmtdesc*>(arg);
      if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc->index >= options_.formats.size()) {
        return fail(EINVAL);
      }
      // The memset below clears the whole structure, the caller's index included, so the index is
      // saved first.
      const uint32_t index = desc->index;
      std::memset(desc, 0, sizeof *desc);
      desc->index = index;
      desc->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      desc->pixelformat = options_.formats[index].pixelFormat;
      desc->flags = isJpeg(desc->pixelformat) ? V4L2_FMT_FLAG_COMPRESSED : 0;
      const uint32_t f = desc->pixelformat;
      // The description is the four-character code itself, lowest byte first, so V4L2_PIX_FMT_YUYV
      // reads "YUYV".
      const std::string name = {static_cast<char>(f & 0xFF), static_cast<char>((f >> 8) & 0xFF),
                                static_cast<char>((f >> 16) & 0xFF),
                                static_cast<char>((f >> 24) & 0xFF)};
      copyString(desc->description, sizeof desc->description, name);
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* size = static_cast<v4l2_frmsizeenum*>(arg);
      const Format* format = findFormat(size->pixel_format);
      if (!format) return fail(EINVAL);
      if (format->sizeRange) {
        // A range is described by a single entry, so index 1 already ends the caller's enumeration
        // with EINVAL.
        if (size->index != 0) return fail(EINVAL);
        const v4l2_frmsize_stepwise& r = *format->sizeRange;
        size->type = r.step_width == 1 && r.step_height == 1 ? V4L2_FRMSIZE_TYPE_CONTINUOUS
                                                             : V4L2_FRMSIZE_TYPE_STEPWISE;
        size->stepwise = r;
        return 0;
      }
      if (size->index >= format->sizes.size()) return fail(EINVAL);
      size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      size->discrete = {static_cast<uint32_t>(format->sizes[size->index].width),
                        static_cast<uint32_t>(format->sizes[size->index].height)};
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* ival = static_cast<v4l2_frmivalenum*>(arg);
      const Format* format = findFormat(ival->pixel_format);
      if (!format || format->frameRates.empty() ||
          !offersSize(*format, static_cast<int>(ival->width), static_cast<int>(ival->height))) {
        return fail(EINVAL);
      }
      if (format->continuousRates) {
        if (ival->index != 0) return fail(EINVAL);
        const auto [low, high] =
            std::minmax_element(format->frameRates.begin(), format->frameRates.end());
        ival->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
        // Intervals run opposite to rates: the shortest interval comes from the highest rate.
        // Rates of 5 and 30 give min 1/30 and max 1/5.
        ival->stepwise.min = {1, static_cast<uint32_t>(*high)};
        ival->stepwise.max = {1, static_cast<uint32_t>(*low)};
        ival->stepwise.step = {1, 1};
        return 0;
      }
      if (ival->index >= format->frameRates.size()) return fail(EINVAL);
      ival->type = V4L2_FRMIVAL_TYPE_DISCRETE;
      ival->discrete = {1, static_cast<uint32_t>(format->frameRates[ival->index])};
      return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
      auto* format = static_cast<v4l2_format*>(arg);
      if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      if (request == VIDIOC_G_FMT) {
        fillFormat(format->fmt.pix, current_);
        return 0;
      }
      if (request == VIDIOC_S_FMT) {
        // Buffers are allocated with the sizeImage of the current format, so the format is frozen
        // while any descriptor owns buffers, whether or not it is streaming. TRY_FMT changes
        // nothing and stays allowed.
        if (owner_ >= 0) return fail(EBUSY);
        if (options_.setFormatErrno) return fail(options_.setFormatErrno);
      }
      Current resolved = resolveFormat(format->fmt.pix);
      if (request == VIDIOC_S_FMT) {
        // Replaced after resolving, so the stride and image size remain those of the format that
        // was resolved, and only the pixel format in the answer differs.
        if (options_.answeredPixelFormat) resolved.pixelFormat = options_.answeredPixelFormat;
        current_ = resolved;
      }
      fillFormat(format->fmt.pix, resolved);
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto* parm = static_cast<v4l2_streamparm*>(arg);
      if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      if (request == VIDIOC_S_PARM) {
        if (streaming_) return fail(EBUSY);
        // The requested interval is read before the memset below wipes it. If the current pixel
        // format is not an offered one, which answeredPixelFormat can cause, the interval stays as
        // it was; either way the caller gets back the one in force.
        if (const Format* format = findFormat(current_.pixelFormat)) {
          current_.interval = resolveInterval(*format, parm->parm.capture.timeperframe);
        }
      }
      std::memset(&parm->parm, 0, sizeof parm->parm);
      parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      parm->parm.capture.timeperframe = current_.interval;
      parm->parm.capture.readbuffers = 0;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* ask = static_cast<v4l2_requestbuffers*>(arg);
      if (ask->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || ask->memory != V4L2_MEMORY_MMAP) {
        return fail(EINVAL);
      }
      // Buffers belong to one descriptor at a time, and even the owner must stop the stream before
      // it can ask for new ones.
      if ((owner_ >= 0 && owner_ != fd) || streaming_) return fail(EBUSY);
      if (options_.requestBuffersErrno) return fail(options_.requestBuffersErrno);
      // The old set goes first, and ownership with it, so a grant of 0 leaves the camera free for
      // VIDIOC_S_FMT or another descriptor.
      releaseBuffersLocked();
      uint32_t granted = std::min(ask->count, kMaxBuffers);
      if (options_.grantedBuffers) granted = std::min(*options_.grantedBuffers, kMaxBuffers);
      ask->count = granted;
      if (granted == 0) return 0;
      buffers_.resize(granted);
      for (Buffer& b : buffers_) {
        b.length = current_.sizeImage;
        b.memory = std::shared_ptr<uint8_t[]>(new uint8_t[b.length]);
      }
      owner_ = fd;
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(arg);
      if (fd != owner_ || buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
          buffer->index >= buffers_.size()) {
        return fail(EINVAL);
      }
      fillBuffer(*buffer, buffer->index);
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(arg);
      if (fd != owner_ || buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
          buffer->memory != V4L2_MEMORY_MMAP || buffer->index >= buffers_.size() ||
          buffers_[buffer->index].state != Buffer::State::kUser) {
        return fail(EINVAL);
      }
      buffers_[buffer->index].state = Buffer::State::kQueued;
      queued_.push_back(buffer->index);
      ++counters_.buffersQueued;
      fillBuffer(*buffer, buffer->index);
      return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
      const auto* type = static_cast<const int*>(arg);
      if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE || fd != owner_) return fail(EINVAL);
      if (request == VIDIOC_STREAMON) {
        if (options_.streamOnErrno) return fail(options_.streamOnErrno);
        // Starting a running stream succeeds and changes nothing. Otherwise sequence numbers
        // restart at 0 and the first frame comes one full interval later; frameNumber_ is not
        // reset, so the pattern or clip carries on where it was.
        if (!streaming_) {
          streaming_ = true;
          sequence_ = 0;
          nextDueNs_ = monotonicNs() + intervalNsLocked();
        }
        return 0;
      }
      // Off: every buffer goes back to the application, filled or not.
      streaming_ = false;
      queued_.clear();
      done_.clear();
      // Frames that were filled but not yet dequeued are lost, and each buffer must be queued
      // again before the next start can fill it.
      for (Buffer& b : buffers_) b.state = Buffer::State::kUser;
      return 0;
    }
    default:
      return fail(ENOTTY);
  }
}

// Takes the oldest filled buffer, making any overdue frames first. The handle and stream are
// checked again on each pass, since the camera can be unplugged, closed or stopped while this
// waits.
int FakeV4l2Camera::dequeue(int fd, v4l2_buffer* buffer) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      auto it = handles_.find(fd);
      if (it == handles_.end()) return fail(EBADF);
      if (it->second.dead) return fail(ENODEV);
      if (fd != owner_ || buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
          buffer->memory != V4L2_MEMORY_MMAP || !streaming_) {
        return fail(EINVAL);
      }
      advanceLocked(monotonicNs());
      if (!done_.empty()) {
        const size_t index = done_.front();
        done_.pop_front();
        if (failDequeues_ > 0) {
          // The frame is lost; its buffer goes back to be filled again.
          --failDequeues_;
          ++counters_.dequeueErrors;
          // The application never received this buffer and so cannot queue it again; without this
          // step each injected error would take one buffer out of use.
          buffers_[index].state = Buffer::State::kQueued;
          queued_.push_back(index);
          return fail(failDequeueErrno_);
        }
        buffers_[index].state = Buffer::State::kUser;
        ++counters_.buffersDequeued;
        fillBuffer(*buffer, index);
        return 0;
      }
      if (it->second.nonblocking) return fail(EAGAIN);
    }
    pollfd wait{fd, POLLIN, 0};
    // Runs after the lock's scope has ended, because poll takes mutex_ itself. An error condition
    // also ends the wait, and the next pass turns it into the right errno.
    if (poll(&wait, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

// ---- Formats -----------------------------------------------------------------------------------

const FakeV4l2Camera::Format* FakeV4l2Camera::findFormat(uint32_t pixelFormat) const {
  for (const Format& f : options_.formats) {
    if (f.pixelFormat == pixelFormat) return &f;
  }
  return nullptr;
}

bool FakeV4l2Camera::offersSize(const Format& format, int width, int height) const {
  if (format.sizeRange) {
    const v4l2_frmsize_stepwise& r = *format.sizeRange;
    // A size must lie within the limits and a whole number of steps above the minimum: with min
    // 160 and step 16, 176 is offered and 170 is not. A step of 0 counts as 1.
    const auto onGrid = [](int v, uint32_t min, uint32_t max, uint32_t step) {
      return v >= static_cast<int>(min) && v <= static_cast<int>(max) &&
             (v - static_cast<int>(min)) % static_cast<int>(std::max(step, 1u)) == 0;
    };
    return onGrid(width, r.min_width, r.max_width, r.step_width) &&
           onGrid(height, r.min_height, r.max_height, r.step_height);
  }
  return std::any_of(format.sizes.begin(), format.sizes.end(),
                     [&](const Size& s) { return s.width == width && s.height == height; });
}

// What a driver makes of a requested format: the format itself when offered (else the first
// one), at the offered size nearest the request (by pixel area; on a range, clamped and
// rounded to its steps).
FakeV4l2Camera::Current FakeV4l2Camera::resolveFormat(const v4l2_pix_format& asked) const {
  Current c;
  const Format* format = findFormat(asked.pixelformat);
  if (!format) format = options_.formats.empty() ? nullptr : &options_.formats[0];
  if (!format) return c;
  c.pixelFormat = format->pixelFormat;
  const int w = static_cast<int>(asked.width), h = static_cast<int>(asked.height);
  if (format->sizeRange) {
    const v4l2_frmsize_stepwise& r = *format->sizeRange;
    const auto snap = [](int v, uint32_t min, uint32_t max, uint32_t step) {
      step = std::max(step, 1u);
      const int64_t k =
          std::llround(static_cast<double>(std::max<int64_t>(v - int64_t{min}, 0)) / step);
      return static_cast<int>(std::min<int64_t>(min + k * step, max));
    };
    c.width = snap(w, r.min_width, r.max_width, r.step_width);
    c.height = snap(h, r.min_height, r.max_height, r.step_height);
  } else if (!format->sizes.empty()) {
    const int64_t area = int64_t{w} * h;
    const Size* best = &format->sizes[0];
    for (const Size& s : format->sizes) {
      // For a request of 800×600 (480,000 pixels), 640×480 is 172,800 away and 1280×720 is 441,600
      // away, so the first is chosen. The comparison is strict, so the size listed earlier wins a
      // tie.
      if (std::llabs(int64_t{s.width} * s.height - area) <
          std::llabs(int64_t{best->width} * best->height - area)) {
        best = &s;
      }
    }
    c.width = best->width;
    c.height = best->height;
  }
  const uint32_t width = static_cast<uint32_t>(c.width), height = static_cast<uint32_t>(c.height);
  if (c.pixelFormat == V4L2_PIX_FMT_YUYV) {
    c.bytesPerLine = width * 2;
    c.sizeImage = width * 2 * height;
  } else if (c.pixelFormat == V4L2_PIX_FMT_NV12) {
    // At 641×481 a line takes 642 bytes, and there are 481 luma rows and 241 chroma rows, so the
    // image takes 642 × 722 = 463,524 bytes.
    c.bytesPerLine = (width + 1) & ~1u;  // room for the last chroma pair
    c.sizeImage = c.bytesPerLine * (height + (height + 1) / 2);
  } else {
    c.bytesPerLine = 0;
    // For 1920×1080 this is 4,212,736 bytes. A clip picture larger than that is cut and flagged by
    // writeFrameLocked.
    c.sizeImage = width * height * 2 + 65536;  // the largest frame it will send
  }
  // The interval in force is the request here, so a change of format keeps the frame rate as near
  // as the new format allows.
  c.interval = resolveInterval(*format, current_.interval);
  return c;
}

// The offered interval nearest the asked one (by rate).
v4l2_fract FakeV4l2Camera::resolveInterval(const Format& format, const v4l2_fract& asked) const {
  if (format.frameRates.empty()) return {1, 30};
  // A request with a zero in either part means no preference and gets the first listed rate.
  const double rate = asked.numerator && asked.denominator ? rateOf(asked) : format.frameRates[0];
  if (format.continuousRates) {
    const auto [low, high] =
        std::minmax_element(format.frameRates.begin(), format.frameRates.end());
    if (rate <= *low) return {1, static_cast<uint32_t>(*low)};
    if (rate >= *high) return {1, static_cast<uint32_t>(*high)};
    // Inside the range the exact fraction is kept, so 1001/30000 is not rounded to a whole rate.
    return reduced(asked.numerator, asked.denominator);
  }
  int best = format.frameRates[0];
  for (int r : format.frameRates) {
    // With rates of 15 and 30, a request of 1001/30000 is 14.97 from the first and 0.03 from the
    // second, so 1/30 is chosen. A tie keeps the rate listed earlier.
    if (std::abs(r - rate) < std::abs(best - rate)) best = r;
  }
  return {1, static_cast<uint32_t>(best)};
}

void FakeV4l2Camera::fillFormat(v4l2_pix_format& pix, const Current& c) const {
  std::memset(&pix, 0, sizeof pix);
  pix.width = static_cast<uint32_t>(c.width);
  pix.height = static_cast<uint32_t>(c.height);
  pix.pixelformat = c.pixelFormat;
  pix.field = V4L2_FIELD_NONE;
  pix.bytesperline = c.bytesPerLine;
  pix.sizeimage = c.sizeImage;
  pix.colorspace = V4L2_COLORSPACE_SRGB;
}

// ---- Buffers and frames ------------------------------------------------------------------------

void FakeV4l2Camera::fillBuffer(v4l2_buffer& out, size_t index) const {
  const Buffer& b = buffers_[index];
  std::memset(&out, 0, sizeof out);
  out.index = static_cast<uint32_t>(index);
  out.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  out.memory = V4L2_MEMORY_MMAP;
  out.length = static_cast<uint32_t>(b.length);
  out.m.offset = static_cast<uint32_t>(index) * kOffsetStep;
  out.field = V4L2_FIELD_NONE;
  out.flags = b.flags;
  // The queued and done bits follow from the state rather than being stored in b.flags, so they
  // cannot disagree with it. A buffer held by the application has neither.
  if (b.state == Buffer::State::kQueued) out.flags |= V4L2_BUF_FLAG_QUEUED;
  if (b.state == Buffer::State::kDone) out.flags |= V4L2_BUF_FLAG_DONE;
  out.bytesused = b.bytesUsed;
  out.timestamp = b.timestamp;
  out.sequence = b.sequence;
}

// queued_ and done_ hold indexes into buffers_, so all three are emptied together. Memory that is
// still mapped survives through mappings_.
void FakeV4l2Camera::releaseBuffersLocked() {
  buffers_.clear();
  queued_.clear();
  done_.clear();
  streaming_ = false;
  owner_ = -1;
}

int64_t FakeV4l2Camera::intervalNsLocked() const {
  const v4l2_fract& i = current_.interval;
  if (!i.numerator || !i.denominator) return kNs / 30;
  // Multiplying before dividing keeps the precision: 1/30 gives 33,333,333 ns and 1001/30000 gives
  // 33,366,666 ns.
  return static_cast<int64_t>(i.numerator) * kNs / i.denominator;
}

void FakeV4l2Camera::advanceLocked(int64_t nowNs) {
  if (!streaming_ || options_.stalled) return;
  const int64_t interval = intervalNsLocked();
  // Far behind (nobody asked for a while): the frames of long ago are gone, as on a camera.
  const int64_t behind = (nowNs - nextDueNs_) / interval;
  // Suppose 20 whole intervals have passed since the due time: 12 frames are skipped and counted
  // as dropped, and the loop below then makes 9, the one due 8 intervals ago up to the latest.
  // Without the skip, a long pause would cost one full frame of work for each interval missed.
  if (behind > 8) {
    counters_.framesDropped += behind - 8;
    sequence_ += static_cast<uint32_t>(behind - 8);
    frameNumber_ += behind - 8;
    nextDueNs_ += (behind - 8) * interval;
  }
  while (nextDueNs_ <= nowNs) {
    produceLocked(nextDueNs_);
    // The next time is counted from the last due time and not from now, so a late call does not
    // shift the frame rate.
    nextDueNs_ += interval;
  }
}

void FakeV4l2Camera::produceLocked(int64_t dueNs) {
  // A number is used up even when there is no buffer to fill, so the application sees a dropped
  // frame as a gap in the sequence.
  const uint32_t sequence = sequence_++;
  if (queued_.empty()) {
    ++counters_.framesDropped;
    ++frameNumber_;
    return;
  }
  const size_t index = queued_.front();
  queued_.pop_front();
  Buffer& b = buffers_[index];
  bool truncated = false;
  b.bytesUsed = static_cast<uint32_t>(writeFrameLocked(b.memory.get(), b.length, truncated));
  // A frame that was cut short is still delivered, with the error flag set, so the application
  // must check the flags before it uses the data.
  b.flags = truncated ? V4L2_BUF_FLAG_ERROR : 0;
  if (options_.monotonicTimestamps) {
    b.flags |= V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
    // The stamp is the time the frame was due, not when it was made, so several frames made in one
    // late call still lie exactly one interval apart.
    b.timestamp = toTimeval(dueNs);
  } else {
    b.timestamp = toTimeval(realtimeNs());
  }
  b.sequence = sequence;
  b.state = Buffer::State::kDone;
  done_.push_back(index);
  ++frameNumber_;
  ++counters_.framesProduced;
  // Kept on the monotonic clock even when the buffer itself carries a wall-clock timestamp.
  counters_.lastFrameDueNs = dueNs;
}

// Writes frame number frameNumber_ in the current format; returns the bytes used.
size_t FakeV4l2Camera::writeFrameLocked(uint8_t* out, size_t capacity, bool& truncated) {
  const int width = current_.width, height = current_.height;
  const auto& solid = options_.solidColour;
  if (isJpeg(current_.pixelFormat)) {
    // The clip is played only at exactly its own size; at any other size the generated pattern
    // takes its place.
    const bool fromFile =
        !fileJpegs_.empty() && fileSize_.width == width && fileSize_.height == height;
    size_t bytes = 0;
    if (fromFile) {
      // Read straight into the buffer, as a device's DMA fills it; a picture that does not fit,
      // or a read that fails or comes up short, is a frame marked as an error.
      const JpegSpan& span = fileJpegs_[static_cast<size_t>(frameNumber_) % fileJpegs_.size()];
      const size_t want = static_cast<size_t>(std::min<uint64_t>(span.length, capacity));
      bytes = readFileBytes(span.offset, out, want);
      truncated = want < span.length || bytes < want;
    } else {
      const std::vector<uint8_t>& jpeg = generatedJpegLocked();
      bytes = std::min(jpeg.size(), capacity);
      truncated = bytes < jpeg.size();
      std::memcpy(out, jpeg.data(), bytes);
    }
    const int every = options_.corruptJpegEvery;
    // With corruptJpegEvery at 10, frames 9, 19, 29 and so on are spoilt. Dropped frames count
    // too, so the spacing among delivered frames can differ. At least 5 bytes are needed to keep
    // the two markers with something between them.
    if (every > 0 && (frameNumber_ + 1) % every == 0 && bytes > 4) {
      // SOI, nothing but zeros, EOI: a stream with no picture in it.
      std::memset(out + 2, 0, bytes - 4);
      out[bytes - 2] = 0xFF;
      out[bytes - 1] = 0xD9;
    }
    return bytes;
  }
  if (current_.pixelFormat == V4L2_PIX_FMT_YUYV) {
    const size_t stride = current_.bytesPerLine;
    if (capacity < stride * height) return truncated = true, 0;
    for (int x = 0; x + 1 < width; x += 2) {
      const auto a = patternColour(solid, x, width, frameNumber_);
      const auto b = patternColour(solid, x + 1, width, frameNumber_);
      // Two neighbouring pixels share one chroma pair in YUYV, so it is taken from their mean
      // colour, rounded up at a half, while each pixel keeps its own luma.
      const std::array<uint8_t, 3> mean = {static_cast<uint8_t>((a[0] + b[0] + 1) / 2),
                                           static_cast<uint8_t>((a[1] + b[1] + 1) / 2),
                                           static_cast<uint8_t>((a[2] + b[2] + 1) / 2)};
      uint8_t* p = out + static_cast<size_t>(x) * 2;
      p[0] = lumaOf(a);
      p[1] = cbOf(mean);
      p[2] = lumaOf(b);
      p[3] = crOf(mean);
    }
    // The pattern does not change from top to bottom, so only the first row is computed and the
    // rest are copies of it.
    for (int y = 1; y < height; ++y) std::memcpy(out + y * stride, out, stride);
    return stride * height;
  }
  if (current_.pixelFormat == V4L2_PIX_FMT_NV12) {
    const size_t stride = current_.bytesPerLine;
    const size_t chromaRows = (static_cast<size_t>(height) + 1) / 2;
    if (capacity < stride * (height + chromaRows)) return truncated = true, 0;
    // The interleaved chroma plane follows directly after the last luma row and has the same
    // stride.
    uint8_t* chroma = out + stride * height;
    for (int x = 0; x < width; ++x) {
      const auto c = patternColour(solid, x, width, frameNumber_);
      out[x] = lumaOf(c);
      // Each chroma pair takes the colour of its left pixel. For an odd width the last pair ends
      // one byte past the width, which the rounded-up stride has room for.
      if (x % 2 == 0) {
        chroma[x] = cbOf(c);
        chroma[x + 1] = crOf(c);
      }
    }
    for (int y = 1; y < height; ++y) std::memcpy(out + y * stride, out, stride);
    for (size_t y = 1; y < chromaRows; ++y) std::memcpy(chroma + y * stride, chroma, stride);
    return stride * (height + chromaRows);
  }
  // A format the camera cannot make (answeredPixelFormat): an empty frame.
  return 0;
}

// The JPEG of the current frame of the pattern at the current size, compressed on first use.
const std::vector<uint8_t>& FakeV4l2Camera::generatedJpegLocked() {
  const int width = current_.width, height = current_.height;
  if (generatedSize_.width != width || generatedSize_.height != height) {
    // Pictures are kept per frame of the pattern, and a change of size discards them all. Once the
    // 30 slots are filled, frames at this size cost a copy and no compression.
    generatedJpegs_.assign(kPatternPeriod, {});
    generatedSize_ = {width, height};
  }
  const auto& solid = options_.solidColour;
  // Frame 31 reuses slot 1, which is correct because patternColour repeats with the same period. A
  // solid colour is the same in each frame, so one slot is enough.
  std::vector<uint8_t>& jpeg = generatedJpegs_[solid ? 0 : frameNumber_ % kPatternPeriod];
  // An empty slot means not compressed yet or failed last time, so a failed compression is tried
  // again the next time the slot comes up.
  if (!jpeg.empty() || width <= 0 || height <= 0) return jpeg;
  const size_t stride = static_cast<size_t>(width) * 4;
  scratch_.resize(stride * height);
  for (int x = 0; x < width; ++x) {
    const auto c = patternColour(solid, x, width, frameNumber_);
    uint8_t* p = scratch_.data() + static_cast<size_t>(x) * 4;
    // The encoder is given BGRA, so the red, green and blue of patternColour are stored in reverse
    // order.
    p[0] = c[2];
    p[1] = c[1];
    p[2] = c[0];
    p[3] = 255;
  }
  for (int y = 1; y < height; ++y)
    std::memcpy(scratch_.data() + y * stride, scratch_.data(), stride);
  jpeg = encodeJpeg(scratch_.data(), width, height, static_cast<int>(stride), kGeneratedQuality);
  return jpeg;
}

// ---- JPEG helpers ------------------------------------------------------------------------------

std::vector<uint8_t> FakeV4l2Camera::encodeJpeg(const uint8_t* bgra, int width, int height,
                                                int strideBytes, int quality) {
  std::vector<uint8_t> out;
  tjhandle encoder = tjInitCompress();
  if (!encoder) return out;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // A null `jpeg` lets the library allocate the output itself, so the bytes are copied out and the
  // block is released with tjFree. On any failure the result is an empty vector.
  if (tjCompress2(encoder, bgra, width, strideBytes, height, TJPF_BGRA, &jpeg, &size, TJSAMP_422,
                  quality, 0) == 0) {
    out.assign(jpeg, jpeg + size);
  }
  tjFree(jpeg);
  tjDestroy(encoder);
  return out;
}

}  // namespace norvane
