#pragma once

// The MPEG-4 (or M4A) file of one writer, with its one track, written as fragmented MP4 so that
// a recording survives a crash: the header goes out first, then a fragment at least every
// `fragmentDuration` of media, each handed to the kernel as soon as it is complete. A finished
// file gets its last fragment and the fragment index; every fragment carries exact sample
// durations, so the track ends exactly at the end time.
//
// Packets come in presentation order with time stamps in the track's time base, counted from the
// file's time zero. Each is held until the next one arrives, which gives its exact duration; the
// last one lasts until the end time given to finish(). Packets at or after the end are cut.
// Used from one thread (the writer's worker).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/ffmpeg/exclusive_file.h"
#include "platform/media_writer.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecContext;
struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace norvane {

struct Mp4OutputOptions {
  // Zero: a plain MPEG-4 file, its index written by finish() (a file that is not finished has
  // none). Otherwise fragmented as described above, each packet handed to the kernel at once.
  std::chrono::microseconds fragmentDuration{0};
  // finish() asks the kernel to put the file on the disk before it returns.
  bool syncOnFinish = true;
};

class Mp4Output {
 public:
  // Takes the file; `encoder` is open and its time base is the track's time base. A recording's
  // file: fragmented, synced when finished.
  static Result<std::unique_ptr<Mp4Output>> open(std::unique_ptr<ExclusiveFile> file, FileType type,
                                                 const AVCodecContext* encoder,
                                                 std::chrono::microseconds fragmentDuration);
  static Result<std::unique_ptr<Mp4Output>> open(std::unique_ptr<ExclusiveFile> file, FileType type,
                                                 const AVCodecContext* encoder,
                                                 const Mp4OutputOptions& options);
  ~Mp4Output();
  Mp4Output(const Mp4Output&) = delete;
  Mp4Output& operator=(const Mp4Output&) = delete;

  // Takes the packet's contents. A packet not later than the one before is dropped.
  Status write(AVPacket* packet);
  // Writes what is held so far as a fragment and hands it to the kernel (used when input pauses).
  Status flushFragment();
  // The track ends at `endTicks`: later packets are cut and the last one lasts until then.
  void setEnd(int64_t endTicks) { endTicks_ = endTicks; }
  // Writes the last packet, the last fragment and the fragment index (or the index of a plain
  // file), and syncs the file unless told not to.
  // Without an end the last packet lasts as long as the one before it.
  Status finish();
  // Leaves the file as it is: every fragment written so far stays playable.
  void abandon();

  int64_t packetsWritten() const { return packetsWritten_; }
  const std::string& path() const { return file_->path(); }
  ExclusiveFile& file() { return *file_; }

 private:
  Mp4Output() = default;
  Status writeHeld(int64_t durationTicks);

  std::unique_ptr<ExclusiveFile> file_;
  AVFormatContext* format_ = nullptr;
  AVStream* stream_ = nullptr;
  AVRational timeBase_{1, 1};
  AVPacket* held_ = nullptr;
  bool holding_ = false;
  int64_t lastPts_ = INT64_MIN;
  int64_t lastDuration_ = 1;
  std::optional<int64_t> endTicks_;
  int64_t packetsWritten_ = 0;
  bool closed_ = false;
  bool syncOnFinish_ = true;
};

}  // namespace norvane
