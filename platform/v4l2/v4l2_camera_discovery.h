#pragma once

// Camera discovery on V4L2: the device nodes /dev/video<N> that can capture video.
//
// Every system call goes through V4l2SystemCalls, so that tests can stand in a whole camera
// (build machines have none, and cannot load v4l2loopback).

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvane {

// The system calls made on device nodes. The default forwards to the kernel (ioctl retried on
// EINTR). Results and errno as the system calls themselves.
//
// Discovery and capture make every call on a device through here, so that a stand-in (see
// fake_v4l2_camera.h) can emulate a whole camera. A stand-in's poll() is also handed descriptors
// that it did not open (the capture thread's stop eventfd) and must wait on those for real.
class V4l2SystemCalls {
 public:
  virtual ~V4l2SystemCalls() = default;
  virtual int open(const std::string& path, int flags);
  virtual int close(int fd);
  virtual int ioctl(int fd, unsigned long request, void* arg);
  // MAP_FAILED and errno on failure, like ::mmap.
  virtual void* mmap(size_t length, int prot, int flags, int fd, off_t offset);
  virtual int munmap(void* address, size_t length);
  // Not retried on EINTR: the caller decides.
  virtual int poll(pollfd* fds, nfds_t count, int timeoutMs);
};

struct V4l2Camera {
  // The /dev/v4l/by-id name of the node when udev made one (stable across reboots and ports),
  // else "<bus info>/<card name>".
  std::string uniqueID;
  // The card name the driver reports.
  std::string localizedName;
  // The device node, e.g. "/dev/video0".
  std::string path;
};

// Stateless apart from its options: every call looks at the devices anew. Any thread.
class V4l2CameraDiscovery {
 public:
  struct Options {
    std::string deviceDirectory = "/dev";
    std::string byIdDirectory = "/dev/v4l/by-id";
    std::shared_ptr<V4l2SystemCalls> calls;  // null: the real system calls
  };

  V4l2CameraDiscovery();
  explicit V4l2CameraDiscovery(Options options);

  // The nodes whose driver reports the video-capture capability, ordered by node number. Nodes
  // that cannot be opened or queried are left out.
  std::vector<V4l2Camera> cameras() const;
  std::optional<V4l2Camera> find(const std::string& uniqueID) const;
  // The video node that the by-id link named `uniqueID` points to, without opening any device:
  // a camera with a stable identifier can then be told apart as refusing to open (EACCES) rather
  // than missing. Nothing for an identifier of the "<bus info>/<card name>" kind.
  std::optional<std::string> byIdNode(const std::string& uniqueID) const;
  // The camera permission: refused when video nodes exist, none of them can be opened, and at
  // least one refused with EACCES or EPERM. With no video node at all there is nothing to
  // refuse.
  bool accessGranted() const;

 private:
  // The video<N> nodes of the device directory, ordered by N.
  std::vector<std::string> videoNodes() const;
  std::optional<std::string> byIdName(const std::string& node) const;

  Options options_;
};

}  // namespace norvane
