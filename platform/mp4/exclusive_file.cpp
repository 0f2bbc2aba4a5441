/*
 * Creates a file that must not exist yet, writes to it at given offsets and turns failures into
 * errors that name the path. create() records the device and inode of the new file, and
 * removeIfStillOurs() and checkReachable() later compare the path with that pair. Writing goes
 * through the descriptor alone, so it can go on succeeding after the path has gone.
 */
#include "platform/mp4/exclusive_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace norvane {
namespace {

std::string folderOf(const std::string& path) {
  // "a.mp4" gives ".", "/a.mp4" gives "/" and "/v/a.mp4" gives "/v".
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error createError(const std::string& path, int errnum) {
  std::string text;
  switch (errnum) {
    case EEXIST:
      text = "A file already exists at " + path + "; it is left untouched.";
      break;
    case ENOENT:
      text = "The folder " + folderOf(path) + " does not exist, so " + path + " cannot be created.";
      break;
    case ENOTDIR:
      text = "A part of the folder " + folderOf(path) + " is not a folder, so " + path +
             " cannot be created.";
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      text =
          "The folder " + folderOf(path) + " cannot be written, so " + path + " cannot be created.";
      break;
    default: {
      char buf[256];
      // This form of strerror_r may return a text of its own and leave buf unused, so only the
      // returned pointer is read.
      const char* msg = strerror_r(errnum, buf, sizeof buf);
      text = "The file " + path + " cannot be created: " + msg + ".";
    }
  }
  return Error("NSPOSIXErrorDomain", errnum, text);
}

}  // namespace

Error writeError(const std::string& path, int errnum) {
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return Error("NSPOSIXErrorDomain", errnum, "Could not write to " + path + ": " + msg + ".");
}

Result<std::unique_ptr<ExclusiveFile>> ExclusiveFile::create(const std::string& path) {
  if (path.empty()) return Error("NSPOSIXErrorDomain", ENOENT, "No file path was given.");
  // O_EXCL makes the check and the creation one step, so no other process can slip a file in
  // between.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return createError(path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close() may change errno.
    int errnum = errno;
    ::close(fd);
    return createError(path, errnum);
  }
  std::unique_ptr<ExclusiveFile> file(new ExclusiveFile(path, fd, st.st_dev, st.st_ino));
  return file;
}

ExclusiveFile::ExclusiveFile(std::string path, int fd, dev_t device, ino_t inode)
    : path_(std::move(path)), fd_(fd), device_(device), inode_(inode) {}

ExclusiveFile::~ExclusiveFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ExclusiveFile::removeIfStillOurs() {
  struct stat st {};
  // lstat does not follow links: a symbolic link now at the path has its own inode and is left
  // alone.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

Status ExclusiveFile::checkReachable() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    return Status::success();
  }
  return Error("NSPOSIXErrorDomain", ENOENT,
               "Could not write to " + path_ +
                   ": the file is no longer there (its file system was unmounted, or it was moved "
                   "or removed).");
}

Status ExclusiveFile::sync() {
  // EINVAL means that this kind of file cannot be synced, which is not counted as a failure.
  if (::fdatasync(fd_) != 0 && errno != EINVAL) return posixError("sync " + path_, errno);
  return Status::success();
}

Status ExclusiveFile::writeAt(const uint8_t* data, size_t size, int64_t offset) {
  size_t done = 0;
  while (done < size) {
    // A write may be short: if 4 of 10 bytes for offset 100 are taken, the next round writes 6 at
    // 104.
    ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(offset) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return writeError(path_, errno);
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return writeError(path_, ENOSPC);
    done += static_cast<size_t>(n);
  }
  return Status::success();
}

Status ExclusiveFile::truncate(int64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return writeError(path_, errno);
  return Status::success();
}

Status ExclusiveFile::close() {
  if (fd_ < 0) return Status::success();
  const int closed = ::close(fd_);
  const int closeError = errno;
  // Cleared even on failure, since Linux has released the number by then and a second close could
  // hit another file.
  fd_ = -1;
  if (closed != 0) return posixError("close " + path_, closeError);
  return Status::success();
}

}  // namespace norvane
