/*
 * Reads back recorded media files so that tests can compare what FFmpeg reports with what the
 * bytes declare. One path goes through the FFmpeg libraries: a file is opened, its packets are
 * listed or decoded, and only stream 0 is looked at. A second path parses MP4 boxes by hand, to
 * get at header durations and fragment times separately. A third runs the ffprobe and ffmpeg
 * programs and reads their output. Failures come back as error values, and the opened input closes
 * itself on every return.
 */
#include "tests/support/media_probe.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace norvane::test {
namespace {

Error avError(int rc, const std::string& what) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return Error("FFmpeg", rc, what + ": " + text);
}

// Owns the demuxer context. Closing a null context does nothing, so an input that failed to open
// can be destroyed as well.
struct Input {
  AVFormatContext* format = nullptr;
  ~Input() { avformat_close_input(&format); }
};

uint32_t be32(const uint8_t* p) {
  // The casts come before the shifts because a byte is promoted to a signed int, and a shift by 24
  // could reach its sign bit.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Reads the length of an MPEG-4 descriptor (1 to 4 bytes, 7 bits each).
size_t descriptorLength(const std::string& b, size_t& at) {
  size_t len = 0;
  for (int i = 0; i < 4 && at < b.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(b[at++]);
    // The bytes 0x81 0x10 give 1 * 128 + 16 = 144; a set top bit means that another byte follows.
    len = (len << 7) | (c & 0x7f);
    if (!(c & 0x80)) break;
  }
  return len;
}

// The average bit rate of the first sample description: 'btrt' (video) or the decoder
// configuration in 'esds' (AAC). Both sit in the header at the start of a fragmented file.
int64_t declaredBitRate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Only the first MiB is searched; a shorter file is trimmed to what was read.
  std::string head(1 << 20, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  size_t at = head.find("btrt");
  // `at` is at the type, so the average rate lies after 4 bytes each of type, buffer size and
  // maximum rate.
  if (at != std::string::npos && at + 16 <= head.size()) {
    return be32(reinterpret_cast<const uint8_t*>(head.data() + at + 12));
  }
  at = head.find("esds");
  if (at == std::string::npos) return 0;
  at += 4 + 4;  // type, version and flags
  // Tag 3 opens the elementary stream descriptor, which must come first.
  if (at >= head.size() || head[at] != 3) return 0;
  ++at;
  // The length itself is not needed; the call moves `at` past it.
  descriptorLength(head, at);
  if (at + 3 > head.size()) return 0;
  uint8_t flags = static_cast<uint8_t>(head[at + 2]);
  at += 3;
  // The flags announce optional fields that must be stepped over: a 2-byte stream dependency, a
  // URL with a length byte, and a 2-byte clock reference.
  if (flags & 0x80) at += 2;
  if (flags & 0x40 && at < head.size()) at += 1 + static_cast<uint8_t>(head[at]);
  if (flags & 0x20) at += 2;
  // Tag 4 is the decoder configuration, which holds the rates.
  if (at >= head.size() || head[at] != 4) return 0;
  ++at;
  descriptorLength(head, at);
  at += 1 + 1 + 3 + 4;  // object type, stream type, buffer size, maximum bit rate
  if (at + 4 > head.size()) return 0;
  return be32(reinterpret_cast<const uint8_t*>(head.data() + at));
}

Result<std::unique_ptr<Input>> openInput(const std::string& path) {
  auto input = std::make_unique<Input>();
  // On failure this call frees the context and sets the pointer to null, so the destructor has
  // nothing left to close.
  int rc = avformat_open_input(&input->format, path.c_str(), nullptr, nullptr);
  if (rc < 0) return avError(rc, "open " + path);
  rc = avformat_find_stream_info(input->format, nullptr);
  if (rc < 0) return avError(rc, "read " + path);
  if (input->format->nb_streams < 1) return Error("FFmpeg", -1, path + " has no stream");
  return input;
}

}  // namespace

int64_t x264Setting(const std::string& settings, const std::string& key) {
  // The leading space keeps "ref" from matching inside "mixed_ref=1".
  size_t at = settings.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  // The 2 covers the space and the equals sign. Parsing stops at the first character that is no
  // digit, so "crf=23.0" gives 23.
  return std::atoll(settings.c_str() + at + key.size() + 2);
}

Result<MediaFacts> probeMedia(const std::string& path) {
  auto opened = openInput(path);
  if (!opened.ok()) return opened.error();
  // `opened` owns the context, so `fmt` and `st` are valid only until this function returns.
  AVFormatContext* fmt = opened.value()->format;
  AVStream* st = fmt->streams[0];
  const AVCodecParameters* par = st->codecpar;
  MediaFacts facts;
  facts.codec = avcodec_get_name(par->codec_id);
  const char* profile = avcodec_profile_name(par->codec_id, par->profile);
  facts.profile = profile ? profile : "";
  facts.width = par->width;
  facts.height = par->height;
  facts.sampleRate = par->sample_rate;
  facts.channels = par->ch_layout.nb_channels;
  char layout[64] = {};
  if (par->ch_layout.nb_channels > 0)
    av_channel_layout_describe(&par->ch_layout, layout, sizeof layout);
  facts.channelLayout = layout;
  facts.hasBFrames = par->video_delay > 0;
  facts.measuredBitRate = par->bit_rate;
  facts.declaredBitRate = declaredBitRate(path);
  facts.timeBaseNum = st->time_base.num;
  facts.timeBaseDen = st->time_base.den;
  // An unknown start or duration is reported as 0 and cannot be told from a real 0.
  facts.startTicks = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
  facts.durationTicks = st->duration == AV_NOPTS_VALUE ? 0 : st->duration;
  facts.streamDurationSeconds = static_cast<double>(facts.durationTicks) * av_q2d(st->time_base);
  facts.formatDurationSeconds =
      fmt->duration == AV_NOPTS_VALUE ? 0 : static_cast<double>(fmt->duration) / AV_TIME_BASE;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == 0) {
      // `pts` is empty only at the first packet of stream 0, which is where x264 puts its settings
      // as text ended by a zero byte.
      if (facts.pts.empty() && par->codec_id == AV_CODEC_ID_H264) {
        std::string bytes(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
        size_t at = bytes.find("x264 - core");
        if (at != std::string::npos)
          facts.x264Settings = bytes.substr(at, bytes.find('\0', at) - at);
      }
      // The three lists grow together, so one index names the same packet in each.
      facts.pts.push_back(pkt->pts);
      facts.durations.push_back(pkt->duration);
      facts.keyFrames.push_back(pkt->flags & AV_PKT_FLAG_KEY);
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return facts;
}

namespace {

// Decodes stream 0 and hands each frame to `onFrame`. The frame is reused afterwards, so the
// callback must copy what it wants to keep.
template <class OnFrame>
Status decodeAll(const std::string& path, OnFrame onFrame) {
  auto opened = openInput(path);
  if (!opened.ok()) return opened.error();
  AVFormatContext* fmt = opened.value()->format;
  AVStream* st = fmt->streams[0];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return Error("FFmpeg", -1, "no decoder for " + path);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, st->codecpar);
  // Tells the decoder in which unit the packets' times are given.
  dec->pkt_timebase = st->time_base;
  int rc = avcodec_open2(dec, codec, nullptr);
  if (rc < 0) {
    avcodec_free_context(&dec);
    return avError(rc, "open the decoder for " + path);
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    // One packet may yield no frame or several, so frames are taken until the decoder wants more
    // input or is finished.
    while (avcodec_receive_frame(dec, frame) >= 0) {
      onFrame(frame, st);
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == 0 && avcodec_send_packet(dec, pkt) >= 0) drain();
    av_packet_unref(pkt);
  }
  // A null packet tells the decoder that the input has ended; without it the frames it still holds
  // back would be missing.
  avcodec_send_packet(dec, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  return Status::success();
}

}  // namespace

Result<std::vector<std::vector<float>>> decodeAudio(const std::string& path) {
  std::vector<std::vector<float>> channels;
  Status status = decodeAll(path, [&](AVFrame* frame, AVStream*) {
    int n = frame->ch_layout.nb_channels;
    // The first frame fixes the number of channels; more channels in a later frame are ignored.
    if (channels.empty()) channels.resize(static_cast<size_t>(n));
    // Only planar float samples are collected. Other formats leave the channels present but empty.
    if (frame->format != AV_SAMPLE_FMT_FLTP) return;
    for (int c = 0; c < n && c < static_cast<int>(channels.size()); ++c) {
      const float* p = reinterpret_cast<const float*>(frame->extended_data[c]);
      channels[static_cast<size_t>(c)].insert(channels[static_cast<size_t>(c)].end(), p,
                                              p + frame->nb_samples);
    }
  });
  if (!status.ok()) return status.error();
  return channels;
}

Result<std::vector<double>> decodeVideo(const std::string& path) {
  std::vector<double> times;
  Status status = decodeAll(path, [&](AVFrame* frame, AVStream* st) {
    int64_t t = frame->best_effort_timestamp;
    // -1 marks a frame without a time, so the list still has one entry per frame.
    times.push_back(t == AV_NOPTS_VALUE ? -1.0 : static_cast<double>(t) * av_q2d(st->time_base));
  });
  if (!status.ok()) return status.error();
  return times;
}

Result<std::vector<DecodedPicture>> decodePictures(const std::string& path) {
  std::vector<DecodedPicture> pictures;
  Status status = decodeAll(path, [&](AVFrame* frame, AVStream* st) {
    int64_t t = frame->best_effort_timestamp;
    // FNV-1a over the luma rows: repeats of one picture give one digest.
    uint64_t digest = 1469598103934665603ull;
    for (int y = 0; y < frame->height; ++y) {
      // Rows can be padded beyond the width, so each starts at its own line offset and the padding
      // stays out of the digest.
      const uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
      for (int x = 0; x < frame->width; ++x) digest = (digest ^ row[x]) * 1099511628211ull;
    }
    pictures.push_back(
        {t == AV_NOPTS_VALUE ? -1.0 : static_cast<double>(t) * av_q2d(st->time_base), digest});
  });
  if (!status.ok()) return status.error();
  return pictures;
}

Result<std::pair<std::string, std::string>> ffprobeDurations(const std::string& path) {
  // Error messages are merged into the output, so a failed run returns them as the error's text.
  std::string command =
      "ffprobe -v error -show_entries format=duration:stream=duration "
      "-of default=noprint_wrappers=1 '" +
      path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return Error("NSPOSIXErrorDomain", errno, "cannot run ffprobe");
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, pipe)) out += buf;
  if (pclose(pipe) != 0) return Error("ffprobe", 1, out);
  // Stream entries come first, then the format's.
  std::string stream, format;
  size_t first = out.find("duration=");
  // If the first search found nothing, the addition wraps to 0 and this search fails as well.
  size_t second = out.find("duration=", first + 1);
  if (first == std::string::npos || second == std::string::npos) return Error("ffprobe", 2, out);
  // 9 is the length of "duration=". For "duration=2.5\n" at 0 the line feed is at 12, which leaves
  // 3 characters.
  stream = out.substr(first + 9, out.find('\n', first) - first - 9);
  format = out.substr(second + 9, out.find('\n', second) - second - 9);
  // The pair has the format's duration first, the reverse of the printed order.
  return std::make_pair(format, stream);
}

namespace {

// Both offsets count from the start of the file, so a box's children can be parsed from the same
// string; `end` is one past its last byte.
struct RawBox {
  size_t payload = 0;
  size_t end = 0;
  std::string type;
};

// Lists the boxes directly inside a range, without descending. Callers go down a level by passing
// a box's payload and end.
std::vector<RawBox> rawBoxes(const std::string& b, size_t begin, size_t end) {
  std::vector<RawBox> out;
  size_t at = begin;
  while (end - at >= 8) {
    uint64_t size = be32(reinterpret_cast<const uint8_t*>(b.data() + at));
    size_t header = 8;
    // A size of 1 means that the real one follows the type as 64 bits, which makes the header 16
    // bytes long.
    if (size == 1) {
      if (end - at < 16) break;
      size = (uint64_t(be32(reinterpret_cast<const uint8_t*>(b.data() + at + 8))) << 32) |
             be32(reinterpret_cast<const uint8_t*>(b.data() + at + 12));
      header = 16;
    }
    // Stops at the first box that does not fit, so each listed box lies inside the range and `end
    // - at` cannot wrap below zero.
    if (size < header || size > end - at) break;
    out.push_back({at + header, at + size, b.substr(at + 4, 4)});
    at += size;
  }
  return out;
}

// Gives the first box of the type, as a pointer into the caller's list, which must outlive it.
const RawBox* findBox(const std::vector<RawBox>& boxes, const char* type) {
  for (const RawBox& box : boxes) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

uint64_t readUint(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise fill the upper
  // bits with ones.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Timescale and duration of an mvhd or mdhd box (versions 0 and 1).
std::pair<uint64_t, uint64_t> scaleAndDuration(const std::string& b, const RawBox& box) {
  const bool v1 = b[box.payload] == 1;
  // Version and flags take 4 bytes, then come two times of 4 bytes each in version 0 (12) or 8
  // bytes each in version 1 (20).
  const size_t at = box.payload + (v1 ? 20 : 12);
  return {readUint(b, at, 4), readUint(b, at + 4, v1 ? 8 : 4)};
}

}  // namespace

Result<Mp4Header> readMp4Header(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("NSPOSIXErrorDomain", ENOENT, "cannot read " + path);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Mp4Header h;
  h.fileBytes = static_cast<int64_t>(b.size());
  auto top = rawBoxes(b, 0, b.size());
  for (const RawBox& box : top) h.top.push_back(box.type);
  h.wholeBoxes = !top.empty() && top.back().end == b.size();
  // Leftover bytes that rawBoxes did not accept still count as whole if they begin like a "free"
  // box.
  if (!top.empty() && !h.wholeBoxes && b.size() - top.back().end >= 8) {
    h.wholeBoxes = b.compare(top.back().end + 4, 4, "free") == 0;
  }
  const RawBox* moov = findBox(top, "moov");
  if (!moov) return h;
  auto moovBoxes = rawBoxes(b, moov->payload, moov->end);
  uint64_t movieScale = 0;
  if (const RawBox* mvhd = findBox(moovBoxes, "mvhd")) {
    auto [scale, duration] = scaleAndDuration(b, *mvhd);
    // Kept because the track header and mehd give their durations in the movie's timescale, not
    // the track's.
    movieScale = scale;
    if (scale) h.mvhd = double(duration) / double(scale);
  }
  if (const RawBox* trak = findBox(moovBoxes, "trak")) {
    auto trakBoxes = rawBoxes(b, trak->payload, trak->end);
    if (const RawBox* tkhd = findBox(trakBoxes, "tkhd"); tkhd && movieScale) {
      const bool v1 = b[tkhd->payload] == 1;
      // The duration follows two times, the track number and a reserved field: 4 + 4 + 4 + 4 + 4 =
      // 20 bytes in version 0, 4 + 8 + 8 + 4 + 4 = 28 in version 1.
      h.tkhd = double(readUint(b, tkhd->payload + (v1 ? 28 : 20), v1 ? 8 : 4)) / double(movieScale);
    }
    if (const RawBox* mdia = findBox(trakBoxes, "mdia")) {
      auto mdiaBoxes = rawBoxes(b, mdia->payload, mdia->end);
      if (const RawBox* mdhd = findBox(mdiaBoxes, "mdhd")) {
        auto [scale, duration] = scaleAndDuration(b, *mdhd);
        h.mdhdTimescale = static_cast<int64_t>(scale);
        h.mdhdTicks = static_cast<int64_t>(duration);
        if (scale) h.mdhd = double(duration) / double(scale);
      }
    }
  }
  uint64_t trexDuration = 0;
  if (const RawBox* mvex = findBox(moovBoxes, "mvex")) {
    auto mvexBoxes = rawBoxes(b, mvex->payload, mvex->end);
    if (const RawBox* mehd = findBox(mvexBoxes, "mehd"); mehd && movieScale) {
      const bool v1 = b[mehd->payload] == 1;
      h.mehd = double(readUint(b, mehd->payload + 4, v1 ? 8 : 4)) / double(movieScale);
    }
    if (const RawBox* trex = findBox(mvexBoxes, "trex")) {
      // The default sample duration comes after flags, track number and description index; it
      // serves fragments that set none of their own.
      trexDuration = readUint(b, trex->payload + 12, 4);
    }
  }
  // One track: every traf is that track's.
  for (const RawBox& moof : top) {
    if (moof.type != "moof" || h.mdhdTimescale <= 0) continue;
    auto trafs = rawBoxes(b, moof.payload, moof.end);
    for (const RawBox& traf : trafs) {
      if (traf.type != "traf") continue;
      auto boxes = rawBoxes(b, traf.payload, traf.end);
      const RawBox* tfhd = findBox(boxes, "tfhd");
      const RawBox* tfdt = findBox(boxes, "tfdt");
      if (!tfhd || !tfdt) continue;
      const uint64_t hflags = readUint(b, tfhd->payload, 4) & 0xffffff;
      // The 8 bytes are flags and track number. An 8-byte data offset and a 4-byte description
      // index come before the default duration only if their flags are set.
      size_t at = tfhd->payload + 8 + ((hflags & 1) ? 8 : 0) + ((hflags & 2) ? 4 : 0);
      const uint64_t defaultDuration = (hflags & 8) ? readUint(b, at, 4) : trexDuration;
      const bool v1 = b[tfdt->payload] == 1;
      // Starts at the fragment's decode time; adding each sample's duration gives its end. At
      // timescale 90000, a start of 90000 and three samples of 3000 end at 99000, or 1.1 s.
      uint64_t end = readUint(b, tfdt->payload + 4, v1 ? 8 : 4);
      for (const RawBox& trun : boxes) {
        if (trun.type != "trun") continue;
        const uint64_t flags = readUint(b, trun.payload, 4) & 0xffffff;
        const uint64_t count = readUint(b, trun.payload + 4, 4);
        // Past flags and sample count there may be a data offset and the first sample's flags, 4
        // bytes each.
        size_t pos = trun.payload + 8 + ((flags & 1) ? 4 : 0) + ((flags & 4) ? 4 : 0);
        // Each of the four flags adds one 4-byte field to a sample's entry. The duration is the
        // first of them, so it is read at `pos`.
        const size_t step = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) +
                            ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
        // The bound stops a count that is larger than the box. With no fields per sample `step` is
        // 0, and the count alone ends the loop.
        for (uint64_t i = 0; i < count && pos + step <= trun.end; ++i, pos += step) {
          end += (flags & 0x100) ? readUint(b, pos, 4) : defaultDuration;
        }
      }
      // Overwritten by each fragment, so the last one in the file decides.
      h.fragmentsEnd = double(end) / double(h.mdhdTimescale);
    }
  }
  return h;
}

Status decodesWithoutError(const std::string& path) {
  // Pictures keep their own times (a picture may follow another by less than ffmpeg's guessed
  // frame period), so the null muxer checks only what the decoder gives.
  std::string command = "ffmpeg -nostdin -v error -err_detect explode -i '" + path +
                        "' -fps_mode passthrough -enc_time_base -1 -f null - 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return Error("NSPOSIXErrorDomain", errno, "cannot run ffmpeg");
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, pipe)) out += buf;
  const int status = pclose(pipe);
  // ffmpeg can report errors and still exit with 0, so any output at all counts as a failure.
  if (status != 0 || !out.empty()) {
    return Error("ffmpeg", status, "decoding " + path + " failed: " + out);
  }
  return Status::success();
}

}  // namespace norvane::test
