// A recording killed with SIGKILL keeps playable files: every fragment on the disk is whole, and
// everything up to at most 2 s before the kill decodes, whatever the screen does (a still picture
// is made to last on the disk as long as it is on the screen); the first picture is on the disk
// within 1 s.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "tests/support/media_probe.h"

extern char** environ;

namespace norvane {
namespace {

namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
  }
};

// Starts the recording child with its standard output on a pipe.
bool spawnChild(Child& child, const std::string& folder, double stillAfter) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string still = std::to_string(stillAfter);
  const char* args[] = {MEDIA_RECORD_CHILD, folder.c_str(), still.c_str(), nullptr};
  int rc = posix_spawn(&child.pid, MEDIA_RECORD_CHILD, &actions, nullptr,
                       const_cast<char* const*>(args), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    child.pid = -1;
    return false;
  }
  child.out = fdopen(fds[0], "r");
  return child.out != nullptr;
}

struct CrashCase {
  const char* name;
  double stillAfter;     // pictures stop changing after this many seconds
  size_t leastPictures;  // changing pictures expected on the disk (a busy machine drops some)
  double killAfter;      // seconds of recording
};

class MediaCrash : public testing::TestWithParam<CrashCase> {};

TEST_P(MediaCrash, KilledRecordingKeepsPlayableFilesUpToTwoSecondsBeforeTheKill) {
  const CrashCase& c = GetParam();
  fs::path dir =
      fs::temp_directory_path() / ("norvane-crash-" + std::to_string(getpid()) + "-" + c.name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  Child child;
  ASSERT_TRUE(spawnChild(child, dir.string(), c.stillAfter));
  double recorded = 0;
  char line[128];
  while (recorded < c.killAfter && fgets(line, sizeof line, child.out)) {
    std::sscanf(line, "recorded %lf", &recorded);
  }
  ASSERT_GE(recorded, c.killAfter) << "the child ended early";
  ASSERT_EQ(kill(child.pid, SIGKILL), 0);
  int status = 0;
  waitpid(child.pid, &status, 0);
  child.pid = -1;
  ASSERT_TRUE(WIFSIGNALED(status));

  // Every picture that reached the disk decodes, and the track (the last one shown until the
  // next) reaches to within 2 s of the kill: the still picture was kept alive.
  std::string videoPath = (dir / "take.mp4").string();
  for (const std::string& file : {videoPath, (dir / "take.mp4.system.m4a").string()}) {
    auto header = test::readMp4Header(file);
    ASSERT_TRUE(header.ok());
    EXPECT_TRUE(header->wholeBoxes) << file;
    EXPECT_GE(header->fragmentsEnd, recorded - 2.0) << file;
    Status clean = test::decodesWithoutError(file);
    EXPECT_TRUE(clean.ok()) << clean.error().fullDescription();
  }
  auto video = test::decodeVideo(videoPath);
  ASSERT_TRUE(video.ok()) << video.error().fullDescription();
  auto facts = test::probeMedia(videoPath);
  ASSERT_TRUE(facts.ok()) << facts.error().fullDescription();
  EXPECT_EQ(facts->codec, "h264");
  EXPECT_EQ(video->size(), facts->pts.size());
  EXPECT_GE(video->size(), c.leastPictures);
  EXPECT_GE(facts->streamDurationSeconds, recorded - 2.0);
  EXPECT_TRUE(test::ffprobeDurations(videoPath).ok());  // ffprobe reads the partial file too

  auto audio = test::decodeAudio((dir / "take.mp4.system.m4a").string());
  ASSERT_TRUE(audio.ok()) << audio.error().fullDescription();
  ASSERT_EQ(audio->size(), 2u);
  double audioSeconds = static_cast<double>((*audio)[0].size()) / 48000;
  EXPECT_GE(audioSeconds, recorded - 2.0);
  // And it is the recorded sound, at its level, not silence.
  if (audioSeconds >= 2.0) {
    double sum = 0;
    for (size_t i = 48000; i < 96000 && i < (*audio)[0].size(); ++i) {
      sum += (*audio)[0][i] * (*audio)[0][i];
    }
    EXPECT_NEAR(std::sqrt(sum / 48000), 0.3 / std::sqrt(2.0), 0.02);
  }
  std::printf("killed after %.2f s: video lasts %.2f s (%zu pictures), audio %.2f s\n", recorded,
              facts->streamDurationSeconds, video->size(), audioSeconds);
  if (!HasFailure()) fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MediaCrash,
    testing::Values(
        // 60 changing pictures, then a still screen.
        CrashCase{"StillAfterTwoSeconds", 2.0, 30, 5.5},
        // One picture at the origin and nothing after: the still screen from the start.
        CrashCase{"StillFromTheStart", 0.0, 1, 5.5},
        // Killed 1 s after the origin: the first picture is on the disk.
        CrashCase{"KilledAfterOneSecond", 0.0, 1, 1.0}),
    [](const testing::TestParamInfo<CrashCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace norvane
