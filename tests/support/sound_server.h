#pragma once

// A private PulseAudio daemon for tests: its own socket, runtime and home directories, with the
// test sinks and sources below. Several test binaries may each run one at the same time.
//
//   sink sys_sink     stereo 48 kHz, the default sink (what "system audio" records)
//   sink mic_feed     mono 48 kHz; its monitor is remapped into source virtual_mic (the default
//                     source, description "Virtual Microphone")
//   sink mic6_feed    6 channels 48 kHz; remapped into source mic6 (6 channels, description
//                     "Six Channel Microphone")
//   source sine_mic   a 440 Hz sine source (description "Sine Microphone")
//
// Every null sink keeps a silent low-latency stream playing, because an idle null sink advances
// in 2-second blocks and its monitor would deliver the first audio up to 2 s late.
//
// Children get SIGTERM when the thread that started them ends (PR_SET_PDEATHSIG), so a killed
// test leaves nothing behind: start the server from the test's main thread.
//
// Use: auto server = SoundServer::start(); ASSERT_TRUE(server.ok()) << ...;
// then point clients at (*server)->serverAddress() (PulseAudio's PULSE_SERVER form).

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace norvane::test {

class SoundServer {
 public:
  // A child process started by the server helper; stopped (SIGINT, then SIGKILL after a grace
  // period) when destroyed unless it has already ended.
  class Process {
   public:
    Process() = default;
    explicit Process(pid_t pid) : pid_(pid) {}
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&& other) noexcept : pid_(other.pid_), exitStatus_(other.exitStatus_) {
      other.pid_ = -1;
    }
    Process& operator=(Process&& other) noexcept;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // Waits up to `timeoutMs` for the process to end on its own; returns its exit status (0 on
    // success, 128 + signal when killed) or -1 when it is still running.
    int wait(int timeoutMs);
    // Sends `signal`, waits up to 3 s, then kills. Returns the exit status as wait() does.
    int stop(int signal = 2 /* SIGINT */);

   private:
    pid_t pid_ = -1;
    int exitStatus_ = -1;
  };

  // Starts the daemon and its keep-alive streams and waits until it answers. Fails with a
  // description that includes the tail of the daemon's log.
  static Result<std::unique_ptr<SoundServer>> start();
  // Stops every child in reverse order of starting and removes the private directory.
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // "unix:<dir>/pulse.sock": the value for PULSE_SERVER.
  const std::string& serverAddress() const { return address_; }
  const std::string& directory() const { return dir_; }
  // Variables a client process needs to reach this server (PULSE_SERVER), to add to its
  // environment.
  std::map<std::string, std::string> clientEnvironment() const;
  // The current environment with clientEnvironment() applied, as "KEY=VALUE" strings.
  std::vector<std::string> childEnvironment() const;
  // Sets PULSE_SERVER in this process, for in-process clients that follow libpulse's usual
  // rules. Call it before any thread that reads the environment is started.
  void exportToProcess() const;

  // Plays a WAV file into `sink` with paplay and waits until it has been played.
  Status play(const std::string& sink, const std::string& wavPath);
  // Starts paplay and returns at once.
  Result<Process> playAsync(const std::string& sink, const std::string& wavPath);
  // Runs `pactl <args>` against this server and waits for it; fails when pactl fails.
  Status pactl(const std::vector<std::string>& args);
  // Stops the daemon and its keep-alive streams now (clients see the server vanish).
  void stopDaemon();

  // Writes a 16-bit PCM WAV file holding a sine tone of `frequencyHz` at `amplitude` (0..1) in
  // every channel, after `leadingSilenceSeconds` of silence.
  static Status makeTone(const std::string& path, double frequencyHz, double seconds, int channels,
                         int sampleRate, double amplitude = 0.5,
                         double leadingSilenceSeconds = 0.0);

 private:
  SoundServer() = default;
  Result<Process> spawn(const std::vector<std::string>& argv, const std::string& logName,
                        bool clientEnv);
  std::string logTail() const;

  std::string dir_;
  std::string address_;
  Process daemon_;
  std::vector<Process> keepAlive_;  // started after the daemon, stopped before it
};

}  // namespace norvane::test
