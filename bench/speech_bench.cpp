// Word error rate and real-time factor of norvane-speech beside pocketsphinx_continuous (Debian's
// pocketsphinx package: the same engine and model with its stock settings, its own voice activity
// detection and its two-pass search), measured in the same run, alternating, on the recordings of
// Debian's pocketsphinx-testdata that come with transcripts:
//   - librivox/*.wav with librivox/transcription (5 read sentences, 24.7 s),
//   - cards/*.wav with cards/cards.transcription (5 short phrases, 9.7 s),
//   - goforward.raw, "go forward ten meters" (the sentence of the package's goforward.gram and
//     goforward.fsg that its own tests decode this file with; 2.8 s).
// Each clip is run on its own (one process per clip, model load included), and all clips are
// also joined into one recording with 0.8 s pauses, as a longer recording would reach the tools.
//
//   speech_bench [--runs N] [--verbose]
//
// RTF is CPU seconds (user + system of the child) per second of audio; wall RTF is elapsed time
// per second of audio. Both engines' words are compared after lower-casing, dropping full stops and
// writing "mr" as "mister" (the dictionary's spelling of the transcripts' word).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const std::string kData = "/usr/share/pocketsphinx/test/data";
const std::string kPeer = "/usr/bin/pocketsphinx_continuous";

struct Clip {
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

// Runs a program, keeps its standard output, discards its standard error, and measures it.
Child runChild(const std::vector<std::string>& command) {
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
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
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

std::vector<std::string> words(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '.') c = ' ';
  }
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string word;
  while (in >> word) out.push_back(word == "mr" ? "mister" : word);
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

std::string ourText(const std::string& json) {
  std::string text;
  try {
    for (const auto& item : nlohmann::json::parse(json))
      text += item.at("text").get<std::string>() + " ";
  } catch (const std::exception&) {
    return "<unreadable output>";
  }
  return text;
}

struct Engine {
  std::string name;
  std::function<std::vector<std::string>(const std::string&)> command;
  std::function<std::string(const std::string&)> text;
};

struct Measure {
  size_t errors = 0;
  size_t referenceWords = 0;
  double audioSeconds = 0;
  double cpuSeconds = 0;
  double wallSeconds = 0;
  int failures = 0;
};

Measure measure(const Engine& engine, const std::vector<Clip>& clips, bool verbose) {
  Measure m;
  for (const Clip& clip : clips) {
    const Child child = runChild(engine.command(clip.path));
    const std::string hypothesis = child.status == 0 ? engine.text(child.out) : "";
    if (child.status != 0) ++m.failures;
    const auto reference = words(clip.reference);
    const size_t errors = editDistance(reference, words(hypothesis));
    m.errors += errors;
    m.referenceWords += reference.size();
    m.audioSeconds += clip.seconds;
    m.cpuSeconds += child.cpuSeconds;
    m.wallSeconds += child.wallSeconds;
    if (verbose) {
      std::printf("  %-24s %2zu errors | %s\n", engine.name.c_str(), errors, hypothesis.c_str());
    }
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

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr, "usage: speech_bench [--runs N] [--verbose]\n");
      return 2;
    }
  }
  if (access(kPeer.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s is missing: run scripts/setup.sh\n", kPeer.c_str());
    return 1;
  }

  char pattern[] = "/tmp/speech-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;

  std::vector<Clip> clips;
  for (const auto& [id, text] : readTranscription(kData + "/librivox/transcription")) {
    clips.push_back({kData + "/librivox/" + id + ".wav", 0, text});
  }
  for (const auto& [id, text] : readTranscription(kData + "/cards/cards.transcription")) {
    clips.push_back({kData + "/cards/" + id + ".wav", 0, text});
  }
  const std::string goForward = (dir / "goforward.wav").string();
  if (!ffmpeg("-f s16le -ar 16000 -ac 1 -i " + kData + "/goforward.raw " + goForward)) return 1;
  clips.push_back({goForward, 0, "go forward ten meters"});
  for (Clip& clip : clips) clip.seconds = wavSeconds(clip.path);

  // All clips in one recording, 0.8 s of silence after each.
  const std::string pause = (dir / "pause.wav").string();
  if (!ffmpeg("-f lavfi -i anullsrc=r=16000:cl=mono -t 0.8 -c:a pcm_s16le " + pause)) return 1;
  std::ofstream list(dir / "list.txt");
  Clip joined{(dir / "joined.wav").string(), 0, ""};
  for (const Clip& clip : clips) {
    list << "file '" << clip.path << "'\nfile '" << pause << "'\n";
    joined.reference += clip.reference + " ";
  }
  list.close();
  if (!ffmpeg("-f concat -safe 0 -i " + (dir / "list.txt").string() + " -c:a pcm_s16le " +
              joined.path)) {
    return 1;
  }
  joined.seconds = wavSeconds(joined.path);

  const Engine peer{"pocketsphinx_continuous",
                    [](const std::string& path) {
                      return std::vector<std::string>{kPeer, "-infile", path};
                    },
                    [](const std::string& out) { return out; }};
  const Engine ours{"norvane-speech",
                    [](const std::string& path) {
                      return std::vector<std::string>{NORVANE_SPEECH_PROGRAM, path, "en-US"};
                    },
                    ourText};

  // Wait (up to two minutes) for the shared machine to calm down.
  double load = busyCores();
  for (int waited = 0; load >= 0.15 && waited < 120; ++waited) load = busyCores();

  double wordCount = 0;
  double clipSeconds = 0;
  for (const Clip& clip : clips) {
    wordCount += static_cast<double>(words(clip.reference).size());
    clipSeconds += clip.seconds;
  }
  std::printf(
      "speech_bench: %zu clips (%.1f s, %.0f words) run one by one, and all of them joined "
      "(%.1f s); %d runs, engines alternating; busy cores before start: %.2f\n",
      clips.size(), clipSeconds, wordCount, joined.seconds, runs, load);

  struct Row {
    std::string set;
    const Engine* engine;
    std::vector<Measure> measures;
  };
  std::vector<Row> rows = {
      {"clips", &peer, {}}, {"clips", &ours, {}}, {"joined", &peer, {}}, {"joined", &ours, {}}};
  for (int run = 0; run < runs; ++run) {
    const bool verboseRun = verbose && run == 0;
    for (Row& row : rows) {
      if (verboseRun) std::printf("%s, %s:\n", row.set.c_str(), row.engine->name.c_str());
      row.measures.push_back(
          measure(*row.engine, row.set == "clips" ? clips : std::vector<Clip>{joined}, verboseRun));
    }
  }

  std::printf("\n%-7s %-24s %6s %9s  %-20s %-20s\n", "set", "engine", "WER", "errors",
              "RTF cpu min/med/max", "RTF wall min/med/max");
  std::vector<double> medianCpu;
  for (const Row& row : rows) {
    std::vector<double> cpu, wall;
    for (const Measure& m : row.measures) {
      cpu.push_back(m.cpuSeconds / m.audioSeconds);
      wall.push_back(m.wallSeconds / m.audioSeconds);
    }
    const Measure& first = row.measures.front();
    const bool varies = std::any_of(row.measures.begin(), row.measures.end(),
                                    [&](const Measure& m) { return m.errors != first.errors; });
    char errors[32];
    std::snprintf(errors, sizeof errors, "%zu/%zu", first.errors, first.referenceWords);
    std::printf("%-7s %-24s %5.1f%% %9s  %-20s %-20s%s\n", row.set.c_str(),
                row.engine->name.c_str(), 100.0 * first.errors / first.referenceWords, errors,
                spread(cpu).c_str(), spread(wall).c_str(),
                first.failures ? "  (some runs failed)"
                : varies       ? "  (errors differ between runs)"
                               : "");
    medianCpu.push_back(median(cpu));
  }
  std::printf(
      "\nnorvane-speech / pocketsphinx_continuous, median CPU RTF: clips %.2f, joined %.2f\n",
      medianCpu[1] / medianCpu[0], medianCpu[3] / medianCpu[2]);

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
