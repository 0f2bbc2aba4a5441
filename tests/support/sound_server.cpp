#include "tests/support/sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

extern char** environ;

namespace norvane::test {
namespace {

constexpr int kReadyTimeoutMs = 15000;

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// `base` with each of `overrides` replacing or adding its variable.
std::vector<std::string> withVariables(std::vector<std::string> base,
                                       const std::map<std::string, std::string>& overrides) {
  std::erase_if(base, [&](const std::string& entry) {
    auto eq = entry.find('=');
    return overrides.count(entry.substr(0, eq)) > 0;
  });
  for (const auto& [key, value] : overrides) base.push_back(key + "=" + value);
  return base;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int statusFromWait(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

void put16(std::ofstream& out, uint16_t v) {
  const char b[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  out.write(b, 2);
}
void put32(std::ofstream& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

SoundServer::Process& SoundServer::Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    exitStatus_ = other.exitStatus_;
    other.pid_ = -1;
  }
  return *this;
}

int SoundServer::Process::wait(int timeoutMs) {
  if (pid_ <= 0) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int wstatus = 0;
    pid_t r = waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      exitStatus_ = r == pid_ ? statusFromWait(wstatus) : -1;
      pid_ = -1;
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int SoundServer::Process::stop(int signal) {
  if (pid_ <= 0) return exitStatus_;
  kill(pid_, signal);
  if (wait(3000) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait(3000);
  }
  return exitStatus_;
}

Result<SoundServer::Process> SoundServer::spawn(const std::vector<std::string>& argv,
                                                const std::string& logName, bool clientEnv) {
  std::map<std::string, std::string> vars = {{"XDG_RUNTIME_DIR", dir_ + "/runtime"},
                                             {"HOME", dir_ + "/home"}};
  if (clientEnv) vars["PULSE_SERVER"] = address_;
  std::vector<std::string> env = withVariables(currentEnvironment(), vars);
  if (!clientEnv) std::erase_if(env, [](const std::string& e) { return e.starts_with("PULSE_"); });
  std::vector<std::string> args = argv;
  std::vector<char*> cargs = cStrings(args);
  std::vector<char*> cenv = cStrings(env);

  const std::string logPath = dir_ + "/" + logName;
  // fork + exec rather than posix_spawn, to ask for SIGTERM when the test process dies: a
  // crashed or killed test must not leave a daemon running. Only async-signal-safe calls
  // between fork and exec.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return posixError("fork " + argv[0], errno);
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvpe(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  return Process(pid);
}

Result<std::unique_ptr<SoundServer>> SoundServer::start() {
  std::unique_ptr<SoundServer> server(new SoundServer());
  // Under /tmp rather than $TMPDIR: a unix socket path must stay below 108 bytes.
  char templ[] = "/tmp/norvane-pulse-XXXXXX";
  if (mkdtemp(templ) == nullptr) return posixError("mkdtemp", errno);
  server->dir_ = templ;
  server->address_ = "unix:" + server->dir_ + "/pulse.sock";
  std::error_code ec;
  std::filesystem::create_directories(server->dir_ + "/runtime", ec);
  std::filesystem::create_directories(server->dir_ + "/home", ec);
  std::filesystem::permissions(server->dir_ + "/runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);

  const std::string script = server->dir_ + "/ci.pa";
  {
    std::ofstream pa(script);
    pa << ".fail\n"
       << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << server->dir_
       << "/pulse.sock\n"
       << "load-module module-null-sink sink_name=sys_sink rate=48000 channels=2"
          " sink_properties='device.description=\"System Output\"'\n"
       << "load-module module-null-sink sink_name=mic_feed rate=48000 channels=1"
          " sink_properties='device.description=\"Microphone Feed\"'\n"
       << "load-module module-remap-source master=mic_feed.monitor source_name=virtual_mic"
          " source_properties='device.description=\"Virtual Microphone\"'\n"
       << "load-module module-null-sink sink_name=mic6_feed rate=48000 channels=6"
          " sink_properties='device.description=\"Six Channel Feed\"'\n"
       << "load-module module-remap-source master=mic6_feed.monitor source_name=mic6 channels=6"
          " source_properties='device.description=\"Six Channel Microphone\"'\n"
       << "load-module module-sine-source source_name=sine_mic rate=48000 frequency=440\n"
       << "update-source-proplist sine_mic device.description=\"Sine Microphone\"\n"
       // Suspended until the keep-alive streams play: see start().
       << "suspend-sink sys_sink 1\n"
       << "suspend-sink mic_feed 1\n"
       << "suspend-sink mic6_feed 1\n"
       << "set-default-sink sys_sink\n"
       << "set-default-source virtual_mic\n";
    if (!pa) return posixError("write " + script, errno);
  }

  auto daemon =
      server->spawn({"pulseaudio", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1",
                     "-n", "-F", script, "--log-target=file:" + server->dir_ + "/pa.log"},
                    "pa.out", false);
  if (!daemon.ok()) return daemon.error();
  server->daemon_ = std::move(daemon.value());

  // Readiness: pactl answers. Polling, not sleeping a fixed time.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  while (true) {
    if (server->pactl({"info"}).ok()) break;
    if (server->daemon_.wait(0) != -1 || std::chrono::steady_clock::now() >= deadline) {
      return makeError("SoundServer", 1,
                       "The PulseAudio daemon did not start:\n" + server->logTail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  struct KeepAlive {
    const char* sink;
    const char* channels;
  };
  for (const KeepAlive& k :
       {KeepAlive{"sys_sink", "2"}, KeepAlive{"mic_feed", "1"}, KeepAlive{"mic6_feed", "6"}}) {
    auto p =
        server->spawn({"pacat", "-p", "-d", k.sink, "--latency-msec=20", "--raw", "--rate=48000",
                       std::string("--channels=") + k.channels, "--format=s16le", "/dev/zero"},
                      std::string("keepalive-") + k.sink + ".log", true);
    if (!p.ok()) return p.error();
    server->keepAlive_.push_back(std::move(p.value()));
  }
  // The keep-alive streams must be playing before a test relies on prompt monitor audio.
  while (true) {
    std::string out = server->dir_ + "/inputs.txt";
    auto p =
        server->spawn({"sh", "-c", "pactl list short sink-inputs > " + out}, "pactl.log", true);
    if (p.ok() && p->wait(10000) == 0) {
      std::ifstream in(out);
      int lines = 0;
      for (std::string line; std::getline(in, line);) ++lines;
      if (lines >= 3) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return makeError("SoundServer", 2,
                       "The keep-alive streams did not start:\n" + server->logTail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A null sink without streams renders 2 s ahead of the clock, and only drains that lead in
  // real time once a low-latency stream joins: its monitor would deliver everything up to 2 s
  // late. Resuming a suspended null sink restarts its clock at the present, with the keep-alive
  // streams' low latency already in force.
  for (const char* sink : {"sys_sink", "mic_feed", "mic6_feed"}) {
    Status resumed = server->pactl({"suspend-sink", sink, "0"});
    if (!resumed) return resumed.error();
  }
  return server;
}

SoundServer::~SoundServer() {
  stopDaemon();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void SoundServer::stopDaemon() {
  for (auto it = keepAlive_.rbegin(); it != keepAlive_.rend(); ++it) it->stop(SIGINT);
  keepAlive_.clear();
  daemon_.stop(SIGTERM);
}

std::map<std::string, std::string> SoundServer::clientEnvironment() const {
  return {{"PULSE_SERVER", address_}};
}

std::vector<std::string> SoundServer::childEnvironment() const {
  return withVariables(currentEnvironment(), clientEnvironment());
}

void SoundServer::exportToProcess() const {
  setenv("PULSE_SERVER", address_.c_str(), 1);
}

Status SoundServer::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = spawn(argv, "pactl.log", true);
  if (!p.ok()) return p.error();
  int status = p->wait(10000);
  if (status != 0) {
    return makeError("SoundServer", 3, "pactl failed with status " + std::to_string(status));
  }
  return Status::success();
}

Result<SoundServer::Process> SoundServer::playAsync(const std::string& sink,
                                                    const std::string& wavPath) {
  return spawn({"paplay", "-d", sink, wavPath}, "paplay.log", true);
}

Status SoundServer::play(const std::string& sink, const std::string& wavPath) {
  auto p = playAsync(sink, wavPath);
  if (!p.ok()) return p.error();
  int status = p->wait(60000);
  if (status != 0) {
    return makeError("SoundServer", 4, "paplay failed with status " + std::to_string(status));
  }
  return Status::success();
}

std::string SoundServer::logTail() const {
  std::ifstream in(dir_ + "/pa.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::ifstream out(dir_ + "/pa.out");
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  std::ostringstream tail;
  for (size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) {
    tail << lines[i] << "\n";
  }
  return tail.str();
}

Status SoundServer::makeTone(const std::string& path, double frequencyHz, double seconds,
                             int channels, int sampleRate, double amplitude,
                             double leadingSilenceSeconds) {
  if (channels < 1 || sampleRate < 1 || seconds < 0 || leadingSilenceSeconds < 0) {
    return makeError("SoundServer", 5, "Invalid tone parameters.");
  }
  const auto silent = static_cast<uint32_t>(std::llround(leadingSilenceSeconds * sampleRate));
  const auto toned = static_cast<uint32_t>(std::llround(seconds * sampleRate));
  const uint32_t frames = silent + toned;
  const uint32_t dataBytes = frames * static_cast<uint32_t>(channels) * 2;
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  put32(out, 36 + dataBytes);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, static_cast<uint16_t>(channels));
  put32(out, static_cast<uint32_t>(sampleRate));
  put32(out, static_cast<uint32_t>(sampleRate * channels * 2));
  put16(out, static_cast<uint16_t>(channels * 2));
  put16(out, 16);
  out.write("data", 4);
  put32(out, dataBytes);
  for (uint32_t i = 0; i < frames; ++i) {
    double v = 0;
    if (i >= silent) {
      v = amplitude * std::sin(2 * std::numbers::pi * frequencyHz * (i - silent) / sampleRate);
    }
    const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    for (int c = 0; c < channels; ++c) put16(out, static_cast<uint16_t>(s));
  }
  out.close();
  if (!out) return posixError("write " + path, errno);
  return Status::success();
}

}  // namespace norvane::test
