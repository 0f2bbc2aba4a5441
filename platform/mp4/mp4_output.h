#pragma once

// The MPEG-4 (or M4A) file of one writer, with its one track, written as fragmented MP4 so that
// a recording survives a crash: the header goes out first, then a fragment at least every
// `fragmentDuration` of media.
//
// What reaches the file is always whole: each fragment (moof and mdat) is put together in memory
// and goes to the file with one write call once it is complete, typed as a 'free' box until
// the write is done (an 8-byte write then makes it a fragment), so a process killed at any instant
// leaves a file whose fragments are all whole, at most followed by a part of a 'free' box that
// every reader skips. A write that fails (a full disk) is cut back at once, so the file ends on
// its last whole fragment, and the output fails from then on.
//
// The header's durations (mvhd, tkhd, mdhd and an mehd that the header gets for them) are filled
// in whenever a fragment reaches the disk, and set to the track's end when the file is finished:
// the finished file (its last fragment and the fragment index at its end) shows its real length to
// every player, also to one that reads it from the start without seeking, and finishing writes no
// media again, however long the recording.
//
// Packets come in presentation order (the encoder reorders no frames) with time stamps in the
// track's timescale, counted from the file's time zero. Each is held until the next one arrives,
// which gives its exact duration; the last one lasts until the end time given to finish(). Packets
// at or after the end are cut. Used from one thread (the writer's worker).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/media_writer.h"
#include "platform/mp4/exclusive_file.h"
#include "platform/mp4/mp4_boxes.h"
#include "platform/mp4/mp4_muxing.h"
#include "platform/mp4/mp4_track.h"

namespace norvane {

struct Mp4OutputOptions {
  // Zero: a plain MPEG-4 file, its index written by finish() (a file that is not finished has
  // none). Otherwise fragmented as described above.
  std::chrono::microseconds fragmentDuration{0};
  // finish() asks the kernel to put the file on the disk before it returns.
  bool syncOnFinish = true;
};

class Mp4Output {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the file and writes its header; `track` is what the encoder describes. A recording's
  // file: fragmented, synced when finished.
  static Result<std::unique_ptr<Mp4Output>> open(std::unique_ptr<ExclusiveFile> file, FileType type,
                                                 const Mp4TrackFormat& track,
                                                 std::chrono::microseconds fragmentDuration);
  static Result<std::unique_ptr<Mp4Output>> open(std::unique_ptr<ExclusiveFile> file, FileType type,
                                                 const Mp4TrackFormat& track,
                                                 const Mp4OutputOptions& options);
  ~Mp4Output();
  Mp4Output(const Mp4Output&) = delete;
  Mp4Output& operator=(const Mp4Output&) = delete;

  // Takes the packet's contents (the packet is left with a buffer to reuse). A packet not later
  // than the one before, or at or after the end, is dropped.
  Status write(Mp4Packet& packet);
  // Writes what has been gathered as a fragment (used when input pauses). The packet held
  // for its duration stays held.
  Status flushFragment();
  // The next packet is known to come at `nextTicks` (the encoder holds it): the packet held for
  // its duration is written now, lasting until then (or until the end, if that is sooner), so
  // that it does not wait for that packet to come out. A later packet before `nextTicks` is
  // dropped; the one at `nextTicks` is held as usual.
  Status writeHeldUntil(int64_t nextTicks);
  // The held packet goes to the disk in a fragment of its own, lasting until `untilTicks`, so
  // that extendLast can make it last longer later. Nothing is dropped.
  Status writeHeldAlone(int64_t untilTicks);
  // Whether the file's last sample is on the disk in a fragment of its own, with nothing after it
  // waiting in memory: extendLast can then make it last longer in place.
  bool canExtendLast() const;
  // canExtendLast(), and `untilTicks` is later than the sample's end, not after the end, and
  // near enough for its duration field (32 bits) and for `longestTicks`, when given (its whole
  // duration, in the track's time base).
  bool canExtendLastUntil(int64_t untilTicks,
                          std::optional<int64_t> longestTicks = std::nullopt) const;
  // Makes the last sample on the disk last until `untilTicks` (later than it ends now), by
  // rewriting its duration in place and then the header's durations, without writing any media:
  // what a still screen costs. A packet that comes later with an earlier time (one the encoder
  // held back when the sample was extended) is moved to the sample's new end; when the next
  // packet comes after that end, the sample is made to last until it: the track stays
  // continuous. The file is whole at every instant in between. Needs
  // canExtendLastUntil(untilTicks).
  Status extendLast(int64_t untilTicks);
  // The track ends at `endTicks`: later packets are cut (the one held for its duration too, when
  // it is at or after the end) and the last one lasts until then (a last sample extended past it
  // is cut back on the disk at once).
  void setEnd(int64_t endTicks);
  // Writes the last packet, the last fragment and the fragment index (or the index of a plain
  // file), fills in the header's durations and syncs the file unless told not to.
  // Without an end the last packet lasts as long as the one before it.
  Status finish();
  // Leaves the file as it is: every fragment written so far stays playable.
  void abandon();

  // Packets taken into the file so far (not dropped by write()).
  int64_t packetsAccepted() const { return packetsAccepted_; }
  // Packets moved to the end of an extended sample (see extendLast) and then cut by the end.
  int64_t movedPacketsCut() const { return movedPacketsCut_; }
  int64_t packetsWritten() const { return packetsWritten_; }
  // Media is waiting in memory: a packet held for its duration, or packets gathered for a
  // fragment that is not on the disk yet.
  bool hasUnwrittenMedia() const { return holding_ || gathered_; }
  // When media last reached the disk (or the file was opened, before any did).
  Clock::time_point lastWrite() const { return lastWrite_; }
  // Whether any media has reached the disk.
  bool hasWrittenMedia() const { return wroteMedia_; }
  // The end of the media on the disk, in the track's timescale (header durations of a fragmented
  // file say as much).
  int64_t writtenEndTicks() const { return writtenEnd_; }
  const std::string& path() const { return file_->path(); }
  ExclusiveFile& file() { return *file_; }

 private:
  Mp4Output() = default;
  Status writeHeld(int64_t durationTicks);
  // Fragmented files: puts the gathered samples into a fragment after what waits in memory, and
  // hands that to the file unless `andCommit` is false.
  Status writeFragment(bool andCommit = true);
  // Fragmented files: hands what waits in memory to the file.
  Status commit();
  Status fillDurations(int64_t trackTicks);
  // Sets the duration of the lone last sample on the disk so that it ends at `untilTicks` (track
  // time base), then the header's durations.
  Status resizeLast(int64_t untilTicks);
  Status failWrite(Status status);

  std::unique_ptr<ExclusiveFile> file_;
  Mp4TrackFormat track_;
  Mp4Packet held_;
  bool holding_ = false;
  int64_t lastPts_ = INT64_MIN;
  int64_t lastDuration_ = 1;
  std::optional<int64_t> endTicks_;
  int64_t packetsAccepted_ = 0;
  int64_t packetsWritten_ = 0;
  bool closed_ = false;
  bool syncOnFinish_ = true;

  // Plain files: where each sample went, and the mdat's end (and its size field).
  std::vector<Mp4PlacedSample> placed_;
  int64_t mdatStart_ = 0;
  int64_t mdatEnd_ = 0;

  // Fragmented files only.
  bool fragmented_ = false;
  int64_t fragmentTicks_ = 0;     // longest stretch of media in one fragment
  std::vector<uint8_t> pending_;  // whole boxes that follow the file's end, not yet in the file
  // The end of the fragment waiting in pending_, and where its lone sample's duration is there.
  std::optional<int64_t> pendingEnd_;
  std::optional<LoneSample> pendingLone_;
  int64_t committed_ = 0;  // bytes in the file: the file's end
  bool headerWritten_ = false;
  HeaderDurations header_;
  bool gathered_ = false;           // samples gathered or waiting in memory since the last write
  std::vector<Mp4Sample> samples_;  // of the fragment being gathered
  std::vector<uint8_t> sampleData_;
  int64_t fragmentStart_ = 0;        // its first sample's time
  bool fragmentSync_ = false;        // it starts with a sync sample
  std::optional<int64_t> trackEnd_;  // where the next fragment starts: the end of the last one
  uint32_t sequence_ = 0;
  std::vector<Mp4RandomAccess> randomAccess_;
  bool wroteMedia_ = false;
  int64_t writtenEnd_ = 0;
  Clock::time_point lastWrite_;
  std::optional<Error> writeFailure_;
  // The last fragment on the disk when it holds one sample of its own (the field's offset is in
  // the file), and whether nothing was written after it.
  std::optional<LoneSample> lastLone_;
  // Set by extendLast: packets before it are moved to it.
  std::optional<int64_t> floor_;
  bool extended_ = false;  // extendLast ran, and no packet was taken in since
  int64_t movedPacketsCut_ = 0;
};

}  // namespace norvane
