#include "platform/ffmpeg/mp4_output.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include "platform/core/picture_placement.h"
#include "platform/ffmpeg/ffmpeg_error.h"

namespace norvane {
namespace {

// The muxer's buffer in front of memory: a moof with its size fields fits in it many times over.
constexpr int kMemoryBufferBytes = 1 << 16;

}  // namespace

Result<std::unique_ptr<Mp4Output>> Mp4Output::open(std::unique_ptr<ExclusiveFile> file,
                                                   FileType type, const AVCodecContext* encoder,
                                                   std::chrono::microseconds fragmentDuration) {
  Mp4OutputOptions options;
  options.fragmentDuration = fragmentDuration;
  return open(std::move(file), type, encoder, options);
}

Result<std::unique_ptr<Mp4Output>> Mp4Output::open(std::unique_ptr<ExclusiveFile> file,
                                                   FileType type, const AVCodecContext* encoder,
                                                   const Mp4OutputOptions& settings) {
  const bool fragmented = settings.fragmentDuration.count() > 0;
  std::unique_ptr<Mp4Output> out(new Mp4Output());
  out->syncOnFinish_ = settings.syncOnFinish;
  out->fragmented_ = fragmented;
  out->file_ = std::move(file);
  out->lastWrite_ = Clock::now();
  const std::string& path = out->file_->path();
  // A file that got no header holds nothing of use; it was ours, so it goes.
  auto failed = [&](Error error) -> Result<std::unique_ptr<Mp4Output>> {
    out->closed_ = true;
    out->file_->removeIfStillOurs();
    return error;
  };
  // "ipod" is FFmpeg's M4A flavour of the MPEG-4 muxer (brand M4A).
  const AVOutputFormat* format =
      av_guess_format(type == FileType::kMPEG4 ? "mp4" : "ipod", nullptr, nullptr);
  int rc = avformat_alloc_output_context2(&out->format_, format, nullptr, nullptr);
  if (rc < 0 || !out->format_) {
    return failed(
        ffmpegError(rc < 0 ? rc : AVERROR(ENOMEM), "set up the MPEG-4 muxer for " + path));
  }
  if (fragmented) {
    // The muxer writes into memory; commit() moves whole boxes from there to the file.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kMemoryBufferBytes));
    if (buffer) {
      out->memory_ = avio_alloc_context(buffer, kMemoryBufferBytes, 1, out.get(), nullptr,
                                        &Mp4Output::writeToMemory, &Mp4Output::seekInMemory);
    }
    if (!out->memory_) {
      av_free(buffer);
      return failed(ffmpegError(AVERROR(ENOMEM), "set up the MPEG-4 muxer for " + path));
    }
    out->format_->pb = out->memory_;
  } else {
    out->format_->pb = out->file_->io();
  }
  // Our own descriptor stays ours.
  out->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  out->format_->url = av_strdup(path.c_str());

  out->stream_ = avformat_new_stream(out->format_, nullptr);
  if (!out->stream_) return failed(ffmpegError(AVERROR(ENOMEM), "add a track to " + path));
  rc = avcodec_parameters_from_context(out->stream_->codecpar, encoder);
  if (rc < 0) return failed(ffmpegError(rc, "describe the track of " + path));
  out->stream_->time_base = encoder->time_base;
  out->timeBase_ = encoder->time_base;
  // The encoder's rate-control figures (average bit rate, buffer size) go into the file's
  // bit-rate box, where players and probes read the bit rate setting.
  for (int i = 0; i < encoder->nb_coded_side_data; ++i) {
    const AVPacketSideData& side = encoder->coded_side_data[i];
    if (side.type != AV_PKT_DATA_CPB_PROPERTIES) continue;
    uint8_t* copy = av_stream_new_side_data(out->stream_, side.type, side.size);
    if (copy) memcpy(copy, side.data, side.size);
  }

  // Fragmented MP4: an empty header first, then self-contained fragments, so whatever reached the
  // disk stays playable if the process dies. A fragment starts at every key frame and at least
  // every `fragmentDuration` of media. The movie's timescale is the track's, so that the header's
  // durations are the track's length exactly.
  AVDictionary* options = nullptr;
  if (fragmented) {
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    av_dict_set_int(&options, "frag_duration", settings.fragmentDuration.count(), 0);
    av_dict_set_int(&options, "movie_timescale", encoder->time_base.den, 0);
  }
  rc = avformat_write_header(out->format_, &options);
  av_dict_free(&options);
  if (rc < 0) return failed(ffmpegError(rc, "write the header of " + path));
  if (fragmented) {
    // The header gets room for its durations before it goes to the file; the muxer then goes on
    // from the file's end.
    avio_flush(out->memory_);
    if (out->memory_->error < 0) {
      return failed(ffmpegError(out->memory_->error, "write the header of " + path));
    }
    auto prepared = prepareFragmentedHeader(out->pending_);
    if (!prepared.ok()) return failed(prepared.error());
    out->header_ = std::move(prepared.value());
    Status written = out->file_->writeAt(out->pending_.data(), out->pending_.size(), 0);
    if (!written.ok()) return failed(written.error());
    out->committed_ = static_cast<int64_t>(out->pending_.size());
    out->pending_.clear();
    out->cursor_ = out->committed_;
    out->headerWritten_ = true;
    if (avio_seek(out->memory_, out->committed_, SEEK_SET) != out->committed_) {
      return failed(ffmpegError(AVERROR(EIO), "write the header of " + path));
    }
  } else {
    avio_flush(out->format_->pb);
  }
  out->held_ = av_packet_alloc();
  if (!out->held_)
    return failed(ffmpegError(AVERROR(ENOMEM), "set up the MPEG-4 muxer for " + path));
  return out;
}

Mp4Output::~Mp4Output() {
  if (!closed_) abandon();
  av_packet_free(&held_);
  if (format_) avformat_free_context(format_);
  if (memory_) {
    av_freep(&memory_->buffer);
    avio_context_free(&memory_);
  }
}

int Mp4Output::writeToMemory(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<Mp4Output*>(opaque);
  const auto at = static_cast<size_t>(self->cursor_ - self->committed_);
  if (self->cursor_ < self->committed_ || at > self->pending_.size()) return AVERROR(EIO);
  const size_t end = at + static_cast<size_t>(size);
  if (end > self->pending_.size()) self->pending_.resize(end);
  std::memcpy(self->pending_.data() + at, data, static_cast<size_t>(size));
  self->cursor_ += size;
  return size;
}

// The muxer goes back only to fill in the size of a box it is still writing, which is in
// memory; the file itself is never gone back into.
int64_t Mp4Output::seekInMemory(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<Mp4Output*>(opaque);
  const int64_t end = self->committed_ + static_cast<int64_t>(self->pending_.size());
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return end;
  int64_t target = offset;
  if (whence == SEEK_CUR) target = self->cursor_ + offset;
  if (whence == SEEK_END) target = end + offset;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
  if (target < self->committed_ || target > end) return AVERROR(ESPIPE);
  self->cursor_ = target;
  return target;
}

Status Mp4Output::failWrite(Status status) {
  if (!writeFailure_) writeFailure_ = status.error();
  return status;
}

Status Mp4Output::commit() {
  if (!fragmented_) return Status::success();
  if (writeFailure_) return *writeFailure_;
  avio_flush(memory_);
  if (memory_->error < 0) {
    return failWrite(ffmpegError(memory_->error, "write to " + path()));
  }
  const size_t whole = wholeBoxesPrefix(pending_.data(), pending_.size());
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
  std::optional<int64_t> end = fragmentsEnd(pending_.data(), whole, header_);
  if (end) {
    lastLone_ = lastLoneSample(pending_.data(), whole, header_);
    if (lastLone_) lastLone_->durationField += static_cast<size_t>(committed_);
  }
  committed_ += static_cast<int64_t>(whole);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(whole));
  lastWrite_ = Clock::now();
  gathered_ = false;
  if (end) {
    wroteMedia_ = true;
    writtenEnd_ =
        av_rescale_q(*end, AVRational{1, static_cast<int>(header_.trackTimescale)}, timeBase_);
    // The header only ever says as much as is on the disk: it is filled in after the media.
    return fillDurations(*end);
  }
  return Status::success();
}

Status Mp4Output::fillDurations(int64_t trackTicks) {
  if (!headerWritten_) return Status::success();
  const int64_t movieTicks =
      av_rescale_q(trackTicks, AVRational{1, static_cast<int>(header_.trackTimescale)},
                   AVRational{1, static_cast<int>(header_.movieTimescale)});
  uint8_t bytes[8];
  auto put = [&](size_t offset, int64_t value) -> Status {
    putBigEndian64(bytes, static_cast<uint64_t>(value));
    return file_->writeAt(bytes, sizeof bytes, static_cast<int64_t>(offset));
  };
  for (size_t offset : header_.movieFields) {
    if (Status s = put(offset, movieTicks); !s.ok()) return failWrite(s);
  }
  for (size_t offset : header_.trackFields) {
    if (Status s = put(offset, trackTicks); !s.ok()) return failWrite(s);
  }
  return Status::success();
}

Status Mp4Output::resizeLast(int64_t untilTicks) {
  if (!lastLone_) return Status::success();
  const int64_t trackUntil =
      av_rescale_q(untilTicks, timeBase_, AVRational{1, static_cast<int>(header_.trackTimescale)});
  const int64_t duration = trackUntil - lastLone_->start;
  if (duration <= 0 || duration > UINT32_MAX) return Status::success();
  uint8_t bytes[4];
  putBigEndian32(bytes, static_cast<uint32_t>(duration));
  // The sample first, then the header: the header never says more than the fragments do.
  Status written =
      file_->writeAt(bytes, sizeof bytes, static_cast<int64_t>(lastLone_->durationField));
  if (!written.ok()) return failWrite(written);
  lastLone_->duration = static_cast<uint32_t>(duration);
  writtenEnd_ = untilTicks;
  lastWrite_ = Clock::now();
  return fillDurations(trackUntil);
}

bool Mp4Output::canExtendLast() const {
  return fragmented_ && !closed_ && !writeFailure_ && lastLone_ && !holding_ && !gathered_;
}

bool Mp4Output::canExtendLastUntil(int64_t untilTicks, std::optional<int64_t> longestTicks) const {
  if (!canExtendLast() || untilTicks <= writtenEnd_ || (endTicks_ && untilTicks > *endTicks_)) {
    return false;
  }
  const AVRational track{1, static_cast<int>(header_.trackTimescale)};
  const int64_t duration = av_rescale_q(untilTicks, timeBase_, track) - lastLone_->start;
  if (longestTicks && duration > av_rescale_q(*longestTicks, timeBase_, track)) return false;
  return duration > 0 && duration <= UINT32_MAX;
}

Status Mp4Output::extendLast(int64_t untilTicks) {
  if (writeFailure_) return *writeFailure_;
  if (!canExtendLastUntil(untilTicks)) {
    return Error(kFFmpegErrorDomain, AVERROR(EINVAL),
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
  if (holding_ && cutByEnd(held_->pts, endTicks)) {
    av_packet_unref(held_);
    holding_ = false;
    --packetsAccepted_;
  }
  // A last picture made to last past the end is cut back to it.
  if (canExtendLast() && writtenEnd_ > endTicks) (void)resizeLast(endTicks);
}

Status Mp4Output::write(AVPacket* packet) {
  // A packet held back in the encoder while the sample before it was made to last longer starts
  // where that sample now ends.
  const bool moved = floor_ && packet->pts != AV_NOPTS_VALUE && packet->pts < *floor_;
  if (moved) {
    packet->pts = std::max(*floor_, lastPts_ + 1);
    packet->dts = packet->pts;
  }
  if (closed_ || packet->pts == AV_NOPTS_VALUE || packet->pts <= lastPts_ ||
      (endTicks_ && cutByEnd(packet->pts, *endTicks_))) {
    if (moved && endTicks_ && cutByEnd(packet->pts, *endTicks_)) ++movedPacketsCut_;
    av_packet_unref(packet);
    return Status::success();
  }
  if (writeFailure_) {
    av_packet_unref(packet);
    return *writeFailure_;
  }
  // The first packet after an extension starts where the extended sample ends: one that comes
  // later (an encoder that holds nothing back) has that sample last until it, or, where it
  // cannot last so long, is moved to its end.
  const bool first = extended_;
  extended_ = false;
  if (first && !moved && packet->pts > writtenEnd_) {
    if (canExtendLastUntil(packet->pts)) {
      Status status = resizeLast(packet->pts);
      if (!status.ok()) {
        av_packet_unref(packet);
        return status;
      }
    } else {
      packet->pts = packet->dts = writtenEnd_;
    }
  }
  if (!moved) floor_.reset();
  lastPts_ = packet->pts;
  ++packetsAccepted_;
  Status status;
  if (holding_) status = writeHeld(packet->pts - held_->pts);
  av_packet_move_ref(held_, packet);
  holding_ = true;
  heldMoved_ = first || moved;
  return status;
}

Status Mp4Output::writeHeldUntil(int64_t nextTicks) {
  if (closed_ || !holding_ || nextTicks <= held_->pts) return Status::success();
  if (writeFailure_) return *writeFailure_;
  const int64_t until = endTicks_ ? std::min(nextTicks, *endTicks_) : nextTicks;
  // What comes before `nextTicks` would overlap the time now given to the held packet.
  lastPts_ = nextTicks - 1;
  return writeHeld(until - held_->pts);
}

Status Mp4Output::writeHeldAlone(int64_t untilTicks) {
  if (closed_ || !holding_) return Status::success();
  if (writeFailure_) return *writeFailure_;
  if (gathered_) {
    Status status = flushFragment();
    if (!status.ok()) return status;
  }
  if (untilTicks > held_->pts) {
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
  held_->duration = durationTicks > 0 ? durationTicks : 1;
  // No frame reordering: decoding order is presentation order.
  held_->dts = held_->pts;
  held_->stream_index = 0;
  lastDuration_ = held_->duration;
  if (heldMoved_ && !gathered_) {
    // The muxer would start this fragment where its own count of the durations before ends,
    // which does not know that the sample before was made to last longer on the disk: the
    // fragment starts at the packet's time instead.
    av_opt_set(format_->priv_data, "movflags", "+frag_discont", 0);
  }
  heldMoved_ = false;
  av_packet_rescale_ts(held_, timeBase_, stream_->time_base);
  int rc = av_write_frame(format_, held_);
  av_packet_unref(held_);
  if (rc < 0) return failWrite(ffmpegError(rc, "write to " + path()));
  ++packetsWritten_;
  // The muxer may have finished a fragment before this packet.
  Status status = commit();
  gathered_ = true;
  return status;
}

Status Mp4Output::flushFragment() {
  if (closed_) return Status::success();
  if (writeFailure_) return *writeFailure_;
  // A null packet makes the MPEG-4 muxer write out the fragment it has gathered.
  int rc = av_write_frame(format_, nullptr);
  if (rc < 0) return failWrite(ffmpegError(rc, "write to " + path()));
  if (!fragmented_) {
    avio_flush(format_->pb);
    if (format_->pb->error < 0) return ffmpegError(format_->pb->error, "write to " + path());
    return Status::success();
  }
  return commit();
}

Status Mp4Output::finish() {
  if (closed_) return Status::success();
  Status status;
  if (writeFailure_) status = *writeFailure_;
  if (status.ok() && holding_) {
    int64_t duration = endTicks_ ? *endTicks_ - held_->pts : lastDuration_;
    status = writeHeld(duration);
  } else if (status.ok() && endTicks_ && canExtendLast() && writtenEnd_ != *endTicks_) {
    // The last picture, on the disk in a fragment of its own, lasts until the end.
    status = resizeLast(*endTicks_);
  }
  closed_ = true;
  if (!status.ok()) return status;
  int rc = av_write_trailer(format_);
  if (rc < 0) status = ffmpegError(rc, "complete " + path());
  if (fragmented_) {
    if (status.ok()) status = commit();
    // The track lasts until its end, also where the last fragment ends a little before it.
    if (status.ok() && endTicks_) {
      status = fillDurations(av_rescale_q(*endTicks_, timeBase_,
                                          AVRational{1, static_cast<int>(header_.trackTimescale)}));
    }
  } else {
    avio_flush(format_->pb);
    if (status.ok() && format_->pb->error < 0) {
      status = ffmpegError(format_->pb->error, "write to " + path());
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
  if (writeFailure_) return;
  av_write_frame(format_, nullptr);
  if (fragmented_) {
    (void)commit();
  } else {
    avio_flush(format_->pb);
  }
}

}  // namespace norvane
