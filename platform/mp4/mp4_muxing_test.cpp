// The boxes the MPEG-4 output writes, read back by FFmpeg's demuxer and from their bytes:
// fragmented and plain files, pictures and sound, samples whose sizes, durations and sync flags
// vary, so that every layout of a fragment's run (defaults, first-sample flags, per-sample
// fields) is read as written.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/ffmpeg/video_encoder.h"
#include "platform/mp4/mp4_output.h"
#include "tests/support/media_probe.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

struct Sample {
  int64_t pts;
  bool key;
  size_t size;
};

// What the packets of `samples` become in a file, when the track ends at `end`.
struct Case {
  const char* name;
  bool video;
  bool fragmented;
  std::vector<Sample> samples;
  int64_t end;
};

Mp4TrackFormat videoFormat() {
  // Real parameter sets, so that a reader finds a proper H.264 track.
  VideoOutputSettings s;
  s.width = 64;
  s.height = 48;
  s.averageBitsPerSecond = 1'000'000;
  s.expectedSourceFrameRate = 30;
  s.allowFrameReordering = false;
  auto encoder = VideoEncoder::open(s, chooseX264(64, 48, 30), "/dev/null");
  EXPECT_TRUE(encoder.ok());
  return encoder.ok() ? (*encoder)->format() : Mp4TrackFormat{};
}

Mp4TrackFormat audioFormat() {
  Mp4TrackFormat f;
  f.codec = Mp4TrackFormat::Codec::kAAC;
  f.timescale = 48000;
  f.sampleRate = 48000;
  f.channels = 2;
  f.audioSpecificConfig = {0x11, 0x90};  // AAC LC, 48 kHz, stereo
  f.averageBitRate = 128000;
  return f;
}

// The samples as the file's own tables give them (stss, trun flags), not as a parser reads the
// payload: the demuxer's index after every packet was read.
struct IndexEntry {
  int64_t time;
  bool key;
  int size;
  bool operator==(const IndexEntry&) const = default;
};
std::vector<IndexEntry> containerIndex(const std::string& path) {
  std::vector<IndexEntry> entries;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return entries;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) av_packet_unref(packet);
  av_packet_free(&packet);
  AVStream* stream = format->streams[0];
  for (int i = 0; i < avformat_index_get_entries_count(stream); ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(stream, i);
    entries.push_back({e->timestamp, (e->flags & AVINDEX_KEYFRAME) != 0, e->size});
  }
  avformat_close_input(&format);
  return entries;
}

class Mp4MuxingTest : public testing::Test {
 protected:
  void SetUp() override {
    // The payloads are filler, which the readers' decoders complain of.
    av_log_set_level(AV_LOG_FATAL);
    dir_ = fs::temp_directory_path() / ("norvane-mux-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(Mp4MuxingTest, WhatIsWrittenIsReadBackSampleForSample) {
  const Case cases[] = {
      // One key frame per second at 90 kHz, pictures of irregular times and sizes, a second key
      // frame that starts a fragment of its own.
      {"fragmented video",
       true,
       true,
       {{0, true, 900},
        {3000, false, 40},
        {6000, false, 40},
        {12000, false, 300},
        {90000, true, 800},
        {93000, false, 41},
        {99000, false, 41}},
       105000},
      // A lone key frame: its duration in the fragment's defaults.
      {"fragmented lone picture", true, true, {{0, true, 500}}, 270000},
      {"plain video",
       true,
       false,
       {{0, true, 900}, {3000, false, 40}, {9000, false, 50}, {12000, true, 700}},
       15000},
      // Sound: every frame a sync sample, equal durations (the defaults alone) and a short last.
      {"fragmented sound",
       false,
       true,
       {{0, true, 300}, {1024, true, 300}, {2048, true, 310}, {3072, true, 290}},
       3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / (std::string(c.name) + (c.video ? ".mp4" : ".m4a"));
    auto created = ExclusiveFile::create(file.string());
    ASSERT_TRUE(created.ok());
    Mp4OutputOptions options;
    options.fragmentDuration = std::chrono::microseconds(c.fragmented ? 1'000'000 : 0);
    options.syncOnFinish = false;
    auto out = Mp4Output::open(std::move(created.value()),
                               c.video ? FileType::kMPEG4 : FileType::kAppleM4A,
                               c.video ? videoFormat() : audioFormat(), options);
    ASSERT_TRUE(out.ok()) << out.error().fullDescription();
    uint8_t fill = 1;
    for (const Sample& s : c.samples) {
      Mp4Packet packet;
      packet.data.assign(s.size, fill++);
      packet.pts = s.pts;
      packet.keyframe = s.key;
      ASSERT_TRUE((*out)->write(packet).ok());
    }
    (*out)->setEnd(c.end);
    ASSERT_TRUE((*out)->finish().ok());

    // Each sample lasts until the next one, the last until the end.
    std::vector<IndexEntry> expected;
    for (const Sample& s : c.samples) expected.push_back({s.pts, s.key, static_cast<int>(s.size)});
    EXPECT_EQ(containerIndex(file.string()), expected);
    auto facts = test::probeMedia(file.string());
    ASSERT_TRUE(facts.ok()) << facts.error().fullDescription();
    EXPECT_EQ(facts->codec, c.video ? "h264" : "aac");
    EXPECT_EQ(facts->durationTicks, c.end);

    auto header = test::readMp4Header(file.string());
    ASSERT_TRUE(header.ok());
    EXPECT_TRUE(header->wholeBoxes);
    EXPECT_EQ(header->mdhdTicks, c.end);
    if (c.fragmented) {
      EXPECT_DOUBLE_EQ(header->fragmentsEnd, static_cast<double>(c.end) / header->mdhdTimescale);
      EXPECT_EQ(header->top.front(), "ftyp");
      EXPECT_EQ(header->top[1], "moov");
      EXPECT_EQ(header->top.back(), "mfra");
    } else {
      EXPECT_EQ(header->top, (std::vector<std::string>{"ftyp", "mdat", "moov"}));
    }
  }
}

}  // namespace
}  // namespace norvane
