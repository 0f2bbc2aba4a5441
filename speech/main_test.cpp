// norvane-speech as the studio runs it: a child process with arguments, read through its standard
// streams and exit status, on real media files.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/speech_test_support.h"

extern char** environ;

namespace norvane::speech {
namespace {

using ::testing::HasSubstr;
using testing::makeGoForward;
using testing::TempDir;

const std::string kProgram = std::string(NORVANE_BIN_DIR) + "/norvane-speech";

const char* const kUsage = "Choose an audio file and language.";
const char* const kUnavailable =
    "On-device speech recognition is unavailable for this language: no speech model for it is "
    "installed (US English, en-US, comes with Debian's pocketsphinx-en-us package). Install one, "
    "or "
    "import an SRT file.";

const char* const kAdaptationNote =
    "norvane-speech: speaker adaptation skipped, the captions are from one pass: ";

struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;
};

// Starts the program with `args` (after its name) and collects both streams until it exits;
// `environment` ("NAME=value") is added to the test's own.
ProgramRun runProgram(const std::vector<std::string>& args,
                      const std::vector<std::string>& environment = {}) {
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  std::vector<std::string> words = {kProgram};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment;
  for (char** e = environ; *e != nullptr; ++e) variables.push_back(*e);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, kProgram.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) throw std::runtime_error("posix_spawn failed");

  ProgramRun run;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

// Every outcome: exactly one stream used, and neither ends with a line feed.
void expectFailure(const ProgramRun& run, const std::string& message) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, message);
}

// A success's standard error: nothing, or the one line that says why the captions are from one
// pass (the studio reads standard error only when the status is 1).
void expectNothingButAnAdaptationNote(const ProgramRun& run) {
  if (run.err.empty()) return;
  EXPECT_THAT(run.err, ::testing::StartsWith(kAdaptationNote));
  EXPECT_EQ(run.err.find('\n'), std::string::npos) << run.err;
}

void expectNoLineFeedAtEnd(const ProgramRun& run) {
  EXPECT_TRUE(run.out.empty() || run.out.back() != '\n') << run.out;
  EXPECT_TRUE(run.err.empty() || run.err.back() != '\n') << run.err;
}

struct Caption {
  double start;
  double end;
  std::string text;
};

std::vector<Caption> parseCaptions(const std::string& json) {
  const nlohmann::json array = nlohmann::json::parse(json);
  EXPECT_TRUE(array.is_array());
  std::vector<Caption> captions;
  for (const auto& item : array) {
    EXPECT_EQ(item.size(), 3u) << item.dump();
    captions.push_back({item.at("start").get<double>(), item.at("end").get<double>(),
                        item.at("text").get<std::string>()});
  }
  return captions;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Where the words of goforward.raw are spoken, in seconds. Found once by a forced alignment
// (pocketsphinx_continuous -jsgf with the one-sentence grammar "go forward ten meters",
// -remove_silence no, -time yes) and checked against the file's 30 ms energy contour: the voicing
// of "go" rises at 0.48 s, the "f" of "forward" at 0.66 s, the closure of "ten" starts at 1.14 s
// (burst 1.26 s), "meters" follows the nasal at 1.53 s and its last sounds fade by 2.1-2.4 s.
struct SpokenWord {
  const char* word;
  double start;
  double end;
};
constexpr SpokenWord kGoForwardWords[] = {
    {"go", 0.46, 0.64}, {"forward", 0.64, 1.17}, {"ten", 1.17, 1.53}, {"meters", 1.53, 2.12}};
constexpr double kTimeTolerance = 0.3;
constexpr double kGoForwardSeconds = 89160 / 2 / 16000.0;

// captions[first...] hold the goforward sentence word by word, each at its spoken time shifted by
// `offset` seconds.
void expectGoForward(const std::vector<Caption>& captions, size_t first, double offset) {
  ASSERT_GE(captions.size(), first + std::size(kGoForwardWords));
  for (size_t i = 0; i < std::size(kGoForwardWords); ++i) {
    const Caption& caption = captions[first + i];
    const SpokenWord& spoken = kGoForwardWords[i];
    EXPECT_EQ(lower(caption.text), spoken.word);
    EXPECT_NEAR(caption.start, spoken.start + offset, kTimeTolerance) << spoken.word;
    EXPECT_NEAR(caption.end, spoken.end + offset, kTimeTolerance) << spoken.word;
  }
}

// Every time in the program's JSON text is a whole number of 10 ms frames, written as that decimal
// (1.53), never with a tail from binary arithmetic (1.5299999999999998).
void expectFrameDecimals(const std::string& json) {
  const std::regex time(R"re("(start|end)":([-0-9.eE+]+))re");
  const std::regex decimal(R"re([0-9]+\.[0-9]{1,2})re");
  int times = 0;
  for (std::sregex_iterator it(json.begin(), json.end(), time), end; it != end; ++it) {
    EXPECT_TRUE(std::regex_match((*it)[2].str(), decimal)) << (*it)[0];
    ++times;
  }
  EXPECT_GT(times, 0);
}

void expectWellFormed(const std::vector<Caption>& captions) {
  for (size_t i = 0; i < captions.size(); ++i) {
    EXPECT_GE(captions[i].end - captions[i].start, 0.05 - 1e-9) << captions[i].text;
    if (i > 0) {
      EXPECT_GE(captions[i].start, captions[i - 1].start);
    }
  }
}

TEST(NorvaneSpeech, TooFewArgumentsAskForFileAndLanguage) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"/tmp/clip.m4a"}}) {
    const ProgramRun run = runProgram(args);
    expectFailure(run, kUsage);
  }
}

TEST(NorvaneSpeech, TooFewArgumentsStayTheStudiosMessageWithoutAUsageText) {
  // The studio reads this message and status for a missing argument: no usage text joins it,
  // and a single option other than --help, --version or --capabilities is a missing language.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--bogus"}}) {
    const ProgramRun run = runProgram(args);
    EXPECT_EQ(run.err, kUsage) << args[0];
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
  }
}

TEST(NorvaneSpeech, HelpGoesToStandardOutputWithStatusZero) {
  const ProgramRun run = runProgram({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.rfind("Usage: norvane-speech AUDIO_FILE LANGUAGE\n", 0), 0u) << run.out;
}

TEST(NorvaneSpeech, LocalesWithoutAnInstalledModelAreUnavailable) {
  TempDir dir;
  ASSERT_TRUE(makeGoForward(dir.file("clip.wav")));
  for (const char* locale : {"fr-FR", "en-GB", "de", "not a locale", ""}) {
    SCOPED_TRACE(locale);
    expectFailure(runProgram({dir.file("clip.wav"), locale}), kUnavailable);
  }
}

TEST(NorvaneSpeech, FilesThatCannotBeReadGiveARecognitionError) {
  TempDir dir;
  std::ofstream(dir.file("notes.m4a")) << "not audio at all\n";
  std::ofstream(dir.file("empty.wav"));
  ASSERT_TRUE(testing::ffmpeg("-f lavfi -i testsrc=size=64x64:rate=5 -t 1 -c:v mpeg4 " +
                              dir.file("video-only.mp4")));
  // Audio with its index at the front, cut after half its bytes, as a copy that stopped.
  ASSERT_TRUE(
      testing::ffmpeg("-f lavfi -i sine=frequency=440:duration=6 -c:a aac "
                      "-movflags +faststart " +
                      dir.file("whole.m4a")));
  {
    std::ifstream whole(dir.file("whole.m4a"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    std::ofstream(dir.file("cut.m4a"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  ASSERT_EQ(::mkfifo(dir.file("fifo.m4a").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir.file("missing.m4a"), "The audio file could not be opened: No such file or directory."},
      {dir.file("notes.m4a"), "The audio file could not be opened"},
      {dir.file("empty.wav"), "The audio file could not be opened"},
      {dir.file("video-only.mp4"), "The file has no audio track."},
      {dir.file(""), "The audio file is not a regular file."},
      {dir.file("fifo.m4a"), "The audio file is not a regular file."},
      {dir.file("cut.m4a"), "The audio file ends before its declared length: it is cut short."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ProgramRun run = runProgram({c.path, "en-US"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(c.message));
    expectNoLineFeedAtEnd(run);
  }
}

// A WAV file cut short, as a copy that stopped part way, is captioned up to the cut like a file
// cut between samples: also when the cut splits a sample (an odd byte of 16-bit audio, inside a
// 24-bit sample) or a stereo frame.
TEST(NorvaneSpeech, AWavFileCutInsideASampleIsCaptionedUpToTheCut) {
  TempDir dir;
  struct Case {
    std::string name, encoding;
    size_t extraBytes;  // into the sample frame that begins at the cut
  };
  const Case cases[] = {
      {"mono 16-bit, an odd byte", "-c:a pcm_s16le", 1},
      {"mono 24-bit, inside a sample", "-c:a pcm_s24le", 2},
      {"stereo 16-bit at 48 kHz, half a frame", "-ar 48000 -ac 2 -c:a pcm_s16le", 2},
      {"stereo 16-bit at 48 kHz, inside the second sample", "-ar 48000 -ac 2 -c:a pcm_s16le", 3},
  };
  // After the sentence's last word (2.12 s), before the recording's end (2.79 s).
  constexpr double kCutSeconds = 2.4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(makeGoForward(dir.file("whole.wav"), c.encoding));
    ASSERT_TRUE(
        testing::cutWav(dir.file("whole.wav"), dir.file("cut.wav"), kCutSeconds, c.extraBytes));
    const ProgramRun run = runProgram({dir.file("cut.wav"), "en-US"});
    ASSERT_EQ(run.status, 0) << run.err;
    expectNothingButAnAdaptationNote(run);
    const std::vector<Caption> captions = parseCaptions(run.out);
    expectWellFormed(captions);
    expectGoForward(captions, 0, 0.0);
    EXPECT_EQ(captions.size(), std::size(kGoForwardWords));
    ASSERT_FALSE(captions.empty());
    EXPECT_LE(captions.back().end, kCutSeconds + 0.01);
  }
}

TEST(NorvaneSpeech, SilenceGivesAnEmptyArray) {
  TempDir dir;
  ASSERT_TRUE(testing::ffmpeg("-f lavfi -i anullsrc=r=48000:cl=stereo -t 3 -c:a aac " +
                              dir.file("silence.m4a")));
  const ProgramRun run = runProgram({dir.file("silence.m4a"), "en-US"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "[]");
  expectNothingButAnAdaptationNote(run);
}

TEST(NorvaneSpeech, RecognizesSpeechAtTheTimesItIsSpoken) {
  TempDir dir;
  ASSERT_TRUE(makeGoForward(dir.file("clip.wav")));
  // The studio's audio files: AAC in M4A, 48 kHz stereo.
  ASSERT_TRUE(makeGoForward(dir.file("clip.m4a"), "-ar 48000 -ac 2 -c:a aac -b:a 128k"));
  struct Case {
    std::string path;
    const char* locale;
  };
  const Case cases[] = {{dir.file("clip.wav"), "en-US"},
                        {dir.file("clip.m4a"), "en-US"},
                        {dir.file("clip.m4a"), "en_US"},
                        {dir.file("clip.m4a"), "en"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.locale);
    const ProgramRun run = runProgram({c.path, c.locale});
    ASSERT_EQ(run.status, 0) << run.err;
    expectNothingButAnAdaptationNote(run);
    expectNoLineFeedAtEnd(run);
    const std::vector<Caption> captions = parseCaptions(run.out);
    expectWellFormed(captions);
    expectFrameDecimals(run.out);
    expectGoForward(captions, 0, 0.0);
    // Read as a sentence: capital first letter, full stop at the end.
    ASSERT_FALSE(captions.empty());
    EXPECT_EQ(captions.front().text, "Go");
    EXPECT_EQ(captions.back().text.back(), '.');
  }
}

TEST(NorvaneSpeech, TimesAfterAPauseStayOnTheFileTimeLine) {
  TempDir dir;
  // The sentence, 1.5 s of silence, the sentence again; 44.1 kHz stereo AAC.
  const std::string raw = "-f s16le -ar 16000 -ac 1 -i " + testing::kGoForwardRaw;
  ASSERT_TRUE(
      testing::ffmpeg(raw + " " + raw +
                      " -filter_complex \"[0:a]apad=pad_dur=1.5[a];[a][1:a]concat=n=2:v=0:a=1\""
                      " -ar 44100 -ac 2 -c:a aac " +
                      dir.file("twice.m4a")));
  const ProgramRun run = runProgram({dir.file("twice.m4a"), "en-US"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Caption> captions = parseCaptions(run.out);
  expectWellFormed(captions);
  expectFrameDecimals(run.out);
  ASSERT_EQ(captions.size(), 2 * std::size(kGoForwardWords));
  expectGoForward(captions, 0, 0.0);
  expectGoForward(captions, std::size(kGoForwardWords), kGoForwardSeconds + 1.5);
  // Each utterance reads as its own sentence.
  EXPECT_EQ(captions[3].text, "meters.");
  EXPECT_EQ(captions[4].text, "Go");
}

TEST(NorvaneSpeech, ArgumentsAfterTheLocaleAreIgnored) {
  TempDir dir;
  ASSERT_TRUE(makeGoForward(dir.file("clip.wav")));
  const ProgramRun plain = runProgram({dir.file("clip.wav"), "en-US"});
  const ProgramRun extra = runProgram({dir.file("clip.wav"), "en-US", "fr-FR", "--verbose", ""});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(extra.status, 0);
  EXPECT_EQ(extra.out, plain.out);
  EXPECT_EQ(extra.err, plain.err);
}

// Speaker adaptation needs a minute of speech: a short file is captioned by the first pass, with
// status 0 and the reason as one line on standard error, and nothing is left in the temporary
// folder (the adapted model, when there is one, lives in memory files only).
TEST(NorvaneSpeech, AShortFileIsCaptionedInOnePassWithTheReasonOnStandardError) {
  TempDir dir;
  TempDir tmp;
  ASSERT_TRUE(makeGoForward(dir.file("clip.wav")));
  const ProgramRun on = runProgram({dir.file("clip.wav"), "en-US"},
                                   {"NORVANE_SPEECH_ADAPTATION=on", "TMPDIR=" + tmp.file("")});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_THAT(on.err, ::testing::StartsWith(kAdaptationNote));
  EXPECT_THAT(on.err, HasSubstr("too little speech (3 s; 60 s needed)"));
  expectNoLineFeedAtEnd(on);
  EXPECT_EQ(on.err.find('\n'), std::string::npos);
  expectGoForward(parseCaptions(on.out), 0, 0.0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.file("")));

  // Switched off, nothing is said, and the captions are the same.
  const ProgramRun off = runProgram({dir.file("clip.wav"), "en-US"},
                                    {"NORVANE_SPEECH_ADAPTATION=off", "TMPDIR=" + tmp.file("")});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.err, "");
  EXPECT_EQ(off.out, on.out);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.file("")));
}

// A failure is the one message alone: no adaptation note before it.
TEST(NorvaneSpeech, AFailureCarriesNoAdaptationNote) {
  TempDir dir;
  const ProgramRun run =
      runProgram({dir.file("missing.wav"), "en-US"}, {"NORVANE_SPEECH_ADAPTATION=on"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.find("norvane-speech:"), std::string::npos) << run.err;
  EXPECT_FALSE(run.err.empty());
}

// The <string> value that follows <key>key</key> in an XML property list, or "<missing>".
std::string plistString(const std::string& plist, const std::string& key) {
  const std::string keyElement = "<key>" + key + "</key>";
  size_t at = plist.find(keyElement);
  if (at == std::string::npos) return "<missing>";
  at += keyElement.size();
  while (at < plist.size() && std::isspace(static_cast<unsigned char>(plist[at]))) ++at;
  if (plist.compare(at, 8, "<string>") != 0) return "<missing>";
  at += 8;
  const size_t end = plist.find("</string>", at);
  return end == std::string::npos ? "<missing>" : plist.substr(at, end - at);
}

// The property list is part of the executable file, where tools that read program identities
// find it.
TEST(NorvaneSpeech, EmbedsItsPropertyList) {
  TempDir dir;
  const std::string plist = dir.file("Info.plist");
  const std::string command =
      "objcopy -O binary --only-section=__info_plist " + kProgram + " " + plist;
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(plist, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_THAT(text, HasSubstr("<plist version=\"1.0\">"));
  const std::pair<const char*, const char*> entries[] = {
      {"CFBundleIdentifier", "com.kestrava.studio.speech"},
      {"CFBundleName", "Kestrava"},
      {"NSSpeechRecognitionUsageDescription",
       "Create captions from your recording using on-device speech recognition."},
  };
  for (const auto& [key, value] : entries) {
    EXPECT_EQ(plistString(text, key), value) << key;
  }
  // Exactly these three keys.
  size_t keys = 0;
  for (size_t at = text.find("<key>"); at != std::string::npos; at = text.find("<key>", at + 1)) {
    ++keys;
  }
  EXPECT_EQ(keys, 3u);
}

}  // namespace
}  // namespace norvane::speech
