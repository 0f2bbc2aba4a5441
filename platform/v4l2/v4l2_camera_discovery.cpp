#include "platform/v4l2/v4l2_camera_discovery.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace norvane {

namespace fs = std::filesystem;

int V4l2SystemCalls::open(const std::string& path, int flags) {
  return ::open(path.c_str(), flags);
}

int V4l2SystemCalls::close(int fd) {
  return ::close(fd);
}

int V4l2SystemCalls::ioctl(int fd, unsigned long request, void* arg) {
  int r = 0;
  // A signal can interrupt the call before it has done its work, so EINTR is retried here. Any
  // other failure is returned with errno untouched.
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

void* V4l2SystemCalls::mmap(size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(nullptr, length, prot, flags, fd, offset);
}

int V4l2SystemCalls::munmap(void* address, size_t length) {
  return ::munmap(address, length);
}

int V4l2SystemCalls::poll(pollfd* fds, nfds_t count, int timeoutMs) {
  return ::poll(fds, count, timeoutMs);
}

namespace {

// A fixed-size, possibly unterminated string field of a V4L2 structure.
std::string field(const __u8* bytes, size_t size) {
  const auto* chars = reinterpret_cast<const char*>(bytes);
  // strnlen stops at the field's size, so a name that fills the whole field without a terminator
  // is not read past its end.
  return std::string(chars, strnlen(chars, size));
}

// The N of "video<N>", or -1.
long nodeNumber(const std::string& name) {
  if (!name.starts_with("video") || name.size() == 5) return -1;
  long n = 0;
  for (size_t i = 5; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || n > 1'000'000) return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

// O_NONBLOCK keeps calls on the node from waiting for a frame, and O_CLOEXEC keeps the descriptor
// out of programs started meanwhile.
constexpr int kOpenFlags = O_RDWR | O_NONBLOCK | O_CLOEXEC;

}  // namespace

V4l2CameraDiscovery::V4l2CameraDiscovery() : V4l2CameraDiscovery(Options{}) {}

V4l2CameraDiscovery::V4l2CameraDiscovery(Options options) : options_(std::move(options)) {
  // From here on options_.calls is never null, so the methods below use it unchecked.
  if (!options_.calls) options_.calls = std::make_shared<V4l2SystemCalls>();
}

std::vector<std::string> V4l2CameraDiscovery::videoNodes() const {
  std::vector<std::pair<long, std::string>> found;
  std::error_code ec;
  // The error_code overloads make a missing directory an empty result rather than an exception.
  for (fs::directory_iterator it(options_.deviceDirectory, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const long n = nodeNumber(name);
    if (n >= 0) found.emplace_back(n, it->path().string());
  }
  // Pairs sort by number first, so video2 comes before video10, which a sort by path would
  // reverse.
  std::sort(found.begin(), found.end());
  std::vector<std::string> nodes;
  for (auto& [n, path] : found) nodes.push_back(std::move(path));
  return nodes;
}

std::optional<std::string> V4l2CameraDiscovery::byIdName(const std::string& node) const {
  std::error_code ec;
  const fs::path target = fs::canonical(node, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (fs::directory_iterator it(options_.byIdDirectory, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code linkError;
    // Both sides are fully resolved, so relative links compare equal to the node. A dangling link
    // sets linkError and is skipped.
    if (fs::canonical(it->path(), linkError) == target && !linkError) {
      names.push_back(it->path().filename().string());
    }
  }
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());  // the same answer every time if several links match
  return names.front();
}

std::vector<V4l2Camera> V4l2CameraDiscovery::cameras() const {
  std::vector<V4l2Camera> out;
  V4l2SystemCalls& calls = *options_.calls;
  for (const std::string& node : videoNodes()) {
    const int fd = calls.open(node, kOpenFlags);
    if (fd < 0) continue;
    v4l2_capability cap{};
    const int r = calls.ioctl(fd, VIDIOC_QUERYCAP, &cap);
    // Closed before the result is looked at, so that no path out of the loop body leaves the node
    // open.
    calls.close(fd);
    if (r < 0) continue;
    // A device with several nodes (a UVC camera has a metadata node too) reports the node's own
    // capabilities in device_caps.
    const uint32_t caps =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) continue;

    V4l2Camera camera;
    camera.path = node;
    camera.localizedName = field(cap.card, sizeof cap.card);
    if (auto name = byIdName(node)) {
      camera.uniqueID = *name;
    } else {
      // The slash marks this kind of identifier: byIdNode refuses any name that contains one.
      camera.uniqueID = field(cap.bus_info, sizeof cap.bus_info) + "/" + camera.localizedName;
    }
    out.push_back(std::move(camera));
  }
  return out;
}

std::optional<V4l2Camera> V4l2CameraDiscovery::find(const std::string& uniqueID) const {
  for (V4l2Camera& camera : cameras()) {
    // If two nodes share an identifier, the one with the lower number is returned.
    if (camera.uniqueID == uniqueID) return std::move(camera);
  }
  return std::nullopt;
}

std::optional<std::string> V4l2CameraDiscovery::byIdNode(const std::string& uniqueID) const {
  // Accept a plain file name only. An empty name or "." would resolve to the directory itself, and
  // ".." or a slash could lead out of it.
  if (uniqueID.empty() || uniqueID == "." || uniqueID == ".." ||
      uniqueID.find('/') != std::string::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  const fs::path target = fs::canonical(fs::path(options_.byIdDirectory) / uniqueID, ec);
  if (ec) return std::nullopt;
  for (const std::string& node : videoNodes()) {
    std::error_code nodeError;
    if (fs::canonical(node, nodeError) == target && !nodeError) return node;
  }
  return std::nullopt;
}

// One node that opens settles it as granted. Otherwise EACCES on video0 and EBUSY on video1 mean
// refused, while EBUSY alone does not.
bool V4l2CameraDiscovery::accessGranted() const {
  V4l2SystemCalls& calls = *options_.calls;
  bool refused = false;
  for (const std::string& node : videoNodes()) {
    const int fd = calls.open(node, kOpenFlags);
    if (fd >= 0) {
      calls.close(fd);
      return true;
    }
    if (errno == EACCES || errno == EPERM) refused = true;
  }
  return !refused;
}

}  // namespace norvane
