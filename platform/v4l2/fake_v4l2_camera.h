#pragma once

// A scripted UVC-like camera behind the V4L2 system call seam, for tests and for test builds of
// the program: hand it to V4l2CameraDiscovery / V4l2CameraCaptureService as Options.calls, and
// make its node visible by pointing Options.deviceDirectory at a directory holding an empty file
// named like Options.nodeName ("video0"), and byIdDirectory at one with a symlink to that file
// when a stable identifier is wanted.
//
// It answers what discovery and capture ask (QUERYCAP, ENUM_FMT, ENUM_FRAMESIZES,
// ENUM_FRAMEINTERVALS, G/S/TRY_FMT, G/S_PARM, REQBUFS, QUERYBUF, QBUF, DQBUF, STREAMON/OFF),
// maps its buffers from its own memory and produces frames paced on CLOCK_MONOTONIC at the
// mode's rate: a frame becomes due every interval after STREAMON and fills the oldest queued
// buffer (it is dropped when none is queued). poll() reports a filled buffer as POLLIN on the
// camera's descriptors and waits for real on any other descriptor it is given.
//
// Descriptors it hands out are real ones (an eventfd each, which it closes on close()), so they
// never collide with the process's other descriptors; while it plays a clip it keeps one more
// open, on that file. It reads no environment variable. All calls are thread-safe.

#include <linux/videodev2.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/v4l2/jpeg_file_index.h"
#include "platform/v4l2/v4l2_camera_discovery.h"

namespace norvane {

class FakeV4l2Camera : public V4l2SystemCalls {
 public:
  struct Size {
    int width = 0;
    int height = 0;
  };
  // One pixel format that the camera offers, with its sizes and frame rates.
  struct Format {
    uint32_t pixelFormat = V4L2_PIX_FMT_MJPEG;
    std::vector<Size> sizes;  // discrete sizes
    // Instead of `sizes`: a range of sizes (reported as CONTINUOUS when both steps are 1, else
    // STEPWISE).
    std::optional<v4l2_frmsize_stepwise> sizeRange;
    // Frames per second offered at every size, as discrete intervals 1/rate.
    std::vector<int> frameRates = {30};
    // Instead: any rate from the lowest to the highest of frameRates (a CONTINUOUS interval).
    bool continuousRates = false;
  };

  struct Options {
    // open() accepts any path whose file name is this, and refuses others with ENOENT.
    std::string nodeName = "video0";
    std::string card = "Norvane Fake Camera";
    std::string busInfo = "usb-0000:00:14.0-1";
    // Enumerated in this order; a format opened on is the first one at its first size.
    std::vector<Format> formats = {{V4L2_PIX_FMT_MJPEG, {{1920, 1080}}, {}, {30}, false},
                                   {V4L2_PIX_FMT_YUYV, {{640, 480}}, {}, {30}, false}};

    // Pictures. MJPEG frames come from `mjpegFile` (concatenated JPEGs, e.g. ffmpeg -f mjpeg
    // output), looped, when its pictures have the size being streamed; otherwise the camera
    // compresses its own. The file is indexed when the camera is made and each frame is read
    // from it into its buffer as the frame is produced, as a device hands over one frame per
    // buffer: the camera never holds the clip, and the file must stay in place while it streams.
    // YUYV and NV12 frames are always its own: colour bars that move a thirtieth of the width each
    // frame, or `solidColour` (R, G, B) throughout when set.
    std::string mjpegFile;
    std::optional<std::array<uint8_t, 3>> solidColour;
    // Buffers are stamped with V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC and the CLOCK_MONOTONIC time at
    // which the frame became due; when false, with no clock flag and the CLOCK_REALTIME time.
    bool monotonicTimestamps = true;
    // Every Nth MJPEG frame (0: none) is an SOI marker, zeros and an EOI marker: no picture.
    int corruptJpegEvery = 0;

    // Failures (errno values; 0 for none).
    int openErrno = 0;
    int setFormatErrno = 0;                  // VIDIOC_S_FMT fails
    uint32_t answeredPixelFormat = 0;        // VIDIOC_S_FMT answers (and sets) this format instead
    int requestBuffersErrno = 0;             // VIDIOC_REQBUFS fails
    std::optional<uint32_t> grantedBuffers;  // REQBUFS grants this many (0: none), not the ask
    int mmapErrno = 0;                       // mmap of a buffer fails
    int streamOnErrno = 0;                   // VIDIOC_STREAMON fails
    bool stalled = false;                    // streams, but no frame ever becomes due
  };

  struct Counters {
    int64_t framesProduced = 0;   // frames written into a queued buffer
    int64_t framesDropped = 0;    // frames that became due while no buffer was queued
    int64_t buffersQueued = 0;    // successful VIDIOC_QBUF calls
    int64_t buffersDequeued = 0;  // successful VIDIOC_DQBUF calls
    int64_t dequeueErrors = 0;    // VIDIOC_DQBUF calls failed by failDequeues()
    int openFds = 0;              // descriptors open now
    int mappedBuffers = 0;        // mappings not yet unmapped
    bool streaming = false;
    int64_t lastFrameDueNs = 0;  // CLOCK_MONOTONIC time at which the last produced frame was due
  };

  // The format that the camera is set to.
  struct Mode {
    uint32_t pixelFormat = 0;
    int width = 0;
    int height = 0;
    double frameRate = 0;
  };

  FakeV4l2Camera();
  explicit FakeV4l2Camera(Options options);
  ~FakeV4l2Camera() override;
  FakeV4l2Camera(const FakeV4l2Camera&) = delete;
  FakeV4l2Camera& operator=(const FakeV4l2Camera&) = delete;

  // What happens while it runs.
  // The camera goes away: every descriptor open now is dead (each call on it fails with ENODEV,
  // except close and munmap, which still release; poll reports POLLERR | POLLHUP), and opens
  // fail with ENODEV until replug().
  void unplug();
  // New opens work again; descriptors that died stay dead.
  void replug();
  void setStalled(bool stalled);
  // The next `count` frames taken with VIDIOC_DQBUF fail with `errnum` instead; each is lost and
  // its buffer goes back to the camera's queue.
  void failDequeues(int count, int errnum = EIO);
  // Changes to the failure knobs for what comes next (e.g. a refused open).
  void setOpenErrno(int errnum);

  Counters counters() const;
  Mode mode() const;
  // The JPEGs found in Options.mjpegFile (0 without one or when it is not played).
  size_t fileFrameCount() const;
  // Why Options.mjpegFile is not played, in kFileErrorDomain (an open or read failure carries the
  // POSIX error beneath); nullopt when it is played or none was given.
  static constexpr const char* kFileErrorDomain = "FakeV4l2Camera";
  enum FileErrorCode : int64_t {
    kFileUnreadable = 1,      // it cannot be opened or read
    kFileWithoutPicture = 2,  // it holds no whole JPEG
    kFileWithoutHeader = 3,   // its first JPEG has no readable header (so no size)
  };
  std::optional<Error> fileError() const;

  // V4l2SystemCalls.
  int open(const std::string& path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
  int munmap(void* address, size_t length) override;
  int poll(pollfd* fds, nfds_t count, int timeoutMs) override;

  // A baseline JPEG of a BGRA picture (4:2:2 like a UVC camera's), empty on failure.
  static std::vector<uint8_t> encodeJpeg(const uint8_t* bgra, int width, int height,
                                         int strideBytes, int quality = 90);

 private:
  struct Handle {
    bool nonblocking = false;
    bool dead = false;
  };
  struct Buffer {
    std::shared_ptr<uint8_t[]> memory;
    size_t length = 0;
    enum class State { kUser, kQueued, kDone } state = State::kUser;
    uint32_t bytesUsed = 0;
    uint32_t flags = 0;
    timeval timestamp{};
    uint32_t sequence = 0;
  };
  struct Current {
    uint32_t pixelFormat = 0;
    int width = 0;
    int height = 0;
    uint32_t bytesPerLine = 0;
    uint32_t sizeImage = 0;
    v4l2_fract interval{1, 30};
  };

  void openFile();
  bool readFileJpegHead(const JpegSpan& span, std::vector<uint8_t>& out) const;
  // Up to `bytes` of the file from `offset`; returns how many were read.
  size_t readFileBytes(uint64_t offset, uint8_t* out, size_t bytes) const;
  int ioctlLocked(int fd, unsigned long request, void* arg);
  int dequeue(int fd, v4l2_buffer* buffer);
  const Format* findFormat(uint32_t pixelFormat) const;
  Current resolveFormat(const v4l2_pix_format& asked) const;
  v4l2_fract resolveInterval(const Format& format, const v4l2_fract& asked) const;
  bool offersSize(const Format& format, int width, int height) const;
  void fillFormat(v4l2_pix_format& pix, const Current& current) const;
  void fillBuffer(v4l2_buffer& out, size_t index) const;
  void releaseBuffersLocked();
  int64_t intervalNsLocked() const;
  // Produces the frames due by `nowNs`.
  void advanceLocked(int64_t nowNs);
  void produceLocked(int64_t dueNs);
  size_t writeFrameLocked(uint8_t* out, size_t capacity, bool& truncated);
  const std::vector<uint8_t>& generatedJpegLocked();
  int revents(int fd) const;  // mutex_ held
  void wake() const;

  mutable std::mutex mutex_;
  Options options_;                // guarded by mutex_
  std::map<int, Handle> handles_;  // guarded by mutex_
  Current current_;                // guarded by mutex_
  int owner_ = -1;                 // the descriptor holding the buffers; guarded by mutex_
  std::vector<Buffer> buffers_;    // guarded by mutex_
  std::deque<size_t> queued_;      // guarded by mutex_
  std::deque<size_t> done_;        // guarded by mutex_
  bool streaming_ = false;         // guarded by mutex_
  bool unplugged_ = false;         // guarded by mutex_
  int64_t nextDueNs_ = 0;          // guarded by mutex_
  uint32_t sequence_ = 0;          // guarded by mutex_
  int64_t frameNumber_ = 0;        // frames produced since the camera was made; guarded
  int failDequeues_ = 0;           // guarded by mutex_
  int failDequeueErrno_ = EIO;     // guarded by mutex_
  Counters counters_;              // guarded by mutex_
  std::multimap<const void*, std::shared_ptr<uint8_t[]>> mappings_;  // guarded by mutex_
  // Options.mjpegFile: its descriptor while it is played (read with pread, which moves no shared
  // offset), where its pictures lie and their size, or why it is not played. Immutable after
  // construction.
  int fileFd_ = -1;
  std::vector<JpegSpan> fileJpegs_;
  Size fileSize_;
  std::optional<Error> fileError_;
  // Compressed frames of the moving pattern (or the solid colour) at generatedSize_.
  std::vector<std::vector<uint8_t>> generatedJpegs_;  // guarded by mutex_
  Size generatedSize_;                                // guarded by mutex_
  std::vector<uint8_t> scratch_;                      // guarded by mutex_
  // Readable when a knob changed, so that a waiting poll() looks again.
  const int wakeFd_;
};

}  // namespace norvane
