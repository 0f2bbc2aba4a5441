#include "platform/mp4/mp4_output.h"

#include <errno.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/core/picture_placement.h"

namespace norvane {
namespace {

// The writers' errors keep the domain they have always had, with the negated errno as the code.
constexpr const char* kFFmpegErrorDomain = "FFmpeg";

}  // namespace

Result<std::unique_ptr<Mp4Output>> Mp4Output::open(std::unique_ptr<ExclusiveFile> file,
                                                   FileType type, const Mp4TrackFormat& track,
                                                   std::chrono::microseconds fragmentDuration) {
  Mp4OutputOptions options;
  options.fragmentDuration = fragmentDuration;
  return open(std::move(file), type, track, options);
}

Result<std::unique_ptr<Mp4Output>> Mp4Output::open(std::unique_ptr<ExclusiveFile> file,
                                                   FileType type, const Mp4TrackFormat& track,
                                                   const Mp4OutputOptions& settings) {
  const bool fragmented = settings.fragmentDuration.count() > 0;
  std::unique_ptr<Mp4Output> out(new Mp4Output());
  out->syncOnFinish_ = settings.syncOnFinish;
  out->fragmented_ = fragmented;
  out->file_ = std::move(file);
  out->track_ = track;
  out->lastWrite_ = Clock::now();
  const std::string& path = out->file_->path();
  // A file that got no header holds nothing of use; it was ours, so it goes.
  auto failed = [&](Error error) -> Result<std::unique_ptr<Mp4Output>> {
    out->closed_ = true;
    out->file_->removeIfStillOurs();
    return error;
  };
  if (track.timescale == 0 || (track.codec == Mp4TrackFormat::Codec::kH264 &&
                               (track.sps.size() < 4 || track.pps.empty()))) {
    return failed(Error(kFFmpegErrorDomain, -EINVAL,
                        "The track of " + path + " has no timescale or no parameter sets."));
  }
  if (!fragmented) {
    // A plain file: its samples go straight after the mdat's header, its index at the end.
    std::vector<uint8_t> start = plainFileStart(type);
    Status written = out->file_->writeAt(start.data(), start.size(), 0);
    if (!written.ok()) return failed(written.error());
    out->mdatStart_ = static_cast<int64_t>(start.size()) - 16;
    out->mdatEnd_ = static_cast<int64_t>(start.size());
    return out;
  }
  // Fragmented MP4: an empty header first, then self-contained fragments, so whatever reached the
  // disk stays playable if the process dies. A fragment starts at every video key frame and at
  // least every `fragmentDuration` of media. The movie's timescale is the track's, so that the
  // header's durations are the track's length exactly.
  out->fragmentTicks_ =
      std::max<int64_t>(1, settings.fragmentDuration.count() * track.timescale / 1'000'000);
  std::vector<uint8_t> header = fragmentedFileHeader(track, type, out->header_);
  Status written = out->file_->writeAt(header.data(), header.size(), 0);
  if (!written.ok()) return failed(written.error());
  out->committed_ = static_cast<int64_t>(header.size());
  out->headerWritten_ = true;
  return out;
}

Mp4Output::~Mp4Output() {
  if (!closed_) abandon();
}

Status Mp4Output::failWrite(Status status) {
  if (!writeFailure_) writeFailure_ = status.error();
  return status;
}

Status Mp4Output::commit() {
  if (!fragmented_) return Status::success();
  if (writeFailure_) return *writeFailure_;
  const size_t whole = pending_.size();
  if (whole == 0) return Status::success();
  // The kernel copies a large write page by page, and a process killed meanwhile can leave part
  // of it; a reader also sees a write in progress. So the boxes go out as one 'free' box, which
  // every reader skips even when it is cut short, and become what they are with an 8-byte write
  // once all of them are in the file.
  uint8_t* first = pending_.data();
  uint8_t header[8];
  std::memcpy(header, first, sizeof header);
  const bool masked = headerWritten_ && whole <= UINT32_MAX;
  if (masked) {
    const auto size = static_cast<uint32_t>(whole);
    const uint8_t free[8] = {static_cast<uint8_t>(size >> 24),
                             static_cast<uint8_t>(size >> 16),
                             static_cast<uint8_t>(size >> 8),
                             static_cast<uint8_t>(size),
                             'f',
                             'r',
                             'e',
                             'e'};
    std::memcpy(first, free, sizeof free);
  }
  if (Status reachable = file_->checkReachable(); !reachable.ok()) {
    std::memcpy(first, header, sizeof header);
    return failWrite(reachable);
  }
  Status written = file_->writeAt(first, whole, committed_);
  std::memcpy(first, header, sizeof header);
  if (written.ok() && masked) written = file_->writeAt(header, sizeof header, committed_);
  if (!written.ok()) {
    // What part of the boxes got in goes again: the file ends on its last whole fragment.
    (void)file_->truncate(committed_);
    return failWrite(written);
  }
  const std::optional<int64_t> end = pendingEnd_;
  if (end) {
    lastLone_ = pendingLone_;
    if (lastLone_) lastLone_->durationField += static_cast<size_t>(committed_);
  }
  committed_ += static_cast<int64_t>(whole);
  pending_.clear();
  pendingEnd_.reset();
  pendingLone_.reset();
  lastWrite_ = Clock::now();
  gathered_ = !samples_.empty();
  if (end) {
    wroteMedia_ = true;
    writtenEnd_ = *end;
    // The header only ever says as much as is on the disk: it is filled in after the media.
    return fillDurations(*end);
  }
  return Status::success();
}

Status Mp4Output::fillDurations(int64_t trackTicks) {
  if (!headerWritten_) return Status::success();
  // The movie's timescale is the track's.
  uint8_t bytes[8];
  putBigEndian64(bytes, static_cast<uint64_t>(trackTicks));
  for (const std::vector<size_t>* fields : {&header_.movieFields, &header_.trackFields}) {
    for (size_t offset : *fields) {
      Status s = file_->writeAt(bytes, sizeof bytes, static_cast<int64_t>(offset));
      if (!s.ok()) return failWrite(s);
    }
  }
  return Status::success();
}

Status Mp4Output::resizeLast(int64_t untilTicks) {
  if (!lastLone_) return Status::success();
  const int64_t duration = untilTicks - lastLone_->start;
  if (duration <= 0 || duration > UINT32_MAX) return Status::success();
  uint8_t bytes[4];
  putBigEndian32(bytes, static_cast<uint32_t>(duration));
  // The sample first, then the header: the header never says more than the fragments do.
  Status written =
      file_->writeAt(bytes, sizeof bytes, static_cast<int64_t>(lastLone_->durationField));
  if (!written.ok()) return failWrite(written);
  lastLone_->duration = static_cast<uint32_t>(duration);
  writtenEnd_ = untilTicks;
  // The next fragment follows the sample where it now ends.
  trackEnd_ = untilTicks;
  lastWrite_ = Clock::now();
  return fillDurations(untilTicks);
}

bool Mp4Output::canExtendLast() const {
  return fragmented_ && !closed_ && !writeFailure_ && lastLone_ && !holding_ && !gathered_;
}

bool Mp4Output::canExtendLastUntil(int64_t untilTicks, std::optional<int64_t> longestTicks) const {
  if (!canExtendLast() || untilTicks <= writtenEnd_ || (endTicks_ && untilTicks > *endTicks_)) {
    return false;
  }
  const int64_t duration = untilTicks - lastLone_->start;
  if (longestTicks && duration > *longestTicks) return false;
  return duration > 0 && duration <= UINT32_MAX;
}

Status Mp4Output::extendLast(int64_t untilTicks) {
  if (writeFailure_) return *writeFailure_;
  if (!canExtendLastUntil(untilTicks)) {
    return Error(kFFmpegErrorDomain, -EINVAL,
                 "The last picture of " + path() + " cannot be made to last longer.");
  }
  Status status = resizeLast(untilTicks);
  if (!status.ok()) return status;
  floor_ = untilTicks;
  extended_ = true;
  lastPts_ = std::max(lastPts_, untilTicks - 1);
  return Status::success();
}

void Mp4Output::setEnd(int64_t endTicks) {
  endTicks_ = endTicks;
  if (holding_ && cutByEnd(held_.pts, endTicks)) {
    held_.data.clear();
    holding_ = false;
    --packetsAccepted_;
  }
  // A last picture made to last past the end is cut back to it.
  if (canExtendLast() && writtenEnd_ > endTicks) (void)resizeLast(endTicks);
}

Status Mp4Output::write(Mp4Packet& packet) {
  // A packet held back in the encoder while the sample before it was made to last longer starts
  // where that sample now ends.
  const bool moved = floor_ && packet.pts != Mp4Packet::kNoTime && packet.pts < *floor_;
  if (moved) packet.pts = std::max(*floor_, lastPts_ + 1);
  if (closed_ || packet.pts == Mp4Packet::kNoTime || packet.pts <= lastPts_ ||
      (endTicks_ && cutByEnd(packet.pts, *endTicks_))) {
    if (moved && endTicks_ && cutByEnd(packet.pts, *endTicks_)) ++movedPacketsCut_;
    return Status::success();
  }
  if (writeFailure_) return *writeFailure_;
  // The first packet after an extension starts where the extended sample ends: one that comes
  // later (an encoder that holds nothing back) has that sample last until it, or, where it
  // cannot last so long, is moved to its end.
  const bool first = extended_;
  extended_ = false;
  if (first && !moved && packet.pts > writtenEnd_) {
    if (canExtendLastUntil(packet.pts)) {
      Status status = resizeLast(packet.pts);
      if (!status.ok()) return status;
    } else {
      packet.pts = writtenEnd_;
    }
  }
  if (!moved) floor_.reset();
  lastPts_ = packet.pts;
  ++packetsAccepted_;
  Status status;
  if (holding_) status = writeHeld(packet.pts - held_.pts);
  std::swap(held_, packet);
  packet.data.clear();
  holding_ = true;
  return status;
}

Status Mp4Output::writeHeldUntil(int64_t nextTicks) {
  if (closed_ || !holding_ || nextTicks <= held_.pts) return Status::success();
  if (writeFailure_) return *writeFailure_;
  const int64_t until = endTicks_ ? std::min(nextTicks, *endTicks_) : nextTicks;
  // What comes before `nextTicks` would overlap the time now given to the held packet.
  lastPts_ = nextTicks - 1;
  return writeHeld(until - held_.pts);
}

Status Mp4Output::writeHeldAlone(int64_t untilTicks) {
  if (closed_ || !holding_) return Status::success();
  if (writeFailure_) return *writeFailure_;
  if (gathered_) {
    Status status = flushFragment();
    if (!status.ok()) return status;
  }
  if (untilTicks > held_.pts) {
    Status status = writeHeldUntil(untilTicks);
    if (!status.ok()) return status;
  } else {
    Status status = writeHeld(1);
    if (!status.ok()) return status;
  }
  return flushFragment();
}

Status Mp4Output::writeHeld(int64_t durationTicks) {
  holding_ = false;
  const int64_t duration = std::clamp<int64_t>(durationTicks, 1, UINT32_MAX);
  lastDuration_ = duration;
  const bool sync = held_.keyframe || track_.codec != Mp4TrackFormat::Codec::kH264;
  const auto size = static_cast<uint32_t>(held_.data.size());
  if (!fragmented_) {
    Status written = file_->writeAt(held_.data.data(), held_.data.size(), mdatEnd_);
    held_.data.clear();
    if (!written.ok()) return failWrite(written);
    placed_.push_back(
        {static_cast<uint64_t>(mdatEnd_), size, static_cast<uint32_t>(duration), sync});
    mdatEnd_ += size;
    ++packetsWritten_;
    return Status::success();
  }
  Status status;
  // A video key frame starts a fragment, and so does a sample past the longest stretch.
  if (!samples_.empty() && ((sync && track_.codec == Mp4TrackFormat::Codec::kH264) ||
                            held_.pts - fragmentStart_ >= fragmentTicks_)) {
    status = writeFragment();
  }
  if (samples_.empty()) {
    fragmentStart_ = held_.pts;
    fragmentSync_ = sync;
  }
  samples_.push_back({size, static_cast<uint32_t>(duration), sync});
  sampleData_.insert(sampleData_.end(), held_.data.begin(), held_.data.end());
  held_.data.clear();
  ++packetsWritten_;
  gathered_ = true;
  return status;
}

Status Mp4Output::writeFragment(bool andCommit) {
  if (!samples_.empty()) {
    // Fragments follow each other without gaps: each starts where the one before ends (which
    // takes in a last sample made to last longer), the first at its first sample.
    const int64_t start = trackEnd_ ? *trackEnd_ : fragmentStart_;
    if (fragmentSync_) {
      randomAccess_.push_back(
          {static_cast<uint64_t>(start), static_cast<uint64_t>(committed_) + pending_.size()});
    }
    const std::optional<size_t> lone =
        appendFragment(pending_, ++sequence_, static_cast<uint64_t>(start), track_, samples_,
                       sampleData_.data(), sampleData_.size());
    int64_t end = start;
    for (const Mp4Sample& sample : samples_) end += sample.duration;
    trackEnd_ = end;
    pendingEnd_ = end;
    pendingLone_.reset();
    if (lone) pendingLone_ = LoneSample{*lone, start, samples_.front().duration};
    samples_.clear();
    sampleData_.clear();
  }
  return andCommit ? commit() : Status::success();
}

Status Mp4Output::flushFragment() {
  if (closed_ || !fragmented_) return Status::success();
  if (writeFailure_) return *writeFailure_;
  return writeFragment();
}

Status Mp4Output::finish() {
  if (closed_) return Status::success();
  Status status;
  if (writeFailure_) status = *writeFailure_;
  if (status.ok() && holding_) {
    int64_t duration = endTicks_ ? *endTicks_ - held_.pts : lastDuration_;
    status = writeHeld(duration);
  } else if (status.ok() && endTicks_ && canExtendLast() && writtenEnd_ != *endTicks_) {
    // The last picture, on the disk in a fragment of its own, lasts until the end.
    status = resizeLast(*endTicks_);
  }
  closed_ = true;
  if (!status.ok()) return status;
  if (fragmented_) {
    // The last fragment and the index go out in one write.
    status = writeFragment(false);
    if (status.ok()) {
      appendFragmentIndex(pending_, randomAccess_);
      status = commit();
    }
    // The track lasts until its end, also where the last fragment ends a little before it.
    if (status.ok() && endTicks_) status = fillDurations(*endTicks_);
  } else {
    // The mdat's size, then the index after it.
    uint8_t size[8];
    putBigEndian64(size, static_cast<uint64_t>(mdatEnd_ - mdatStart_));
    status = file_->writeAt(size, sizeof size, mdatStart_ + 8);
    if (status.ok()) {
      std::vector<uint8_t> movie = plainMovieBox(track_, placed_);
      status = file_->writeAt(movie.data(), movie.size(), mdatEnd_);
    }
  }
  if (status.ok() && syncOnFinish_) {
    Status synced = file_->sync();
    if (!synced.ok()) status = synced;
  }
  if (status.ok()) status = file_->checkReachable();
  return status;
}

void Mp4Output::abandon() {
  if (closed_) return;
  closed_ = true;
  if (writeFailure_ || !fragmented_) return;
  // What was gathered goes to the disk; the packet held for its duration does not.
  (void)writeFragment();
}

}  // namespace norvane
