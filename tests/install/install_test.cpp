// The installed programs as a user gets them: `cmake --install` into a temporary prefix, that
// prefix moved elsewhere (nothing else moves), and each program run from another folder on a small
// real input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/virtual_desktop.h"

extern char** environ;

namespace norvane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ProcessResult;
using test::runProcess;
using namespace std::chrono_literals;

const std::string kPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
// "go forward ten meters", 16 kHz mono s16le (Debian's pocketsphinx-testdata).
const std::string kGoForwardRaw = "/usr/share/pocketsphinx/test/data/goforward.raw";
const char* const kModelFiles[] = {"selfie_segmentation.tflite",
                                   "selfie_segmentation_landscape.tflite"};

// Installs the build into <root>/staged, then moves that prefix to <root>/moved/prefix; programs
// run in <root>/elsewhere, a folder that has nothing to do with the prefix or the checkout.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "norvane-install-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    const ProcessResult installed = runProcess(
        {NORVANE_CMAKE_COMMAND, "--install", NORVANE_BUILD_DIR, "--prefix", staged().string()});
    ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;
    fs::create_directories(prefix().parent_path());
    fs::rename(staged(), prefix());
    fs::create_directories(elsewhere());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path staged() const { return root_ / "staged"; }
  fs::path prefix() const { return root_ / "moved/prefix"; }
  fs::path elsewhere() const { return root_ / "elsewhere"; }
  std::string program(const std::string& name) const { return (prefix() / "bin" / name).string(); }

  // Runs an installed program in elsewhere() with `env` added to the environment.
  ProcessResult run(const std::string& name, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}) const {
    std::vector<std::string> argv = {"env", "-C", elsewhere().string(), program(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, "", env, 120s);
  }

  // Runs ffmpeg in elsewhere() with `args` after "ffmpeg -y"; true when it succeeded.
  bool ffmpeg(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {
        "env", "-C", elsewhere().string(), "ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = runProcess(argv);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.exitStatus == 0;
  }

  fs::path root_;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(InstallTest, InstallsTheProgramsAndTheModelReadableByEveryUser) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(prefix())) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), prefix()).string());
  }
  const std::set<std::string> expected = {
      "bin/norvane-capture",
      "bin/kestrava-segment",
      "bin/norvane-speech",
      "lib/norvane-media-tools/video-writers.so",
      "lib/norvane-media-tools/audio-writers.so",
      "lib/norvane-media-tools/pulse-audio.so",
      "lib/norvane-media-tools/wayland-screen.so",
      "share/kestrava-segment/selfie_segmentation.tflite",
      "share/kestrava-segment/selfie_segmentation_landscape.tflite",
      "share/kestrava-segment/LICENSE",
      "share/kestrava-segment/package.json",
      "share/man/man1/norvane-capture.1.gz",
      "share/man/man1/kestrava-segment.1.gz",
      "share/man/man1/norvane-speech.1.gz",
      "share/doc/norvane-media-tools/copyright",
      "share/doc/norvane-media-tools/changelog.gz",
      "share/doc/norvane-media-tools/protocol.md",
      "share/doc/norvane-media-tools/commands.schema.json",
      "share/doc/norvane-media-tools/events.schema.json",
      "share/doc/norvane-media-tools/capabilities.schema.json",
  };
  EXPECT_EQ(files, expected);
  for (const char* name : {"norvane-capture", "kestrava-segment", "norvane-speech"}) {
    EXPECT_EQ(modeOf(program(name)), 0755u) << name;
  }
  for (const char* module :
       {"video-writers.so", "audio-writers.so", "pulse-audio.so", "wayland-screen.so"}) {
    EXPECT_EQ(modeOf(prefix() / "lib/norvane-media-tools" / module), 0644u) << module;
  }
  for (const char* name : {"selfie_segmentation.tflite", "selfie_segmentation_landscape.tflite",
                           "LICENSE", "package.json"}) {
    EXPECT_EQ(modeOf(prefix() / "share/kestrava-segment" / name), 0644u) << name;
  }
  // What scripts/setup.sh left in the checkout, which the build-tree programs read: readable by
  // every user even when a root set-up unpacked the package's 640 files.
  const fs::path checkoutModels = fs::path(NORVANE_SOURCE_DIR) / "third_party/selfie_segmentation";
  EXPECT_EQ(modeOf(checkoutModels) & 0555, 0555u);
  for (const char* name : kModelFiles) {
    EXPECT_EQ(modeOf(checkoutModels / name) & 0444, 0444u) << name;
  }
  // The licence is the Apache License's text, as the package declares.
  EXPECT_EQ(Json::parse(slurp(prefix() / "share/kestrava-segment/package.json"))["license"],
            "Apache-2.0");
  EXPECT_NE(slurp(prefix() / "share/kestrava-segment/LICENSE").find("Apache License"),
            std::string::npos);
  // The package's copyright file names both licences and where the model comes from; its
  // changelog's newest entry is this version.
  const fs::path doc = prefix() / "share/doc/norvane-media-tools";
  const std::string copyright = slurp(doc / "copyright");
  for (const char* said :
       {"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/",
        "License: proprietary", "License: Apache-2.0", "@mediapipe/selfie_segmentation",
        "/usr/share/common-licenses/Apache-2.0"}) {
    EXPECT_NE(copyright.find(said), std::string::npos) << said;
  }
  EXPECT_EQ(copyright.find("@NORVANE"), std::string::npos) << "an unfilled placeholder";
  const ProcessResult changelog = runProcess({"gzip", "-dc", (doc / "changelog.gz").string()});
  EXPECT_EQ(changelog.out.rfind(std::string("norvane-media-tools (") + NORVANE_VERSION + ") ", 0),
            0u)
      << changelog.out;
}

// The words of a manual page as man shows them, from its roff source: requests and their
// fonts dropped, escapes undone.
std::vector<std::string> manPageWords(const std::string& roff) {
  std::vector<std::string> words;
  std::istringstream lines(roff);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(".B ", 0) == 0 || line.rfind(".BR ", 0) == 0) {
      line = line.substr(line.find(' ') + 1);
    } else if (!line.empty() && line[0] == '.') {
      continue;
    }
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"\\&", ""}, {"\\-", "-"}, {"\\e", "\\"}}) {
      for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at)) {
        line.replace(at, from.size(), to);
        at += to.size();
      }
    }
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
  }
  return words;
}

TEST_F(InstallTest, EachProgramHasAManualPageThatSaysWhatItsHelpSays) {
  for (const char* name : {"norvane-capture", "kestrava-segment", "norvane-speech"}) {
    SCOPED_TRACE(name);
    const fs::path page = prefix() / "share/man/man1" / (std::string(name) + ".1.gz");
    ASSERT_TRUE(fs::exists(page));
    EXPECT_EQ(modeOf(page), 0644u);
    const ProcessResult roff = runProcess({"gzip", "-dc", page.string()});
    ASSERT_EQ(roff.exitStatus, 0) << roff.err;
    EXPECT_NE(roff.out.find(".SH NAME\n" + std::string(name) + " \\- "), std::string::npos)
        << roff.out;
    // Every word of --help, in its order (but the "Usage:" and "or:" labels and the
    // "Heading:" lines, which become the page's own headings).
    const std::vector<std::string> page_words = manPageWords(roff.out);
    std::istringstream help(run(name, {"--help"}).out);
    size_t at = 0;
    std::string line;
    while (std::getline(help, line)) {
      if (line.rfind("Model folder: ", 0) == 0) continue;  // where this install keeps it
      if (!line.empty() && line[0] != ' ' && line.back() == ':') continue;
      std::istringstream in(line);
      for (std::string word; in >> word;) {
        if (word == "Usage:" || word == "or:") continue;
        while (at < page_words.size() && page_words[at] != word) ++at;
        ASSERT_LT(at, page_words.size()) << "the manual page lacks \"" << word << "\" of: " << line;
        ++at;
      }
    }
  }
}

TEST_F(InstallTest, HelpAndVersionExitWithZero) {
  for (const char* name : {"norvane-capture", "kestrava-segment", "norvane-speech"}) {
    SCOPED_TRACE(name);
    const ProcessResult version = run(name, {"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.out, std::string(name) + " " + NORVANE_VERSION + "\n");
    EXPECT_EQ(version.err, "");
    const ProcessResult help = run(name, {"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_EQ(help.out.rfind(std::string("Usage: ") + name, 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
  }
  // The segmentation tool says which model folder it uses: the moved prefix's own.
  const ProcessResult help = run("kestrava-segment", {"--help"});
  EXPECT_NE(help.out.find("Model folder: " + (prefix() / "share/kestrava-segment").string() + "\n"),
            std::string::npos)
      << help.out;
}

TEST_F(InstallTest, ListsTheSourcesOfADisplay) {
  auto desktop = test::VirtualDesktop::start();
  ASSERT_TRUE(desktop.ok()) << desktop.error().fullDescription();
  const ProcessResult listed = run(
      "norvane-capture", {"--list"},
      {{"DISPLAY", (*desktop)->displayName()}, {"PULSE_SERVER", "unix:/nonexistent/pulse.sock"}});
  ASSERT_EQ(listed.exitStatus, 0) << listed.err;
  const Json event = Json::parse(listed.out);
  EXPECT_EQ(event["event"], "sources");
  ASSERT_FALSE(event["sources"].empty()) << listed.out;
  EXPECT_EQ(event["sources"][0]["id"].get<std::string>().rfind("screen:", 0), 0u) << listed.out;
  EXPECT_EQ(event["sources"][0]["bounds"]["width"], (*desktop)->width());
  EXPECT_FALSE(event.contains("sourceError")) << listed.out;
}

// norvane-capture loads its media writers from the prefix it runs from (the moved one), when it
// records; a copy of the program without them fails the start with an error that names the
// module, and lists and answers as before.
TEST_F(InstallTest, RecordsWithTheWriterModuleOfItsOwnPrefix) {
  auto desktop = test::VirtualDesktop::start();
  ASSERT_TRUE(desktop.ok()) << desktop.error().fullDescription();
  const std::map<std::string, std::string> env = {{"DISPLAY", (*desktop)->displayName()},
                                                  {"PULSE_SERVER", "unix:/nonexistent/pulse.sock"}};
  const Json listing = Json::parse(run("norvane-capture", {"--list"}, env).out);
  const std::string source = listing["sources"][0]["id"];
  fs::create_directories(elsewhere() / "bin");
  fs::copy_file(program("norvane-capture"), elsewhere() / "bin/norvane-capture");
  struct Case {
    std::string program;
    bool records;
  };
  for (const Case& c : {Case{program("norvane-capture"), true},
                        Case{(elsewhere() / "bin/norvane-capture").string(), false}}) {
    SCOPED_TRACE(c.program);
    const std::string video = (elsewhere() / (c.records ? "take.mp4" : "none.mp4")).string();
    test::ChildProcess cap({"env", "-C", elsewhere().string(), c.program}, env);
    const Json start = {{"command", "start"}, {"source", source}, {"video", video}};
    ASSERT_TRUE(cap.write(start.dump() + "\n"));
    if (c.records) {
      ASSERT_TRUE(cap.waitForLine("\"started\"", 30s).ok());
      std::this_thread::sleep_for(500ms);
      ASSERT_TRUE(cap.write("{\"command\":\"stop\"}\n"));
      auto finished = cap.waitForLine("\"finished\"", 30s);
      ASSERT_TRUE(finished.ok());
      EXPECT_GE(Json::parse(*finished)["frames"].get<int64_t>(), 1);
      EXPECT_EQ(cap.finish().exitStatus, 0);
    } else {
      auto error = cap.waitForLine("\"error\"", 30s);
      ASSERT_TRUE(error.ok());
      EXPECT_NE(Json::parse(*error)["diagnostic"].get<std::string>().find(
                    (elsewhere() / "lib/norvane-media-tools/video-writers.so").string()),
                std::string::npos)
          << *error;
      EXPECT_EQ(cap.finish().exitStatus, 1);
      EXPECT_FALSE(fs::exists(video));
    }
  }
}

TEST_F(InstallTest, MakesTheMatteOfAShortClip) {
  // A 1 s portrait clip, named relative to the folder the program runs in.
  ASSERT_TRUE(ffmpeg({"-loop", "1", "-framerate", "10", "-t", "1", "-i", kPortrait, "-vf",
                      "scale=320:-2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "camera.mp4"}));
  const ProcessResult made = run("kestrava-segment", {"camera.mp4", "matte.mp4"});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  EXPECT_EQ(made.err, "");
  const ProcessResult probed =
      runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                  "-show_entries", "stream=codec_name,width,nb_read_frames", "-of", "json",
                  (elsewhere() / "matte.mp4").string()});
  ASSERT_EQ(probed.exitStatus, 0) << probed.err;
  const Json stream = Json::parse(probed.out)["streams"][0];
  EXPECT_EQ(stream["codec_name"], "h264");
  EXPECT_EQ(stream["width"], 1024);
  EXPECT_EQ(stream["nb_read_frames"], "10");

  // Pointed at a folder without the model, it says where it looked and writes nothing.
  fs::create_directories(elsewhere() / "no-model");
  const ProcessResult missing = run("kestrava-segment", {"camera.mp4", "second.mp4"},
                                    {{"KESTRAVA_SEGMENT_MODEL_DIR", "no-model"}});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.err.find("Looked in: no-model (KESTRAVA_SEGMENT_MODEL_DIR)"), std::string::npos)
      << missing.err;
  EXPECT_FALSE(fs::exists(elsewhere() / "second.mp4"));
}

TEST_F(InstallTest, MakesTheCaptionsOfAShortClip) {
  // AAC in M4A, as the studio hands the recording's audio over.
  ASSERT_TRUE(ffmpeg({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i", kGoForwardRaw, "-ar",
                      "48000", "-c:a", "aac", "speech.m4a"}));
  const ProcessResult captions = run("norvane-speech", {"speech.m4a", "en-US"});
  ASSERT_EQ(captions.exitStatus, 0) << captions.err;
  const Json array = Json::parse(captions.out);
  ASSERT_TRUE(array.is_array());
  ASSERT_FALSE(array.empty());
  std::string words;
  for (const Json& item : array) {
    EXPECT_LE(item["start"].get<double>(), item["end"].get<double>());
    words += item["text"].get<std::string>() + " ";
  }
  EXPECT_NE(words.find("forward"), std::string::npos) << captions.out;
}

// Started by hand in a terminal, norvane-capture says what it waits for instead of waiting in
// silence; it still ends quietly when its input ends.
TEST_F(InstallTest, CaptureInATerminalSaysItReadsJsonCommands) {
  int terminal = -1, side = -1;
  ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, side, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, terminal);
  std::string path = program("norvane-capture");
  // A mistyped option is ignored, as every argument but --list is, and said to be.
  std::string mistyped = "--lsit";
  char* argv[] = {path.data(), mistyped.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(side);
  close(err[1]);
  ASSERT_EQ(spawned, 0);

  std::string said;
  while (said.find("reading JSON commands") == std::string::npos) {
    pollfd fd{err[0], POLLIN, 0};
    if (poll(&fd, 1, 30000) <= 0) break;
    char buffer[512];
    const ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  // End of input, as Ctrl-D would give it.
  const char endOfInput = 4;
  EXPECT_EQ(write(terminal, &endOfInput, 1), 1);
  // A program that does not end is killed after a while, so that the test fails instead of hanging.
  int status = 0;
  for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(50000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(terminal);
  close(err[0]);
  EXPECT_NE(said.find("reading JSON commands"), std::string::npos) << said;
  EXPECT_NE(said.find("ignoring the argument \"--lsit\""), std::string::npos) << said;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace norvane
