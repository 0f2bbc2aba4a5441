// The matte video while it is being written: a hidden file of its own beside the output path,
// which takes the output's name only once it is whole.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "segment/segment_error.h"

namespace norvane {
class ExclusiveFile;
}  // namespace norvane

namespace kestrava {

// Until commit() nothing of the run is at the output path, so a failed or interrupted run leaves
// nothing a player could take for a matte video, and a rerun to the same path is not refused. The
// temporary file, ".<name>.<random>.partial" in the output's folder (the same file system, so
// that it can take the output's name), is made exclusively (O_EXCL, mode 0666 less the umask) and
// given the output's name without replacing anything: whatever appeared at the output path
// meanwhile stays as it is, and the run fails.
//
// Driven by the thread that runs the segmentation; abandon() may come from any thread at any moment
// (the signal watcher). One mutex orders it against create(), commit() and discard(), so that no
// temporary file outlives an interruption, whenever it comes.
class PartialOutput {
 public:
  explicit PartialOutput(std::string path);
  // Removes a temporary file still there.
  ~PartialOutput();
  PartialOutput(const PartialOutput&) = delete;
  PartialOutput& operator=(const PartialOutput&) = delete;

  // The output path, as given.
  const std::string& path() const { return path_; }

  // Fails with the "file exists" error (POSIX EEXIST) when anything is at the output path, a
  // dangling symbolic link too: the studio's files are refused before any work, never replaced.
  // A path without a file name (empty, or ending in a slash) fails too (ENOENT, EISDIR).
  Status refuseExisting() const;

  // Creates the temporary file, once. Fails as creating the output itself would (its folder
  // missing or not writable), with the output path in the message.
  Result<std::unique_ptr<norvane::ExclusiveFile>> create();

  // Gives the finished, closed temporary file the output's name, never replacing anything: when
  // something is at the output path by now, fails with the "file exists" error. The temporary
  // name is gone afterwards, whatever the outcome.
  Status commit();

  // Removes the temporary file, if there is one: the run failed.
  void discard();

  // Removes the temporary file, if there is one, and refuses create() and commit() from now on.
  // Returns false, changing nothing, when the output was committed already.
  bool abandon();

 private:
  enum class State { kNone, kWriting, kCommitted, kAbandoned };
  void removeTemporaryLocked();

  const std::string path_;
  std::mutex mutex_;
  State state_ = State::kNone;  // guarded by mutex_
  std::string temporary_;       // guarded by mutex_: the temporary file's path while kWriting
  dev_t device_ = 0;            // guarded by mutex_: which file temporary_ names
  ino_t inode_ = 0;             // guarded by mutex_
};

}  // namespace kestrava
