#include "segment/matte_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace kestrava {
namespace {

constexpr int64_t kBitRate = 6'000'000;
constexpr int kKeyFrameInterval = 15;
// The fastest x264 preset: a matte is mostly flat and the encoder shares the machine with decoding
// and segmentation.
constexpr const char* kPreset = "ultrafast";
constexpr int kIoBufferSize = 1 << 16;
constexpr int kAlignment = 64;
constexpr uint8_t kNeutralChroma = 128;
// Pictures waiting for the encoder: enough to ride out an encoder hiccup, few enough to keep memory
// flat.
constexpr size_t kQueueDepth = 4;

int align(int v) {
  return (v + kAlignment - 1) / kAlignment * kAlignment;
}

int writeToFile(void* opaque, uint8_t* data, int size) {
  const int fd = *static_cast<int*>(opaque);
  int done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    done += static_cast<int>(n);
  }
  return size;
}

int64_t seekInFile(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

}  // namespace

Result<std::unique_ptr<MatteWriter>> MatteWriter::create(const std::string& path,
                                                         const MatteWriterSettings& s) {
  std::unique_ptr<MatteWriter> w(new MatteWriter());
  w->path_ = path;
  w->settings_ = s;
  const std::string what = "Could not create the matte video " + path;

  const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
  if (!encoder) return ffmpegFailure(AVERROR_ENCODER_NOT_FOUND, what + " (no H.264 encoder)");
  int err = avformat_alloc_output_context2(&w->format_, nullptr, "mp4", nullptr);
  if (err < 0) return ffmpegFailure(err, what);

  w->codec_ = avcodec_alloc_context3(encoder);
  if (!w->codec_) return ffmpegFailure(AVERROR(ENOMEM), what);
  AVCodecContext* c = w->codec_;
  c->width = s.width;
  c->height = s.height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->time_base = AVRational{s.timeBaseNum, s.timeBaseDen};
  c->framerate = AVRational{s.frameRateNum, s.frameRateDen};
  c->bit_rate = kBitRate;
  c->gop_size = kKeyFrameInterval;
  c->max_b_frames = 0;
  c->thread_count = 2;
  if (w->format_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", kPreset, 0);
  err = avcodec_open2(c, encoder, &options);
  av_dict_free(&options);
  if (err < 0) return ffmpegFailure(err, what + " (the H.264 encoder did not open)");

  AVStream* st = avformat_new_stream(w->format_, nullptr);
  if (!st) return ffmpegFailure(AVERROR(ENOMEM), what);
  st->time_base = c->time_base;
  err = avcodec_parameters_from_context(st->codecpar, c);
  if (err < 0) return ffmpegFailure(err, what);

  // The file is created here and only if nothing is at the path yet: a user's file is never
  // truncated. FFmpeg then writes through our descriptor.
  w->fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (w->fd_ < 0) {
    if (errno == EEXIST) {
      return posixFailure(EEXIST,
                          what + ": a file already exists at that path and is left as it is");
    }
    return posixFailure(errno, what);
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (!buffer) return ffmpegFailure(AVERROR(ENOMEM), what);
  w->io_ = avio_alloc_context(buffer, kIoBufferSize, 1, &w->fd_, nullptr, writeToFile, seekInFile);
  if (!w->io_) {
    av_free(buffer);
    return ffmpegFailure(AVERROR(ENOMEM), what);
  }
  w->format_->pb = w->io_;
  w->format_->flags |= AVFMT_FLAG_CUSTOM_IO;

  w->lumaStride_ = align(s.width);
  w->chromaStride_ = align((s.width + 1) / 2);
  const size_t chromaRows = static_cast<size_t>((s.height + 1) / 2);
  w->bufferSize_ = static_cast<size_t>(w->lumaStride_) * static_cast<size_t>(s.height) +
                   2 * static_cast<size_t>(w->chromaStride_) * chromaRows + kAlignment;
  w->pool_ = av_buffer_pool_init(w->bufferSize_, nullptr);
  w->packet_ = av_packet_alloc();
  w->pending_ = av_packet_alloc();
  if (!w->pool_ || !w->packet_ || !w->pending_) return ffmpegFailure(AVERROR(ENOMEM), what);
  return w;
}

MatteWriter::~MatteWriter() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
      queue_.emplace_back();
    }
    changed_.notify_all();
    thread_.join();
  }
  av_packet_free(&packet_);
  av_packet_free(&pending_);
  avcodec_free_context(&codec_);
  avformat_free_context(format_);
  if (io_) {
    avio_flush(io_);
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  av_buffer_pool_uninit(&pool_);
  if (fd_ >= 0) ::close(fd_);
}

Status MatteWriter::start() {
  const int err = avformat_write_header(format_, nullptr);
  if (err < 0) return ffmpegFailure(err, "Could not start writing the matte video " + path_);
  thread_ = std::thread([this] { encodeLoop(); });
  return Status::success();
}

void MatteWriter::encodeLoop() {
  for (;;) {
    FramePtr picture;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !queue_.empty(); });
      picture = std::move(queue_.front());
      queue_.pop_front();
    }
    changed_.notify_all();
    if (!picture) return;
    if (Status e = encode(picture.get()); !e.ok()) {
      std::lock_guard lock(mutex_);
      failure_ = e.error();
      queue_.clear();
      changed_.notify_all();
      return;
    }
  }
}

Status MatteWriter::encode(AVFrame* picture) {
  const int err = avcodec_send_frame(codec_, picture);
  if (err < 0) return ffmpegFailure(err, "Could not encode the matte video " + path_);
  return drainPackets();
}

Result<FramePtr> MatteWriter::frameBuffer() {
  FramePtr frame(av_frame_alloc());
  if (!frame) return maskError(kMaskNoBuffer);
  frame->buf[0] = av_buffer_pool_get(pool_);
  if (!frame->buf[0]) return maskError(kMaskNoBuffer);
  uint8_t* base = frame->buf[0]->data;
  base += (kAlignment - reinterpret_cast<uintptr_t>(base) % kAlignment) % kAlignment;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = settings_.width;
  frame->height = settings_.height;
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->linesize[0] = lumaStride_;
  frame->linesize[1] = frame->linesize[2] = chromaStride_;
  const size_t chromaBytes =
      static_cast<size_t>(chromaStride_) * static_cast<size_t>((settings_.height + 1) / 2);
  frame->data[0] = base;
  frame->data[1] = base + static_cast<size_t>(lumaStride_) * static_cast<size_t>(settings_.height);
  frame->data[2] = frame->data[1] + chromaBytes;
  std::memset(frame->data[1], kNeutralChroma, 2 * chromaBytes);
  return frame;
}

Status MatteWriter::writePending(int64_t nextPts) {
  if (!hasPending_) return Status::success();
  if (nextPts > pending_->pts) pending_->duration = nextPts - pending_->pts;
  av_packet_rescale_ts(pending_, codec_->time_base, format_->streams[0]->time_base);
  pending_->stream_index = 0;
  const int err = av_write_frame(format_, pending_);
  av_packet_unref(pending_);
  hasPending_ = false;
  if (err < 0) return ffmpegFailure(err, "Could not write the matte video " + path_);
  return Status::success();
}

// Moves the encoder's finished packets to the file, each once the next one tells its duration.
Status MatteWriter::drainPackets() {
  for (;;) {
    const int err = avcodec_receive_packet(codec_, packet_);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return Status::success();
    if (err < 0) return ffmpegFailure(err, "Could not encode the matte video " + path_);
    if (Status e = writePending(packet_->pts); !e.ok()) {
      av_packet_unref(packet_);
      return e;
    }
    av_packet_move_ref(pending_, packet_);
    hasPending_ = true;
  }
}

Status MatteWriter::append(FramePtr picture, const MediaTime& time) {
  // Times arrive in the encoder's time base already.
  picture->pts = time.value;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return failure_ || queue_.size() < kQueueDepth; });
  if (failure_) return *failure_;
  queue_.push_back(std::move(picture));
  lock.unlock();
  changed_.notify_all();
  return Status::success();
}

Status MatteWriter::finish(const MediaTime& end) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back();
  }
  changed_.notify_all();
  thread_.join();
  if (failure_) return *failure_;
  if (Status e = encode(nullptr); !e.ok()) return e;
  const int64_t endPts =
      av_rescale_q_rnd(end.value, AVRational{static_cast<int>(end.num), static_cast<int>(end.den)},
                       codec_->time_base, AV_ROUND_UP);
  if (Status e = writePending(endPts); !e.ok()) return e;
  int err = av_write_trailer(format_);
  if (err < 0) return ffmpegFailure(err, "Could not finish the matte video " + path_);
  avio_flush(io_);
  if (io_->error < 0) return ffmpegFailure(io_->error, "Could not finish the matte video " + path_);
  const int closed = ::close(fd_);
  const int closeError = errno;
  fd_ = -1;
  if (closed != 0) return posixFailure(closeError, "Could not finish the matte video " + path_);
  return Status::success();
}

}  // namespace kestrava
