#include "platform/ffmpeg/mp4_output.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "platform/ffmpeg/ffmpeg_error.h"

namespace norvane {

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
  out->file_ = std::move(file);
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
  out->format_->pb = out->file_->io();
  // Our own descriptor stays ours; in a fragmented file every packet's bytes leave the muxer's
  // buffer at once.
  out->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (fragmented) out->format_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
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
  // every `fragmentDuration` of media.
  AVDictionary* options = nullptr;
  if (fragmented) {
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    av_dict_set_int(&options, "frag_duration", settings.fragmentDuration.count(), 0);
  }
  rc = avformat_write_header(out->format_, &options);
  av_dict_free(&options);
  if (rc < 0) return failed(ffmpegError(rc, "write the header of " + path));
  avio_flush(out->format_->pb);
  out->held_ = av_packet_alloc();
  if (!out->held_)
    return failed(ffmpegError(AVERROR(ENOMEM), "set up the MPEG-4 muxer for " + path));
  return out;
}

Mp4Output::~Mp4Output() {
  if (!closed_) abandon();
  av_packet_free(&held_);
  if (format_) avformat_free_context(format_);
}

Status Mp4Output::write(AVPacket* packet) {
  if (closed_ || packet->pts == AV_NOPTS_VALUE || packet->pts <= lastPts_ ||
      (endTicks_ && packet->pts >= *endTicks_)) {
    av_packet_unref(packet);
    return Status::success();
  }
  lastPts_ = packet->pts;
  Status status;
  if (holding_) status = writeHeld(packet->pts - held_->pts);
  av_packet_move_ref(held_, packet);
  holding_ = true;
  return status;
}

Status Mp4Output::writeHeld(int64_t durationTicks) {
  holding_ = false;
  held_->duration = durationTicks > 0 ? durationTicks : 1;
  // No frame reordering: decoding order is presentation order.
  held_->dts = held_->pts;
  held_->stream_index = 0;
  lastDuration_ = held_->duration;
  av_packet_rescale_ts(held_, timeBase_, stream_->time_base);
  int rc = av_write_frame(format_, held_);
  av_packet_unref(held_);
  if (rc < 0) return ffmpegError(rc, "write to " + path());
  ++packetsWritten_;
  return Status::success();
}

Status Mp4Output::flushFragment() {
  if (closed_) return Status::success();
  // A null packet makes the MPEG-4 muxer write out the fragment it has gathered.
  int rc = av_write_frame(format_, nullptr);
  if (rc < 0) return ffmpegError(rc, "write to " + path());
  avio_flush(format_->pb);
  if (format_->pb->error < 0) return ffmpegError(format_->pb->error, "write to " + path());
  return Status::success();
}

Status Mp4Output::finish() {
  if (closed_) return Status::success();
  Status status;
  if (holding_) {
    int64_t duration = endTicks_ ? *endTicks_ - held_->pts : lastDuration_;
    status = writeHeld(duration);
  }
  closed_ = true;
  int rc = av_write_trailer(format_);
  if (status.ok() && rc < 0) status = ffmpegError(rc, "complete " + path());
  avio_flush(format_->pb);
  if (status.ok() && format_->pb->error < 0) {
    status = ffmpegError(format_->pb->error, "write to " + path());
  }
  if (status.ok() && syncOnFinish_) {
    Status synced = file_->sync();
    if (!synced.ok()) status = synced;
  }
  return status;
}

void Mp4Output::abandon() {
  if (closed_) return;
  closed_ = true;
  av_write_frame(format_, nullptr);
  avio_flush(format_->pb);
}

}  // namespace norvane
