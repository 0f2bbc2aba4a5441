// The recording's files on the disk: whole fragments only, durations in the header, and a write
// that fails cut back to the last whole fragment. Read back as players read them.

#include "platform/mp4/mp4_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "platform/ffmpeg/ffmpeg_media_writer.h"
#include "platform/ffmpeg/video_encoder.h"
#include "platform/mp4/mp4_boxes.h"
#include "tests/support/media_probe.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

class Mp4OutputTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("norvane-mp4-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static void finish(MediaFileWriter& writer, MediaWriterInput& input, MediaTime end) {
    writer.endSession(end);
    input.markAsFinished();
    std::promise<void> done;
    writer.finishWriting([&] { done.set_value(); });
    done.get_future().wait();
  }

  fs::path dir_;
};

MediaTime at(double s) {
  return MediaTime::fromNanoseconds(7'000'000'000 + std::llround(s * 1e9));
}

// Noise, so that fragments are large (as screen content at the bit-rate floor makes them).
ImageRef noise(int width, int height, uint32_t seed) {
  ImageRef image = makeImage(width, height);
  std::minstd_rand random(seed);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image->row(y);
    for (int x = 0; x < 4 * width; ++x) row[x] = static_cast<uint8_t>(random());
  }
  return image;
}

VideoOutputSettings video(int width, int height) {
  VideoOutputSettings s;
  s.width = width;
  s.height = height;
  s.averageBitsPerSecond = 12'000'000;
  s.expectedSourceFrameRate = 30;
  s.maxKeyFrameInterval = 60;
  s.allowFrameReordering = false;
  return s;
}

SampleBuffer tone(int64_t index, int64_t frames) {
  auto data = std::make_shared<AudioData>();
  data->format = AudioFormat::float32Interleaved(48000, 2);
  data->frames = frames;
  data->planes.resize(1);
  data->planes[0].resize(static_cast<size_t>(frames) * 8);
  auto* out = reinterpret_cast<float*>(data->planes[0].data());
  for (int64_t j = 0; j < frames; ++j) {
    out[2 * j] = out[2 * j + 1] =
        0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * double(index * frames + j) / 48000));
  }
  SampleBuffer b;
  b.pts = at(static_cast<double>(index * frames) / 48000);
  b.audio = data;
  return b;
}

// What a player that reads from the start without seeking (a browser fed without range requests)
// takes as the length: ffprobe reading the file through a pipe.
std::string pipedDuration(const std::string& file) {
  std::string command =
      "cat '" + file + "' | ffprobe -v error -show_entries format=duration -of csv=p=0 -i pipe:0";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[128];
  while (pipe && fgets(buf, sizeof buf, pipe)) out += buf;
  if (pipe) pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(Mp4OutputTest, FinishedFilesCarryTheirExactLengthInTheHeader) {
  struct Case {
    const char* name;
    bool video;
    double end;  // seconds
    const char* piped;
  };
  FFmpegWriterOptions options;
  options.idleFlushAfter = std::chrono::milliseconds(0);
  options.videoQueueFrames = 1000;
  options.audioQueueBuffers = 100000;
  FFmpegMediaWriterFactory factory(options);
  for (Case c : {Case{"take.mp4", true, 149 / 30.0, "4.966667"},
                 Case{"take.mp4.system.m4a", false, 61 / 30.0, "2.033333"}}) {
    SCOPED_TRACE(c.name);
    std::string file = path(c.name);
    auto writer = factory.createWriter(file, c.video ? FileType::kMPEG4 : FileType::kAppleM4A);
    ASSERT_TRUE(writer.ok());
    MediaWriterInput* input = c.video ? (*writer)->addVideoInput(video(160, 120))
                                      : (*writer)->addAudioInput(
                                            [] {
                                              AudioOutputSettings s;
                                              s.sampleRate = 48000;
                                              s.channels = 2;
                                              s.channelLayoutTag = kChannelLayoutTagStereo;
                                              s.bitRate = 192000;
                                              return s;
                                            }(),
                                            AudioFormat::float32Interleaved(48000, 2));
    ASSERT_TRUE((*writer)->startWriting());
    (*writer)->startSession(at(0));
    if (c.video) {
      for (int i = 0; i < 148; ++i)
        ASSERT_TRUE(input->appendImage(noise(160, 120, i), at(i / 30.0)));
    } else {
      for (int k = 0; k < 100; ++k) ASSERT_TRUE(input->appendSampleBuffer(tone(k, 960)));
    }
    finish(**writer, *input, at(c.end));
    ASSERT_EQ((*writer)->status(), WriterStatus::kCompleted);

    auto header = test::readMp4Header(file);
    ASSERT_TRUE(header.ok());
    EXPECT_TRUE(header->wholeBoxes);
    ASSERT_GE(header->top.size(), 5u);
    EXPECT_EQ(header->top[0], "ftyp");
    EXPECT_EQ(header->top[1], "moov");
    EXPECT_EQ(header->top[2], "moof");
    EXPECT_EQ(header->top.back(), "mfra");  // the fragment index, for seeking
    // Every duration of the header is the track's length, exactly.
    EXPECT_EQ(header->mdhdTicks, std::llround(c.end * static_cast<double>(header->mdhdTimescale)));
    for (double d : {header->mvhd, header->tkhd, header->mdhd, header->mehd}) {
      EXPECT_NEAR(d, c.end, 1e-9);
    }
    EXPECT_EQ(pipedDuration(file), c.piped);
    Status clean = test::decodesWithoutError(file);
    EXPECT_TRUE(clean.ok()) << clean.error().fullDescription();
  }
}

TEST_F(Mp4OutputTest, AFragmentCutShortWhileBeingWrittenIsSkippedByReaders) {
  // What a kill in the middle of writing the last fragment leaves: the fragment's first part,
  // typed 'free' as the writer types a fragment until it is all in the file. A reader skips it;
  // the same part typed 'moof' (as it would be without) breaks decoding.
  FFmpegWriterOptions options;
  options.idleFlushAfter = std::chrono::milliseconds(0);
  options.videoQueueFrames = 1000;
  FFmpegMediaWriterFactory factory(options);
  std::string file = path("whole.mp4");
  auto writer = factory.createWriter(file, FileType::kMPEG4);
  ASSERT_TRUE(writer.ok());
  MediaWriterInput* input = (*writer)->addVideoInput(video(160, 120));
  ASSERT_TRUE((*writer)->startWriting());
  (*writer)->startSession(at(0));
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(input->appendImage(noise(160, 120, i), at(i / 30.0)));
  finish(**writer, *input, at(2.0));
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t lastMoof = bytes.rfind("moof") - 4;
  ASSERT_LT(lastMoof, bytes.size());
  const size_t cut = lastMoof + (bytes.size() - lastMoof) / 2;
  for (const char* type : {"free", "moof"}) {
    std::string torn = bytes.substr(0, cut);
    const auto size = static_cast<uint32_t>(bytes.size() - lastMoof);
    const char header[8] = {static_cast<char>(size >> 24),
                            static_cast<char>(size >> 16),
                            static_cast<char>(size >> 8),
                            static_cast<char>(size),
                            type[0],
                            type[1],
                            type[2],
                            type[3]};
    if (std::string(type) == "free") torn.replace(lastMoof, 8, header, 8);
    std::string tornPath = path(std::string("torn-") + type + ".mp4");
    std::ofstream(tornPath, std::ios::binary) << torn;
    Status clean = test::decodesWithoutError(tornPath);
    EXPECT_EQ(clean.ok(), std::string(type) == "free") << type;
  }
}

TEST_F(Mp4OutputTest, WhileRecordingTheFileEndsOnWholeFragmentsAndTheHeaderSaysNoMore) {
  // Large fragments, written while the file is watched: at every look the file ends on a whole
  // box, and the header's length is never more than the fragments on the disk hold.
  FFmpegWriterOptions options;
  options.fragmentDuration = std::chrono::milliseconds(300);
  options.idleFlushAfter = std::chrono::milliseconds(0);
  options.videoQueueFrames = 1000;
  FFmpegMediaWriterFactory factory(options);
  std::string file = path("growing.mp4");
  auto writer = factory.createWriter(file, FileType::kMPEG4);
  ASSERT_TRUE(writer.ok());
  MediaWriterInput* input = (*writer)->addVideoInput(video(640, 360));
  ASSERT_TRUE((*writer)->startWriting());
  (*writer)->startSession(at(0));

  std::atomic<bool> done{false};
  int looks = 0;
  int growing = 0;
  std::string problem;
  std::thread watcher([&] {
    int64_t lastBytes = 0;
    while (!done.load() && problem.empty()) {
      // The header first, then the fragments: a still picture made to last changes both in
      // place (the file keeps its size), so fragments read after the header may be newer than
      // it, never older.
      auto header = test::readMp4Header(file);
      std::ifstream in(file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
      ++looks;
      // A write in progress shows as a 'free' box that is cut short; nothing else may be.
      const size_t whole = wholeBoxesPrefix(data, bytes.size());
      if (whole != bytes.size() &&
          (bytes.size() - whole < 8 || bytes.compare(whole + 4, 4, "free") != 0)) {
        problem = "the file ends inside a box at " + std::to_string(bytes.size());
        break;
      }
      HeaderDurations track;
      track.trackId = 1;
      track.trackTimescale = 90000;
      auto end = fragmentsEnd(data, bytes.size(), track);
      if (header.ok() && header->mdhdTicks > 0 && end &&
          header->fileBytes <= (int64_t)bytes.size() && header->mdhdTicks > *end) {
        problem = "the header says " + std::to_string(header->mdhdTicks) + " ticks, the disk " +
                  std::to_string(*end);
      }
      growing += static_cast<int64_t>(bytes.size()) > lastBytes;
      lastBytes = static_cast<int64_t>(bytes.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(input->appendImage(noise(640, 360, i), at(i / 30.0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  finish(**writer, *input, at(2.0));
  done = true;
  watcher.join();
  EXPECT_TRUE(problem.empty()) << problem;
  EXPECT_GE(growing, 2) << "the file was seen growing " << growing << " times in " << looks;
  EXPECT_EQ((*writer)->mediaWritten(), 60);
  auto header = test::readMp4Header(file);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->mdhdTicks, 2 * 90000);
}

TEST_F(Mp4OutputTest, AFailedWriteCutsTheFileBackToItsLastWholeFragmentAndIsReportedOnce) {
  // A file-size limit makes the writes past it fail as a full disk does (the kernel takes the part
  // that fits, then refuses), without needing a small file system.
  std::string file = path("full.mp4");
  FFmpegWriterOptions options;
  options.idleFlushAfter = std::chrono::milliseconds(0);
  options.videoQueueFrames = 1000;
  options.fragmentDuration = std::chrono::milliseconds(200);
  FFmpegMediaWriterFactory factory(options);
  auto writer = factory.createWriter(file, FileType::kMPEG4);
  ASSERT_TRUE(writer.ok());
  MediaWriterInput* input = (*writer)->addVideoInput(video(640, 360));
  std::mutex mutex;
  std::vector<Error> failures;
  (*writer)->setFailureHandler([&](const Error& error) {
    std::lock_guard lock(mutex);
    failures.push_back(error);
  });
  ASSERT_TRUE((*writer)->startWriting());
  (*writer)->startSession(at(0));

  constexpr rlim_t kLimit = 2'000'000;
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  int appended = 0;
  for (int i = 0; i < 120; ++i) {
    if (!input->appendImage(noise(640, 360, i), at(i / 30.0))) break;
    ++appended;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  finish(**writer, *input, at(4.0));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, previous);

  EXPECT_LT(appended, 120) << "the writer went on taking pictures after it failed";
  EXPECT_EQ((*writer)->status(), WriterStatus::kFailed);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, EFBIG);
    EXPECT_EQ(failures[0].localizedDescription(),
              "Could not write to " + file + ": File too large.");
  }
  auto header = test::readMp4Header(file);
  ASSERT_TRUE(header.ok());
  EXPECT_TRUE(header->wholeBoxes);
  EXPECT_LT(header->fileBytes, static_cast<int64_t>(kLimit));
  EXPECT_EQ(header->top.back(), "mdat");
  // The header says how much the file holds, and it all decodes.
  auto facts = test::probeMedia(file);
  ASSERT_TRUE(facts.ok());
  ASSERT_GE(facts->pts.size(), 2u);
  EXPECT_EQ(header->mdhdTicks, facts->pts.back() + facts->durations.back());
  Status clean = test::decodesWithoutError(file);
  EXPECT_TRUE(clean.ok()) << clean.error().fullDescription();
}

TEST_F(Mp4OutputTest, APacketWhoseSuccessorIsKnownReachesTheDiskWithoutWaitingForIt) {
  // x264 holds one picture (two frame threads); its time is known, so the packet before it can
  // be written lasting until then.
  auto encoder = VideoEncoder::open(video(64, 48), chooseX264(64, 48, 30), path("held.mp4"));
  ASSERT_TRUE(encoder.ok()) << encoder.error().fullDescription();
  VideoEncoder& enc = **encoder;
  auto file = ExclusiveFile::create(path("held.mp4"));
  ASSERT_TRUE(file.ok());
  auto out = Mp4Output::open(std::move(file.value()), FileType::kMPEG4, enc.format(),
                             std::chrono::microseconds(1'000'000));
  ASSERT_TRUE(out.ok()) << out.error().fullDescription();
  Mp4Output& mp4 = **out;
  PictureConverter converter(enc);
  auto encode = [&](uint32_t seed, int64_t ticks) {
    auto picture = converter.convert(noise(64, 48, seed));
    ASSERT_TRUE(picture.ok());
    ASSERT_TRUE(enc.encode(picture.value(), ticks, mp4).ok());
  };
  encode(1, 0);
  encode(2, 3000);
  encode(3, 9000);
  ASSERT_EQ(enc.heldPictures(), 1) << "the test expects x264 to hold one picture";
  ASSERT_EQ(enc.nextPacketTicks(), 9000);
  ASSERT_TRUE(mp4.writeHeldUntil(*enc.nextPacketTicks()).ok());
  ASSERT_TRUE(mp4.flushFragment().ok());
  EXPECT_FALSE(mp4.hasUnwrittenMedia());
  EXPECT_EQ(mp4.writtenEndTicks(), 9000);
  auto onDisk = test::probeMedia(path("held.mp4"));
  ASSERT_TRUE(onDisk.ok());
  EXPECT_EQ(onDisk->pts, (std::vector<int64_t>{0, 3000}));
  EXPECT_EQ(onDisk->durationTicks, 9000);  // the second picture lasts until the held one

  // A packet from before the announced time would overlap what is written: dropped. The one
  // the encoder held follows seamlessly.
  Mp4Packet stale;
  stale.data.assign(16, 0);
  stale.pts = 6000;
  const int64_t accepted = mp4.packetsAccepted();
  EXPECT_TRUE(mp4.write(stale).ok());
  EXPECT_EQ(mp4.packetsAccepted(), accepted);
  ASSERT_TRUE(enc.finish(mp4).ok());
  mp4.setEnd(12000);
  ASSERT_TRUE(mp4.finish().ok());
  auto finished = test::probeMedia(path("held.mp4"));
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(finished->pts, (std::vector<int64_t>{0, 3000, 9000}));
  EXPECT_EQ(finished->durationTicks, 12000);
  EXPECT_EQ(test::decodeVideo(path("held.mp4"))->size(), 3u);
}

TEST_F(Mp4OutputTest, TheLastPictureOnTheDiskIsMadeToLastLongerInPlace) {
  // x264 holds one picture: the first is pushed out by the second, written in a fragment of its
  // own, made to last on, and the held one follows it where it then ends.
  auto encoder = VideoEncoder::open(video(64, 48), chooseX264(64, 48, 30), path("long.mp4"));
  ASSERT_TRUE(encoder.ok()) << encoder.error().fullDescription();
  VideoEncoder& enc = **encoder;
  auto file = ExclusiveFile::create(path("long.mp4"));
  ASSERT_TRUE(file.ok());
  auto out = Mp4Output::open(std::move(file.value()), FileType::kMPEG4, enc.format(),
                             std::chrono::microseconds(1'000'000));
  ASSERT_TRUE(out.ok()) << out.error().fullDescription();
  Mp4Output& mp4 = **out;
  PictureConverter converter(enc);
  auto encode = [&](uint32_t seed, int64_t ticks) {
    auto picture = converter.convert(noise(64, 48, seed));
    ASSERT_TRUE(picture.ok());
    ASSERT_TRUE(enc.encode(picture.value(), ticks, mp4).ok());
  };
  encode(1, 0);
  encode(2, 3000);
  ASSERT_EQ(enc.nextPacketTicks(), 3000) << "the test expects x264 to hold one picture";
  EXPECT_FALSE(mp4.canExtendLast()) << "the first picture is not on the disk yet";
  ASSERT_TRUE(mp4.writeHeldAlone(3000).ok());
  ASSERT_TRUE(mp4.canExtendLastUntil(90000));
  // Its duration is a 32-bit field: 13 hours and more at 90 kHz do not fit.
  EXPECT_FALSE(mp4.canExtendLastUntil(int64_t{1} << 32));
  EXPECT_FALSE(mp4.canExtendLastUntil(3000)) << "not longer than it is";
  for (int64_t until : {45000, 90000}) {
    ASSERT_TRUE(mp4.extendLast(until).ok());
    auto onDisk = test::probeMedia(path("long.mp4"));
    ASSERT_TRUE(onDisk.ok());
    EXPECT_EQ(onDisk->pts, (std::vector<int64_t>{0}));
    EXPECT_EQ(onDisk->durationTicks, until);
    auto header = test::readMp4Header(path("long.mp4"));
    ASSERT_TRUE(header.ok());
    EXPECT_TRUE(header->wholeBoxes);
    EXPECT_NEAR(header->fragmentsEnd, static_cast<double>(until) / 90000, 1e-9);
  }
  // The held picture comes out at its own time (3000), before the new end: it is moved there.
  encode(3, 120000);
  ASSERT_TRUE(enc.finish(mp4).ok());
  mp4.setEnd(150000);
  ASSERT_TRUE(mp4.finish().ok());
  auto finished = test::probeMedia(path("long.mp4"));
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(finished->pts, (std::vector<int64_t>{0, 90000, 120000}));
  EXPECT_EQ(finished->durationTicks, 150000);
  EXPECT_EQ(test::decodeVideo(path("long.mp4"))->size(), 3u);
  Status clean = test::decodesWithoutError(path("long.mp4"));
  EXPECT_TRUE(clean.ok()) << clean.error().fullDescription();
  auto header = test::readMp4Header(path("long.mp4"));
  ASSERT_TRUE(header.ok());
  EXPECT_NEAR(header->fragmentsEnd, 150000.0 / 90000, 1e-9);
}

TEST_F(Mp4OutputTest, APictureAfterAnExtendedOneFollowsItWhereverItComes) {
  // An encoder that holds nothing back (one thread): the picture after the extended one comes
  // later than its new end, which then lasts until it.
  X264Choice single = chooseX264(64, 48, 30);
  single.threads = 1;
  auto encoder = VideoEncoder::open(video(64, 48), single, path("gap.mp4"));
  ASSERT_TRUE(encoder.ok()) << encoder.error().fullDescription();
  VideoEncoder& enc = **encoder;
  auto file = ExclusiveFile::create(path("gap.mp4"));
  ASSERT_TRUE(file.ok());
  auto out = Mp4Output::open(std::move(file.value()), FileType::kMPEG4, enc.format(),
                             std::chrono::microseconds(1'000'000));
  ASSERT_TRUE(out.ok()) << out.error().fullDescription();
  Mp4Output& mp4 = **out;
  PictureConverter converter(enc);
  auto encode = [&](uint32_t seed, int64_t ticks) {
    auto picture = converter.convert(noise(64, 48, seed));
    ASSERT_TRUE(picture.ok());
    ASSERT_TRUE(enc.encode(picture.value(), ticks, mp4).ok());
  };
  encode(1, 0);
  ASSERT_EQ(enc.heldPictures(), 0) << "the test expects x264 to hold nothing";
  ASSERT_TRUE(mp4.writeHeldAlone(3000).ok());
  ASSERT_TRUE(mp4.extendLast(90000).ok());
  encode(2, 120000);
  ASSERT_TRUE(enc.finish(mp4).ok());
  mp4.setEnd(150000);
  ASSERT_TRUE(mp4.finish().ok());
  auto finished = test::probeMedia(path("gap.mp4"));
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(finished->pts, (std::vector<int64_t>{0, 120000}));
  EXPECT_EQ(finished->durationTicks, 150000);
  auto header = test::readMp4Header(path("gap.mp4"));
  ASSERT_TRUE(header.ok());
  EXPECT_NEAR(header->fragmentsEnd, 150000.0 / 90000, 1e-9);
  Status clean = test::decodesWithoutError(path("gap.mp4"));
  EXPECT_TRUE(clean.ok()) << clean.error().fullDescription();
}

TEST_F(Mp4OutputTest, EachPresetsAnalysisOptionsReachTheEncoder) {
  // x264 only warns about an option it cannot parse, so the options are read back from the
  // record of its settings that it writes into the stream. `analyse` is the intra and the inter
  // partitions: 0x1 intra 4x4, 0x2 intra 8x8.
  struct Case {
    X264Choice choice;
    const char* analyse;
    const char* aq;
  };
  const Case cases[] = {
      {chooseX264(1920, 1080, 30), "analyse=0x3:0x2 ", " aq=0 "},  // veryfast
      {chooseX264(1920, 1080, 60), "analyse=0x3:0x2 ", " aq=0 "},  // superfast
      {chooseX264(3840, 2160, 30), "analyse=0:0 ", " aq=0 "},      // ultrafast, as it comes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice.preset + " " + c.choice.params);
    const std::string name = path(c.choice.preset + ".mp4");
    auto encoder = VideoEncoder::open(video(64, 48), c.choice, name);
    ASSERT_TRUE(encoder.ok()) << encoder.error().fullDescription();
    auto file = ExclusiveFile::create(name);
    ASSERT_TRUE(file.ok());
    auto out = Mp4Output::open(std::move(file.value()), FileType::kMPEG4, (*encoder)->format(),
                               std::chrono::microseconds(1'000'000));
    ASSERT_TRUE(out.ok()) << out.error().fullDescription();
    PictureConverter converter(**encoder);
    auto picture = converter.convert(noise(64, 48, 7));
    ASSERT_TRUE(picture.ok());
    ASSERT_TRUE((*encoder)->encode(picture.value(), 0, **out).ok());
    ASSERT_TRUE((*encoder)->finish(**out).ok());
    (*out)->setEnd(3000);
    ASSERT_TRUE((*out)->finish().ok());
    std::ifstream in(name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t options = bytes.find("options: ");
    ASSERT_NE(options, std::string::npos) << "no x264 settings record in the stream";
    // Each setting ends at a space, the last one too.
    const std::string settings = bytes.substr(options, bytes.find('\0', options) - options) + " ";
    EXPECT_NE(settings.find(c.analyse), std::string::npos) << settings;
    EXPECT_NE(settings.find(c.aq), std::string::npos) << settings;
  }
}

// The effort levels change only what x264 can change inside one set of parameter sets: a file
// whose level changed up and down while it was encoded is one track that decodes whole, and the
// levels do encode differently.
TEST_F(Mp4OutputTest, EffortChangesKeepOneTrackThatDecodes) {
  const X264Choice veryfast = chooseX264(1920, 1080, 30);
  constexpr int kFrames = 90;
  std::vector<ImageRef> images;
  // Smooth texture panning by a pixel and a half per picture, so that the search has work.
  for (int i = 0; i < kFrames; ++i) {
    ImageRef image = makeImage(96, 64);
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 96; ++x) {
        const double u = x + i * 1.5;
        uint8_t* px = image->row(y) + 4 * x;
        px[0] = static_cast<uint8_t>(128 + 100 * std::sin(u * 0.3) * std::cos(y * 0.2));
        px[1] = static_cast<uint8_t>(128 + 90 * std::sin(u * 0.11 + y * 0.17));
        px[2] = static_cast<uint8_t>(static_cast<int>(u * 7 + y * 5) & 0xff);
        px[3] = 255;
      }
    }
    images.push_back(image);
  }
  auto encodeAll = [&](const std::string& name, const std::function<int(int)>& levelAt) {
    auto encoder = VideoEncoder::open(video(96, 64), veryfast, name);
    EXPECT_TRUE(encoder.ok()) << encoder.error().fullDescription();
    if (!encoder.ok()) return -1;
    VideoEncoder& enc = **encoder;
    auto file = ExclusiveFile::create(name);
    auto out = Mp4Output::open(std::move(file.value()), FileType::kMPEG4, enc.format(),
                               std::chrono::microseconds(1'000'000));
    EXPECT_TRUE(out.ok());
    PictureConverter converter(enc);
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_TRUE(enc.setEffort(levelAt(i)).ok());
      EXPECT_EQ(enc.effort(), levelAt(i));
      auto picture = converter.convert(images[static_cast<size_t>(i)]);
      EXPECT_TRUE(picture.ok());
      EXPECT_TRUE(enc.encode(picture.value(), int64_t{i} * 3000, **out).ok());
    }
    EXPECT_TRUE(enc.finish(**out).ok());
    (*out)->setEnd(int64_t{kFrames} * 3000);
    EXPECT_TRUE((*out)->finish().ok());
    return enc.effortLevels();
  };
  // Down through every level and back up, ten pictures at each, then straight to the cheapest.
  const std::vector<int> schedule = {0, 1, 2, 3, 4, 3, 2, 1, 0};
  const std::string changing = path("changing.mp4");
  const int levels = encodeAll(
      changing, [&](int i) { return i < 80 ? schedule[static_cast<size_t>(i / 10)] : 4; });
  ASSERT_EQ(levels, 5) << "veryfast opens with every saving still to make";
  auto facts = test::probeMedia(changing);
  ASSERT_TRUE(facts.ok()) << facts.error().fullDescription();
  EXPECT_EQ(facts->codec, "h264");
  EXPECT_EQ(facts->profile, "High");
  EXPECT_EQ(facts->pts.size(), static_cast<size_t>(kFrames));
  Status decoded = test::decodesWithoutError(changing);
  EXPECT_TRUE(decoded.ok()) << decoded.error().fullDescription();
  auto pictures = test::decodePictures(changing);
  ASSERT_TRUE(pictures.ok());
  EXPECT_EQ(pictures->size(), static_cast<size_t>(kFrames));

  // The same pictures at full effort throughout decode to other pictures where the level was
  // lower, and to the same ones before the first change.
  const std::string full = path("full.mp4");
  encodeAll(full, [](int) { return 0; });
  auto reference = test::decodePictures(full);
  ASSERT_TRUE(reference.ok());
  ASSERT_EQ(reference->size(), pictures->size());
  int differing = 0;
  for (size_t i = 0; i < pictures->size(); ++i) {
    if (i < 10) {
      EXPECT_EQ((*pictures)[i].lumaDigest, (*reference)[i].lumaDigest) << i;
    }
    if ((*pictures)[i].lumaDigest != (*reference)[i].lumaDigest) ++differing;
  }
  EXPECT_GT(differing, 40);
}

}  // namespace
}  // namespace norvane
