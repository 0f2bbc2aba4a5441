// Word error rate and real-time factor of norvane-speech's recognizer in one pass ("one": speaker
// adaptation off) and in two passes ("two": the first pass's confident words align the audio, an
// MLLR transform and MAP means adapt the model to the voice, the second pass decodes with it),
// beside pocketsphinx_continuous ("peer": Debian's pocketsphinx package, the same engine and model
// with its stock settings, its own voice activity detection and its two-pass search), measured in
// the same run, alternating, on:
//   - read: the recordings of Debian's pocketsphinx-testdata that come with transcripts, each clip
//     on its own and all of them joined with 0.8 s pauses (seven speakers, seconds each):
//       librivox/*.wav with librivox/transcription (5 read sentences, 24.7 s),
//       cards/*.wav with cards/cards.transcription (5 short phrases, 9.7 s),
//       goforward.raw, "go forward ten meters" (2.8 s);
//   - real-tune, real-extra and real-held-out: recorded prompts of one speaker from Debian's
//     asterisk-core-sounds-en-g722 (16 kHz) with the package's transcripts, the prompts of three
//     words or more without digits, symbols or acronyms, in name order; every seventh from the
//     second on is the tuning set, every fifth from the fourth on the held-out set (never used
//     while tuning), each joined into one recording with 0.5 s pauses (about 2 minutes each); the
//     other prompts are real-extra, four recordings of about 2 minutes, also used for tuning the
//     adaptation;
//   - real-3min: the held-out prompts followed by tuning prompts up to 3 minutes, for the speed
//     goal;
//   - two-voices: the held-out prompts alternating with espeak-ng's American male voice reading the
//     extra prompts' texts (two speakers, turn by turn; espeak-ng from Debian).
// Then the shipped program captions a recording of at least 30 minutes made by joining every clip
// over and over, in one pass and in two, to show that a long file finishes (it takes minutes).
//
//   speech_bench [--runs N] [--sets read,real-tune,real-extra,real-held-out,real-3min,two-voices]
//                [--engines peer,one,two] [--options "-beam 1e-60 -lw 9"] [--threads N]
//                [--adapt posterior=0.5,map=10,...] [--max-wait SECONDS] [--no-long] [--verbose]
//
// --options and --threads replace the decoder options and thread count of both passes (for
// tuning); --adapt sets adaptation options (posterior, prior, classes, classframes, map, silence,
// minutt, minspeech; see speaker_adaptation.h). CPU RTF is CPU seconds (user + system, all
// threads) per second of audio; wall RTF is elapsed time per second of audio; both include loading
// the model. The recognizer runs in this process (CPU from getrusage around each run); the peer
// and the long run are child processes. Words are compared after lower-casing, dropping
// punctuation, splitting at hyphens and writing "mr" as "mister" (the dictionary's spelling).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "speech/pocketsphinx_recognizer.h"
#include "speech/speech_recognizer.h"

extern char** environ;

namespace {

using norvane::speech::PocketsphinxSettings;

const std::string kData = "/usr/share/pocketsphinx/test/data";
const std::string kPeer = "/usr/bin/pocketsphinx_continuous";
const std::string kEspeak = "/usr/bin/espeak-ng";
const std::string kPrompts = "/usr/share/asterisk/sounds/en_US_f_Allison";
const std::string kPromptTexts = "/usr/share/doc/asterisk-core-sounds-en/core-sounds-en.txt.gz";

struct Clip {
  std::string name;
  std::string path;  // 16 kHz mono WAV
  double seconds = 0;
  std::string reference;
};

struct Child {
  std::string out;
  int status = -1;
  double cpuSeconds = 0;
  double wallSeconds = 0;
};

// Runs a program, keeps its standard output, discards its standard error, and measures it;
// `environment` entries ("NAME=value") are added to this process's environment.
Child runChild(const std::vector<std::string>& command,
               const std::vector<std::string>& environment = {}) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment;
  for (char** e = environ; *e != nullptr; ++e) variables.push_back(*e);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot start " + command[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Child child;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) child.out.append(buffer, n);
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  child.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  child.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return child;
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

std::vector<std::string> words(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!((c >= 'a' && c <= 'z') || c == '\'')) c = ' ';
  }
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string word;
  while (in >> word) {
    while (!word.empty() && word.front() == '\'') word.erase(word.begin());
    while (!word.empty() && word.back() == '\'') word.pop_back();
    if (!word.empty()) out.push_back(word == "mr" ? "mister" : word);
  }
  return out;
}

size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "<s> ten of clubs </s> (001)" -> {"001", "ten of clubs"}
std::vector<std::pair<std::string, std::string>> readTranscription(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.find("<s>");
    const size_t close = line.find("</s>");
    const size_t idOpen = line.rfind('(');
    const size_t idClose = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || idOpen == std::string::npos ||
        idClose == std::string::npos || close < open || idClose < idOpen) {
      continue;
    }
    entries.push_back(
        {line.substr(idOpen + 1, idClose - idOpen - 1), line.substr(open + 3, close - open - 3)});
  }
  return entries;
}

double wavSeconds(const std::string& path) {
  return static_cast<double>(std::filesystem::file_size(path) - 44) / 2 / 16000;
}

bool ffmpeg(const std::string& arguments) {
  return std::system(("ffmpeg -nostdin -v error -y " + arguments).c_str()) == 0;
}

// The prompts usable for word error rates: a transcript of three words or more, spelled out
// (no digits, keys, tones or acronyms that the dictionary spells another way).
std::vector<Clip> readPrompts() {
  std::vector<Clip> prompts;
  FILE* in = popen(("zcat " + kPromptTexts).c_str(), "r");
  if (in == nullptr) return prompts;
  char line[8192];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    std::string text = line;
    if (text.empty() || text[0] == ';') continue;
    const size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = text.substr(0, colon);
    text = text.substr(colon + 1);
    const std::string path = kPrompts + "/" + name + ".g722";
    if (!std::filesystem::exists(path)) continue;
    if (text.find_first_of("0123456789[]<>/=#*%&@") != std::string::npos) continue;
    bool acronym = false;
    std::istringstream tokens(text);
    for (std::string token; tokens >> token;) {
      size_t capitals = 0;
      for (char c : token) capitals += std::isupper(static_cast<unsigned char>(c)) ? 1 : 0;
      acronym = acronym || capitals >= 2;
    }
    if (acronym || words(text).size() < 3) continue;
    prompts.push_back({name, path, 0, text});
  }
  pclose(in);
  std::sort(prompts.begin(), prompts.end(),
            [](const Clip& a, const Clip& b) { return a.name < b.name; });
  return prompts;
}

// `clips` as one 16 kHz WAV at `path`, `pauseSeconds` of silence after each, `repeat` times over.
std::optional<Clip> join(const std::string& name, const std::vector<Clip>& clips,
                         const std::filesystem::path& dir, double pauseSeconds, int repeat = 1) {
  const std::string pause = (dir / (name + "-pause.wav")).string();
  if (!ffmpeg("-f lavfi -i anullsrc=r=16000:cl=mono -t " + std::to_string(pauseSeconds) +
              " -c:a pcm_s16le " + pause)) {
    return std::nullopt;
  }
  const std::filesystem::path list = dir / (name + ".txt");
  std::ofstream out(list);
  Clip joined{name, (dir / (name + ".wav")).string(), 0, ""};
  for (int i = 0; i < repeat; ++i) {
    for (const Clip& clip : clips) {
      out << "file '" << clip.path << "'\nfile '" << pause << "'\n";
      joined.reference += clip.reference + " ";
    }
  }
  out.close();
  if (!ffmpeg("-f concat -safe 0 -i " + list.string() + " -c:a pcm_s16le " + joined.path)) {
    return std::nullopt;
  }
  joined.seconds = wavSeconds(joined.path);
  return joined;
}

// Busy cores over one second, from /proc/stat.
double busyCores() {
  auto sample = [] {
    std::ifstream in("/proc/stat");
    std::string cpu;
    long long user, nice, system, idle, iowait, irq, softirq, steal;
    in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    return std::pair<long long, long long>{user + nice + system + irq + softirq + steal,
                                           idle + iowait};
  };
  const auto [busy0, idle0] = sample();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto [busy1, idle1] = sample();
  const double total = static_cast<double>((busy1 - busy0) + (idle1 - idle0));
  return total > 0 ? (busy1 - busy0) / total * std::thread::hardware_concurrency() : 0.0;
}

struct Outcome {
  std::string text;
  bool ok = false;
  double cpuSeconds = 0;
  double wallSeconds = 0;
};

// The recognizer in this process, from the start of the task (model load included) to its result.
Outcome recognizeInProcess(const PocketsphinxSettings& settings, const std::string& path) {
  norvane::speech::PocketsphinxRecognizer recognizer(norvane::speech::usEnglishPocketsphinxModel(),
                                                     settings);
  norvane::speech::RecognitionRequest request;
  request.path = path;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Outcome> outcome;
  const double cpu0 = processCpuSeconds();
  const auto started = std::chrono::steady_clock::now();
  auto task = recognizer.recognitionTask(
      request,
      [&](const norvane::speech::RecognitionResult* result, const norvane::Error* error) {
        Outcome o;
        o.ok = result != nullptr && result->isFinal && error == nullptr;
        if (result != nullptr) {
          for (const auto& segment : result->segments) o.text += segment.substring + " ";
        }
        std::lock_guard lock(mutex);
        outcome = o;
        done.notify_all();
      },
      {});
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return outcome.has_value(); });
  lock.unlock();
  task.reset();
  outcome->wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  outcome->cpuSeconds = processCpuSeconds() - cpu0;
  return *outcome;
}

struct Engine {
  std::string name;
  std::function<Outcome(const std::string& path)> run;
};

struct Measure {
  size_t errors = 0;
  size_t referenceWords = 0;
  double audioSeconds = 0;
  double cpuSeconds = 0;
  double wallSeconds = 0;
  int failures = 0;
};

Measure measure(const Engine& engine, const Clip& clip, bool verbose) {
  const Outcome outcome = engine.run(clip.path);
  Measure m;
  const auto reference = words(clip.reference);
  m.errors = editDistance(reference, words(outcome.ok ? outcome.text : ""));
  m.referenceWords = reference.size();
  m.audioSeconds = clip.seconds;
  m.cpuSeconds = outcome.cpuSeconds;
  m.wallSeconds = outcome.wallSeconds;
  m.failures = outcome.ok ? 0 : 1;
  if (verbose) {
    std::printf("  %-14s %-10s %3zu errors | %s\n", clip.name.c_str(), engine.name.c_str(),
                m.errors, outcome.text.c_str());
  }
  return m;
}

std::string spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.3f/%.3f/%.3f", values.front(), values[values.size() / 2],
                values.back());
  return text;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

int main(int argc, char** argv) {
  // Figures show as they come, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int runs = 3;
  bool verbose = false;
  bool longFile = true;
  int maxWaitSeconds = 120;
  std::vector<std::string> sets = {"read",          "real-tune", "real-extra",
                                   "real-held-out", "real-3min", "two-voices"};
  std::vector<std::string> engineNames = {"peer", "one", "two"};
  PocketsphinxSettings tuned = norvane::speech::defaultPocketsphinxSettings();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--sets" && i + 1 < argc) {
      sets = split(argv[++i], ',');
    } else if (arg == "--engines" && i + 1 < argc) {
      engineNames = split(argv[++i], ',');
    } else if (arg == "--options" && i + 1 < argc) {
      tuned.options.clear();
      const std::vector<std::string> parts = split(argv[++i], ' ');
      for (size_t k = 0; k + 1 < parts.size(); k += 2)
        tuned.options.push_back({parts[k], parts[k + 1]});
    } else if (arg == "--adapt" && i + 1 < argc) {
      // name=value,... over the adaptation options
      for (const std::string& part : split(argv[++i], ',')) {
        const size_t eq = part.find('=');
        const std::string key = part.substr(0, eq);
        const double value = eq == std::string::npos ? 1 : std::atof(part.c_str() + eq + 1);
        auto& a = tuned.adaptation;
        if (key == "posterior")
          a.minWordPosterior = value;
        else if (key == "prior")
          a.priorFrames = value;
        else if (key == "classes")
          a.regressionClasses = static_cast<int>(value);
        else if (key == "classframes")
          a.minClassFrames = value;
        else if (key == "map")
          a.mapTau = value;
        else if (key == "silence")
          a.includeSilence = value != 0;
        else if (key == "minutt")
          a.minUtteranceSeconds = value;
        else if (key == "minspeech")
          a.minSpeechSeconds = value;
      }
    } else if (arg == "--threads" && i + 1 < argc) {
      tuned.threads = std::atoi(argv[++i]);
    } else if (arg == "--max-wait" && i + 1 < argc) {
      maxWaitSeconds = std::atoi(argv[++i]);
    } else if (arg == "--no-long") {
      longFile = false;
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr,
                   "usage: speech_bench [--runs N] [--sets "
                   "read,real-tune,real-extra,real-held-out,real-3min,two-voices] "
                   "[--engines peer,one,two] [--options \"-name value ...\"] [--threads N] "
                   "[--adapt name=value,...] [--max-wait SECONDS] [--no-long] [--verbose]\n");
      return 2;
    }
  }
  if (access(kPeer.c_str(), X_OK) != 0 || !std::filesystem::exists(kPromptTexts)) {
    std::fprintf(stderr, "%s or %s is missing: run scripts/setup.sh\n", kPeer.c_str(),
                 kPromptTexts.c_str());
    return 1;
  }

  char pattern[] = "/tmp/speech-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;

  // The read clips.
  std::vector<Clip> readClips;
  for (const auto& [id, text] : readTranscription(kData + "/librivox/transcription")) {
    readClips.push_back(
        {"librivox-" + id.substr(id.size() - 4), kData + "/librivox/" + id + ".wav", 0, text});
  }
  for (const auto& [id, text] : readTranscription(kData + "/cards/cards.transcription")) {
    readClips.push_back({"cards-" + id, kData + "/cards/" + id + ".wav", 0, text});
  }
  const std::string goForward = (dir / "goforward.wav").string();
  if (!ffmpeg("-f s16le -ar 16000 -ac 1 -i " + kData + "/goforward.raw " + goForward)) return 1;
  readClips.push_back({"goforward", goForward, 0, "go forward ten meters"});
  for (Clip& clip : readClips) clip.seconds = wavSeconds(clip.path);

  // The prompts, as 16 kHz WAV, split into the tuning and the held-out set.
  std::vector<Clip> prompts = readPrompts();
  std::vector<Clip> tuneClips, heldOutClips, extraClips;
  for (size_t i = 0; i < prompts.size(); ++i) {
    Clip& clip = prompts[i];
    const std::string wav = (dir / ("prompt-" + std::to_string(i) + ".wav")).string();
    if (!ffmpeg("-i " + clip.path + " -ar 16000 -ac 1 -c:a pcm_s16le " + wav)) return 1;
    clip.path = wav;
    clip.seconds = wavSeconds(wav);
    if (i % 7 == 1) tuneClips.push_back(clip);
    if (i % 5 == 3) heldOutClips.push_back(clip);
    if (i % 7 != 1 && i % 5 != 3) extraClips.push_back(clip);
  }

  // The sets: the read clips one by one and joined; each real set as one recording.
  std::vector<std::pair<std::string, Clip>> work;
  if (contains(sets, "read") || contains(sets, "read-joined")) {
    if (contains(sets, "read")) {
      for (const Clip& clip : readClips) work.push_back({"read", clip});
    }
    auto joined = join("read-joined", readClips, dir, 0.8);
    if (!joined) return 1;
    work.push_back({"read", *joined});
  }
  if (contains(sets, "real-tune")) {
    auto joined = join("real-tune", tuneClips, dir, 0.5);
    if (!joined) return 1;
    work.push_back({"real-tune", *joined});
  }
  if (contains(sets, "real-extra")) {
    // The other prompts (neither tuning nor held-out), as recordings of about two minutes each:
    // more of the same speaker for tuning the adaptation.
    std::vector<Clip> part;
    double seconds = 0;
    int index = 0;
    for (size_t i = 0; i < extraClips.size(); ++i) {
      part.push_back(extraClips[i]);
      seconds += extraClips[i].seconds + 0.5;
      if (seconds >= 120 || i + 1 == extraClips.size()) {
        if (seconds >= 60) {
          auto joined = join("real-extra-" + std::to_string(++index), part, dir, 0.5);
          if (!joined) return 1;
          work.push_back({"real-extra", *joined});
        }
        part.clear();
        seconds = 0;
      }
    }
  }
  if (contains(sets, "real-held-out")) {
    auto joined = join("real-held-out", heldOutClips, dir, 0.5);
    if (!joined) return 1;
    work.push_back({"real-held-out", *joined});
  }
  if (contains(sets, "real-3min")) {
    std::vector<Clip> clips = heldOutClips;
    double seconds = 0;
    for (const Clip& clip : clips) seconds += clip.seconds + 0.5;
    for (size_t i = 0; i < tuneClips.size() && seconds < 180; ++i) {
      clips.push_back(tuneClips[i]);
      seconds += tuneClips[i].seconds + 0.5;
    }
    auto joined = join("real-3min", clips, dir, 0.5);
    if (!joined) return 1;
    work.push_back({"real-3min", *joined});
  }
  if (contains(sets, "two-voices")) {
    if (access(kEspeak.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "%s is missing: run scripts/setup.sh\n", kEspeak.c_str());
      return 1;
    }
    std::vector<Clip> turns;
    for (size_t i = 0; i < heldOutClips.size(); ++i) {
      turns.push_back(heldOutClips[i]);
      if (i >= extraClips.size()) continue;
      Clip spoken = extraClips[i];
      const std::string raw = (dir / ("espeak-" + std::to_string(i) + ".wav")).string();
      spoken.path = (dir / ("espeak-" + std::to_string(i) + "-16k.wav")).string();
      const Child made = runChild({kEspeak, "-v", "en-us", "-w", raw, spoken.reference});
      if (made.status != 0 ||
          !ffmpeg("-i " + raw + " -ar 16000 -ac 1 -c:a pcm_s16le " + spoken.path)) {
        return 1;
      }
      spoken.seconds = wavSeconds(spoken.path);
      turns.push_back(spoken);
    }
    auto joined = join("two-voices", turns, dir, 0.5);
    if (!joined) return 1;
    work.push_back({"two-voices", *joined});
  }

  std::vector<Engine> engines;
  for (const std::string& name : engineNames) {
    if (name == "peer") {
      engines.push_back(
          {"peer", [](const std::string& path) {
             const Child child = runChild({kPeer, "-infile", path});
             return Outcome{child.out, child.status == 0, child.cpuSeconds, child.wallSeconds};
           }});
    } else if (name == "one" || name == "two") {
      PocketsphinxSettings settings = tuned;
      settings.adaptation.enabled = name == "two";
      if (verbose && name == "two") {
        settings.adaptationObserver = [](const norvane::speech::AdaptationReport& report) {
          std::printf("    adaptation: %s%s\n", report.used ? "used, " : "",
                      report.used ? report.description.c_str() : report.reason.c_str());
        };
      }
      engines.push_back({name, [settings](const std::string& path) {
                           return recognizeInProcess(settings, path);
                         }});
    }
  }

  // Wait (up to two minutes) for the shared machine to calm down.
  double load = busyCores();
  for (int waited = 0; load >= 0.15 && waited < maxWaitSeconds; ++waited) load = busyCores();
  std::printf(
      "speech_bench: %zu read clips, %zu tuning prompts, %zu held-out prompts; %d runs, engines "
      "alternating; busy cores before start: %.2f (other work on the machine skews wall times)\n",
      readClips.size(), tuneClips.size(), heldOutClips.size(), runs, load);
  std::printf("decoder options:");
  for (const auto& [name, value] : tuned.options)
    std::printf(" %s %s", name.c_str(), value.c_str());
  std::printf(" (threads %d)\n", tuned.threads);

  // measures[work index][engine index] over the runs.
  std::vector<std::vector<std::vector<Measure>>> measures(
      work.size(), std::vector<std::vector<Measure>>(engines.size()));
  for (int run = 0; run < runs; ++run) {
    for (size_t w = 0; w < work.size(); ++w) {
      for (size_t e = 0; e < engines.size(); ++e) {
        measures[w][e].push_back(measure(engines[e], work[w].second, verbose && run == 0));
      }
    }
  }

  std::printf("\n%-14s %-14s %7s %-7s %7s %9s  %-20s %-20s\n", "set", "clip", "seconds", "engine",
              "WER", "errors", "RTF cpu min/med/max", "RTF wall min/med/max");
  std::map<std::pair<std::string, size_t>, std::vector<Measure>> totals;  // (set, engine) per run
  auto printRow = [&](const std::string& set, const std::string& clip, double seconds,
                      const std::string& engine, const std::vector<Measure>& perRun) {
    std::vector<double> cpu, wall;
    for (const Measure& m : perRun) {
      cpu.push_back(m.cpuSeconds / m.audioSeconds);
      wall.push_back(m.wallSeconds / m.audioSeconds);
    }
    const Measure& first = perRun.front();
    const bool varies = std::any_of(perRun.begin(), perRun.end(),
                                    [&](const Measure& m) { return m.errors != first.errors; });
    char errors[32];
    std::snprintf(errors, sizeof errors, "%zu/%zu", first.errors, first.referenceWords);
    std::printf("%-14s %-14s %7.1f %-7s %6.1f%% %9s  %-20s %-20s%s\n", set.c_str(), clip.c_str(),
                seconds, engine.c_str(),
                100.0 * first.errors / std::max<size_t>(1, first.referenceWords), errors,
                spread(cpu).c_str(), spread(wall).c_str(),
                first.failures ? "  (failed)"
                : varies       ? "  (errors differ between runs)"
                               : "");
  };
  for (size_t w = 0; w < work.size(); ++w) {
    const auto& [set, clip] = work[w];
    for (size_t e = 0; e < engines.size(); ++e) {
      printRow(set, clip.name, clip.seconds, engines[e].name, measures[w][e]);
      // Totals over the separate read clips (the joined one is its own row).
      if (clip.name == "read-joined") continue;
      auto& total = totals[{set, e}];
      total.resize(measures[w][e].size());
      for (size_t r = 0; r < measures[w][e].size(); ++r) {
        const Measure& m = measures[w][e][r];
        total[r].errors += m.errors;
        total[r].referenceWords += m.referenceWords;
        total[r].audioSeconds += m.audioSeconds;
        total[r].cpuSeconds += m.cpuSeconds;
        total[r].wallSeconds += m.wallSeconds;
        total[r].failures += m.failures;
      }
    }
  }
  std::printf("\noverall (the read set: its clips one by one)\n");
  std::map<std::pair<std::string, size_t>, double> medianCpu, medianWall;
  for (const auto& [key, perRun] : totals) {
    const auto& [set, e] = key;
    printRow(set, "all", perRun.front().audioSeconds, engines[e].name, perRun);
    std::vector<double> cpu, wall;
    for (const Measure& m : perRun) {
      cpu.push_back(m.cpuSeconds / m.audioSeconds);
      wall.push_back(m.wallSeconds / m.audioSeconds);
    }
    medianCpu[key] = median(cpu);
    medianWall[key] = median(wall);
  }
  for (size_t e = 0; e < engines.size(); ++e) {
    if (engines[e].name == "peer") continue;
    for (size_t p = 0; p < engines.size(); ++p) {
      if (engines[p].name != "peer") continue;
      for (const std::string& set : sets) {
        if (!medianCpu.count({set, e}) || !medianCpu.count({set, p})) continue;
        std::printf("%s / peer on %s, median RTF: cpu %.2f, wall %.2f\n", engines[e].name.c_str(),
                    set.c_str(), medianCpu[{set, e}] / medianCpu[{set, p}],
                    medianWall[{set, e}] / medianWall[{set, p}]);
      }
    }
  }

  if (longFile) {
    // The shipped program, as the studio runs it, on at least 30 minutes of speech.
    std::vector<Clip> everything = readClips;
    everything.insert(everything.end(), prompts.begin(), prompts.end());
    double seconds = 0;
    for (const Clip& clip : everything) seconds += clip.seconds + 0.5;
    const int repeat = static_cast<int>(1800.0 / seconds) + 1;
    auto joined = join("long", everything, dir, 0.5, repeat);
    if (!joined) return 1;
    for (const char* adaptation : {"off", "on"}) {
      const Child child =
          runChild({NORVANE_SPEECH_PROGRAM, joined->path, "en-US"},
                   {std::string(norvane::speech::kAdaptationVariable) + "=" + adaptation});
      double lastEnd = 0;
      size_t items = 0;
      std::string text;
      try {
        const nlohmann::json captions = nlohmann::json::parse(child.out);
        items = captions.size();
        if (items > 0) lastEnd = captions.back().at("end").get<double>();
        for (const auto& item : captions) text += item.at("text").get<std::string>() + " ";
      } catch (const std::exception&) {
      }
      const auto reference = words(joined->reference);
      const size_t errors = editDistance(reference, words(text));
      std::printf(
          "\nlong file, %s: %.1f min, norvane-speech status %d, %zu captions, last ends at %.1f "
          "s; WER %.1f%% (%zu/%zu); wall %.1f s (RTF %.3f), cpu %.1f s (RTF %.3f)\n",
          std::strcmp(adaptation, "on") == 0 ? "two passes" : "one pass", joined->seconds / 60,
          child.status, items, lastEnd, 100.0 * errors / std::max<size_t>(1, reference.size()),
          errors, reference.size(), child.wallSeconds, child.wallSeconds / joined->seconds,
          child.cpuSeconds, child.cpuSeconds / joined->seconds);
    }
  }

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
