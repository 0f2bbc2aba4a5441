#include "segment/partial_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>

#include "platform/mp4/exclusive_file.h"

namespace kestrava {
namespace {

constexpr const char* kTemporarySuffix = ".partial";
constexpr size_t kRandomLength = 6;
// Names already taken are passed over; this many in a row means something else is wrong.
constexpr int kCreateAttempts = 100;
// A file name's limit in bytes on Linux file systems.
constexpr size_t kNameMax = 255;

std::string createWhat(const std::string& path) {
  return "Could not create the matte video " + path;
}

Error existsError(const std::string& path) {
  return posixFailure(
      EEXIST, createWhat(path) + ": a file already exists at that path and is left as it is");
}

// A path without a file name (empty, or ending in a slash) can never name the matte video.
std::optional<Error> withoutFileName(const std::string& path) {
  if (path.empty()) return posixFailure(ENOENT, createWhat(path));
  if (path.back() == '/') return posixFailure(EISDIR, createWhat(path));
  return std::nullopt;
}

Error abandonedError() {
  return maskError(kMaskInterrupted, "Interrupted: no matte video was written.");
}

// "<folder>/.<name>.<random>.partial" for "<folder>/<name>". A name near the file system's limit
// is shortened (at a character boundary of UTF-8) so that the temporary name still fits.
std::string temporaryPath(const std::string& path, std::mt19937_64& random) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t room =
      kNameMax - 2 - kRandomLength - std::char_traits<char>::length(kTemporarySuffix);
  if (name.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string tag(kRandomLength, 'X');
  for (char& c : tag) c = kAlphabet[pick(random)];
  return folder + "." + name + "." + tag + kTemporarySuffix;
}

}  // namespace

PartialOutput::PartialOutput(std::string path) : path_(std::move(path)) {}

PartialOutput::~PartialOutput() {
  discard();
}

Status PartialOutput::refuseExisting() const {
  if (auto unusable = withoutFileName(path_)) return *unusable;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) return existsError(path_);
  return Status::success();
}

Result<std::unique_ptr<norvane::ExclusiveFile>> PartialOutput::create() {
  std::lock_guard lock(mutex_);
  if (state_ == State::kAbandoned) return abandonedError();
  if (state_ != State::kNone)
    return maskError(kMaskNotStarted, "The matte video was made already.");
  if (auto unusable = withoutFileName(path_)) return *unusable;
  std::random_device seed;
  std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string candidate = temporaryPath(path_, random);
    auto file = norvane::ExclusiveFile::create(candidate);
    if (!file) {
      const auto err = static_cast<int>(file.error().code);
      if (err == EEXIST) continue;
      return posixFailure(err, createWhat(path_));
    }
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      const int err = errno;
      file.value()->removeIfStillOurs();
      return posixFailure(err, createWhat(path_));
    }
    temporary_ = candidate;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    state_ = State::kWriting;
    return std::move(file.value());
  }
  return posixFailure(EEXIST, createWhat(path_) + ": no free temporary name beside it");
}

Status PartialOutput::commit() {
  std::lock_guard lock(mutex_);
  if (state_ == State::kAbandoned) return abandonedError();
  if (state_ != State::kWriting) return maskError(kMaskNotFinished);
  // Neither call replaces what is at the output path. A rename moves the name in one step; a file
  // system without RENAME_NOREPLACE takes a second hard link instead, and the temporary name goes
  // after it.
  int done = ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
  if (done != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
    done = ::linkat(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), 0);
  }
  const int err = errno;
  removeTemporaryLocked();  // after a rename, the name is gone already and nothing is removed
  if (done != 0) {
    state_ = State::kNone;
    if (err == EEXIST) return existsError(path_);
    return posixFailure(err, "Could not finish the matte video " + path_);
  }
  state_ = State::kCommitted;
  return Status::success();
}

void PartialOutput::discard() {
  std::lock_guard lock(mutex_);
  if (state_ != State::kWriting) return;
  removeTemporaryLocked();
  state_ = State::kNone;
}

bool PartialOutput::abandon() {
  std::lock_guard lock(mutex_);
  if (state_ == State::kCommitted) return false;
  if (state_ == State::kWriting) removeTemporaryLocked();
  state_ = State::kAbandoned;
  return true;
}

void PartialOutput::removeTemporaryLocked() {
  // Only the very file this run made: a file put under its name since is someone else's.
  struct stat st {};
  if (!temporary_.empty() && ::lstat(temporary_.c_str(), &st) == 0 && st.st_dev == device_ &&
      st.st_ino == inode_) {
    ::unlink(temporary_.c_str());
  }
  temporary_.clear();
}

}  // namespace kestrava
