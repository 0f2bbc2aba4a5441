/*
 * Runs a throwaway PulseAudio daemon in a temporary directory and drives it through the ordinary
 * command line clients. The start path writes a startup script, spawns the daemon, polls until it
 * answers, starts the silent streams if they are wanted, and only then resumes the null sinks.
 * Children go through one spawn helper, which decides whether they see this server's address or no
 * PulseAudio variables at all. The directory and address must therefore be set before the first
 * child starts, and the directory may go only after the children have stopped.
 */
#include "tests/support/sound_server.h"

#include <signal.h>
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

namespace norvane::test {

using namespace std::chrono_literals;

namespace {

// One budget for the whole startup: the daemon poll and the keep-alive poll share the deadline
// computed from it. The deadline is checked between attempts, so an attempt already under way can
// run past it.
constexpr std::chrono::milliseconds kReadyTimeout = 15s;

// WAV fields are little-endian, so the low byte goes first whatever the host's byte order: 0x1234
// is written as 34 12.
void put16(std::ofstream& out, uint16_t v) {
  const char b[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  out.write(b, 2);
}
void put32(std::ofstream& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

Result<ChildProcess> SoundServer::spawn(const std::vector<std::string>& argv,
                                        const std::string& logName, bool clientEnv,
                                        int stopSignal) {
  std::map<std::string, std::string> vars = {{"XDG_RUNTIME_DIR", dir_ + "/runtime"},
                                             {"HOME", dir_ + "/home"}};
  // Clients get the address explicitly. The daemon does not, since it is the server that creates
  // this socket.
  if (clientEnv) vars["PULSE_SERVER"] = address_;
  ChildProcess::Options options;
  options.argv = argv;
  options.env = environmentWith(vars);
  if (!clientEnv) {
    // Settings inherited from the developer's session, such as PULSE_SERVER, would otherwise reach
    // the daemon and tie it to the desktop's own sound setup.
    std::erase_if(options.env, [](const std::string& e) { return e.starts_with("PULSE_"); });
  }
  options.logPath = dir_ + "/" + logName;
  options.stopSignal = stopSignal;
  // SIGTERM rather than SIGKILL when the test dies: the daemon and its clients end cleanly.
  options.deathSignal = SIGTERM;
  return ChildProcess::spawn(options);
}

Result<std::unique_ptr<SoundServer>> SoundServer::start(Options serverOptions) {
  // Owned from the first line, so each early return below runs the destructor, which stops what
  // has been started and removes the directory.
  std::unique_ptr<SoundServer> server(new SoundServer());
  // Under /tmp rather than $TMPDIR: a unix socket path must stay below 108 bytes.
  char templ[] = "/tmp/norvane-pulse-XXXXXX";
  // On failure dir_ is still empty, which is how the destructor knows there is nothing to remove.
  if (mkdtemp(templ) == nullptr) return posixError("mkdtemp", errno);
  server->dir_ = templ;
  server->address_ = "unix:" + server->dir_ + "/pulse.sock";
  std::error_code ec;
  std::filesystem::create_directories(server->dir_ + "/runtime", ec);
  std::filesystem::create_directories(server->dir_ + "/home", ec);
  // A runtime directory has to be accessible to its owner alone, whatever the umask gave it.
  std::filesystem::permissions(server->dir_ + "/runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);

  const std::string script = server->dir_ + "/ci.pa";
  {
    // The inner block closes the stream, and so flushes the script, before the daemon is started
    // to read it.
    std::ofstream pa(script);
    // With .fail a command that fails ends the daemon's startup, so a missing module shows up as a
    // start error and not as a missing sink later. Order matters as well: each null sink is loaded
    // before the remapped source that names its monitor.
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

  // The daemon stays in the foreground so that it remains our direct child and can be waited for
  // and signalled. -n skips the default startup script, leaving only ours, and the idle time of -1
  // keeps it alive while no client is connected.
  auto daemon =
      server->spawn({"pulseaudio", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1",
                     "-n", "-F", script, "--log-target=file:" + server->dir_ + "/pa.log"},
                    "pa.out", false, SIGTERM);
  if (!daemon.ok()) return daemon.error();
  server->daemon_ = std::move(daemon.value());

  // Readiness: pactl answers. Polling, not sleeping a fixed time.
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (true) {
    if (server->pactl({"info"}).ok()) break;
    // A daemon that has already exited ends the wait at once, without using up the timeout.
    if (server->daemon_.wait(0ms) || std::chrono::steady_clock::now() >= deadline) {
      return makeError("SoundServer", 1,
                       "The PulseAudio daemon did not start:\n" + server->logTail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  struct KeepAlive {
    const char* sink;
    const char* channels;
  };
  // The script left the null sinks suspended, so they must be resumed on this path too, or they
  // would play nothing.
  if (!serverOptions.keepAlive) {
    for (const char* sink : {"sys_sink", "mic_feed", "mic6_feed"}) {
      Status resumed = server->pactl({"suspend-sink", sink, "0"});
      if (!resumed) return resumed.error();
    }
    return server;
  }
  for (const KeepAlive& k :
       {KeepAlive{"sys_sink", "2"}, KeepAlive{"mic_feed", "1"}, KeepAlive{"mic6_feed", "6"}}) {
    // Each stream is raw zeros from /dev/zero, which never ends, so it plays until stopped. The
    // channel count matches its sink, and the 20 ms latency is what keeps the sink's blocks short.
    auto p =
        server->spawn({"pacat", "-p", "-d", k.sink, "--latency-msec=20", "--raw", "--rate=48000",
                       std::string("--channels=") + k.channels, "--format=s16le", "/dev/zero"},
                      std::string("keepalive-") + k.sink + ".log", true, SIGINT);
    if (!p.ok()) return p.error();
    server->keepAlive_.push_back(std::move(p.value()));
  }
  // The keep-alive streams must be playing before a test relies on prompt monitor audio.
  while (true) {
    std::string out = server->dir_ + "/inputs.txt";
    // The shell truncates the output file on every attempt, so the line count below belongs to
    // this attempt alone.
    auto p = server->spawn({"sh", "-c", "pactl list short sink-inputs > " + out}, "pactl.log", true,
                           SIGINT);
    // A timed-out wait yields no value, which does not compare equal to 0, so it counts as a
    // failed attempt and is retried.
    if (p.ok() && p->wait(10s) == 0) {
      std::ifstream in(out);
      int lines = 0;
      for (std::string line; std::getline(in, line);) ++lines;
      // pactl's short list prints one line per stream, so three lines mean that all three
      // keep-alive streams have connected.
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
  // Children come first, because they hold logs and the socket open in the directory removed
  // below.
  stopDaemon();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void SoundServer::stopDaemon() {
  // Players are stopped while the daemon still runs, so they can disconnect normally. The
  // destructor repeats this call after a test has made it, and then finds the list empty.
  for (auto it = keepAlive_.rbegin(); it != keepAlive_.rend(); ++it) it->stop(SIGINT);
  keepAlive_.clear();
  daemon_.stop(SIGTERM);
}

std::map<std::string, std::string> SoundServer::clientEnvironment() const {
  return {{"PULSE_SERVER", address_}};
}

std::vector<std::string> SoundServer::childEnvironment() const {
  return environmentWith(clientEnvironment());
}

void SoundServer::exportToProcess() const {
  // The final 1 replaces a value that is already set, so a developer's own PULSE_SERVER does not
  // win.
  setenv("PULSE_SERVER", address_.c_str(), 1);
}

Status SoundServer::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = spawn(argv, "pactl.log", true, SIGINT);
  if (!p.ok()) return p.error();
  // No exit within 10 s is turned into -1, so a hang is reported by the same error as a nonzero
  // exit.
  const int status = p->wait(10s).value_or(-1);
  if (status != 0) {
    return makeError("SoundServer", 3, "pactl failed with status " + std::to_string(status));
  }
  return Status::success();
}

Result<ChildProcess> SoundServer::playAsync(const std::string& sink, const std::string& wavPath) {
  return spawn({"paplay", "-d", sink, wavPath}, "paplay.log", true, SIGINT);
}

Status SoundServer::play(const std::string& sink, const std::string& wavPath) {
  auto p = playAsync(sink, wavPath);
  if (!p.ok()) return p.error();
  // The 60 s limit covers real-time playback, so a file longer than that fails here even if it
  // plays correctly.
  const int status = p->wait(60s).value_or(-1);
  if (status != 0) {
    return makeError("SoundServer", 4, "paplay failed with status " + std::to_string(status));
  }
  return Status::success();
}

std::string SoundServer::logTail() const {
  // The daemon's own log comes first and its captured output after it, so early failures printed
  // before logging began still appear. Of the joined lines the last 30 are kept: with 100 lines
  // the loop starts at index 70, and with 30 or fewer it starts at 0.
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
  // Both parts are rounded to whole frames separately. At 48000 Hz, 0.5 s of silence and 1 s of
  // tone give 24000 + 48000 = 72000 frames, which in stereo at 2 bytes a sample is 288000 data
  // bytes.
  const auto silent = static_cast<uint32_t>(std::llround(leadingSilenceSeconds * sampleRate));
  const auto toned = static_cast<uint32_t>(std::llround(seconds * sampleRate));
  const uint32_t frames = silent + toned;
  const uint32_t dataBytes = frames * static_cast<uint32_t>(channels) * 2;
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the fmt chunk and 8
  // for the data chunk header make 36.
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
      // Phase counts from the first toned frame, so the sine starts at zero and joins the silence
      // without a click.
      v = amplitude * std::sin(2 * std::numbers::pi * frequencyHz * (i - silent) / sampleRate);
    }
    // Clamping keeps an amplitude above 1 from overflowing 16 bits; the tone is clipped instead.
    // An amplitude of 0.5 peaks near 16384.
    const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    for (int c = 0; c < channels; ++c) put16(out, static_cast<uint16_t>(s));
  }
  out.close();
  // Checked after close, because buffered data may only fail to reach the disk at that point.
  if (!out) return posixError("write " + path, errno);
  return Status::success();
}

}  // namespace norvane::test
