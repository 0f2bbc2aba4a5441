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
// Children get SIGTERM when the thread that started them ends (see ChildProcess), so a killed test
// leaves nothing behind: start the server from the test's main thread.
//
// Use: auto server = SoundServer::start(); ASSERT_TRUE(server.ok()) << ...;
// then point clients at (*server)->serverAddress() (PulseAudio's PULSE_SERVER form).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "tests/support/child_process.h"

namespace norvane::test {

class SoundServer {
 public:
  struct Options {
    // The silent low-latency streams that keep every null sink prompt. Without them the sinks run
    // as an idle desktop's do while only high-latency players use them (long blocks, a source
    // that takes up to a couple of seconds to start): for tests of that start.
    bool keepAlive = true;
  };
  // Starts the daemon and its keep-alive streams and waits until it answers. Fails with a
  // description that includes the tail of the daemon's log.
  static Result<std::unique_ptr<SoundServer>> start(Options options);
  static Result<std::unique_ptr<SoundServer>> start() { return start(Options{}); }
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
  // Starts paplay and returns at once. The process is stopped with SIGINT (then SIGKILL after a
  // grace period) when destroyed unless it has ended.
  Result<ChildProcess> playAsync(const std::string& sink, const std::string& wavPath);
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
  // Starts `argv` with its output appended to `logName` in the private directory, in this
  // server's runtime and home directories (with PULSE_SERVER pointing here when `clientEnv`).
  Result<ChildProcess> spawn(const std::vector<std::string>& argv, const std::string& logName,
                             bool clientEnv, int stopSignal);
  std::string logTail() const;

  std::string dir_;
  std::string address_;
  ChildProcess daemon_;
  std::vector<ChildProcess> keepAlive_;  // started after the daemon, stopped before it
};

}  // namespace norvane::test
