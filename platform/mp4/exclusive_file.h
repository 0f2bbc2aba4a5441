#pragma once

// The file a writer creates. It is made with O_CREAT | O_EXCL, so an existing file (or a link to
// one) is never opened, truncated or replaced. Its mode is 0666 less the umask, as for
// any file a program makes for its user.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/error.h"

namespace norvane {

// The error of a failed write to `path` (errno `errnum`): names the file and the reason.
Error writeError(const std::string& path, int errnum);

// Owns the descriptor. Lives on the thread that writes the file.
class ExclusiveFile {
 public:
  // Fails with a readable error naming the path: the file exists, its folder is missing, or
  // the folder cannot be written.
  static Result<std::unique_ptr<ExclusiveFile>> create(const std::string& path);
  ~ExclusiveFile();
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;

  const std::string& path() const { return path_; }
  // Removes the file, but only when the path still names the very file we created (used when a
  // writer fails before it has written anything worth keeping).
  void removeIfStillOurs();
  // Fails when the path no longer names the file we write (its file system was unmounted, lazily
  // even, or the file was moved or removed): what is written would reach nobody, and a recording
  // must not report a file that is not there.
  Status checkReachable() const;
  // Asks the kernel to put the file's data on the disk.
  Status sync();
  // Writes `size` bytes at `offset` with one write call (more only when the kernel takes part of
  // them, which on a regular file means the disk is full), so that a process killed meanwhile
  // leaves all of them or none. Fails with a readable error naming the path and the reason.
  Status writeAt(const uint8_t* data, size_t size, int64_t offset);
  // Cuts the file to `size` bytes (what a failed write left past it goes).
  Status truncate(int64_t size);
  // Closes the descriptor, reporting a failure (a full disk may only show here).
  Status close();

 private:
  ExclusiveFile(std::string path, int fd, dev_t device, ino_t inode);

  std::string path_;
  int fd_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace norvane
