/*
 * Stores a recording's summary as a single JSON object, built in a temporary file that is renamed
 * over the target. Before that, the target is compared with the recording's own files, because the
 * rename would otherwise replace one of them. Once the temporary file exists, each failure path
 * removes it and reports the step that failed.
 */
#include "capture/sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "capture/capture_error.h"

namespace norvane {

namespace {

// Inode numbers are unique only within one file system, so the device must match too.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` is already one of the recording's own files.
bool namesRecordingFile(const std::string& path, const std::vector<std::string>& recordingFiles) {
  struct stat target {};
  // A target that does not exist yet has nothing to replace, so a failed lookup counts as no
  // match.
  if (::stat(path.c_str(), &target) != 0) return false;
  for (const std::string& file : recordingFiles) {
    struct stat own {};
    if (::stat(file.c_str(), &own) == 0 && sameFile(target, own)) return true;
  }
  return false;
}

}  // namespace

Status writeSidecar(const std::string& path, const Json& result,
                    const std::vector<std::string>& recordingFiles) {
  if (namesRecordingFile(path, recordingFiles)) {
    return Error(kCaptureErrorDomain, kOutputPathInvalid,
                 "The recording summary would replace a file of the same recording: " + path);
  }
  auto line = eventLine(result);
  if (!line)
    return Error("NSCocoaErrorDomain", 3851, "The recording summary could not be written as JSON.");
  line->pop_back();  // the file holds the object alone, without the event line's line feed

  // mkstemp writes the chosen name over the X characters, so it needs a writable buffer ending in
  // NUL.
  std::vector<char> temp(path.begin(), path.end());
  const std::string suffix = ".XXXXXX";
  temp.insert(temp.end(), suffix.begin(), suffix.end());
  temp.push_back('\0');
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return posixError("create a temporary file for " + path, errno);
  const char* data = line->data();
  size_t left = line->size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    // An interrupted call wrote nothing and is repeated; a short write moves `data` on and loops
    // for the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.data());
      return posixError("write " + path, err);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.data());
    return posixError("write " + path, err);
  }
  if (::rename(temp.data(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.data());
    return posixError("replace " + path, err);
  }
  return Status::success();
}

}  // namespace norvane
