// norvane-capture recording system audio and a microphone for real: a private X desktop and a
// private PulseAudio server, the program driven through its standard streams, and the files
// checked with ffprobe and by decoding them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/sound_server.h"
#include "tests/support/virtual_desktop.h"

namespace norvane {
namespace {

using test::kCapture;
using test::readFile;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ChildProcess;
using test::runProcess;
using test::SoundServer;
using test::VirtualDesktop;
using namespace std::chrono_literals;

const std::string kFlashBeep = std::string(NORVANE_BIN_DIR) + "/../tests/norvane-flash-beep";
constexpr int kRate = 48000;
constexpr double kBeepHz = 1000;
constexpr double kBeepAmplitude = 0.5;

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Json probeStream(const std::string& path) {
  auto r = runProcess({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                       "stream=codec_name,sample_rate,channels,start_time,duration_ts,time_base",
                       "-of", "json", path});
  EXPECT_EQ(r.exitStatus, 0) << path << ": " << r.err;
  Json p = r.exitStatus == 0 ? Json::parse(r.out) : Json::object();
  EXPECT_EQ(p["streams"].size(), 1u) << path;
  return p["streams"].size() == 1 ? p["streams"][0] : Json::object();
}

// A stream's length in seconds, exactly as its track states it: duration_ts over the time base.
long double trackSeconds(const Json& stream) {
  std::string base = stream.value("time_base", "0/1");
  long double den = std::stold(base.substr(base.find('/') + 1));
  long double num = std::stold(base.substr(0, base.find('/')));
  return static_cast<long double>(stream.value("duration_ts", int64_t{0})) * num / den;
}

// The AAC encoder's nominal bit rates from the file's 'esds' box (its decoder configuration
// descriptor): {maximum, average}. ffprobe's bit_rate is what the (mostly silent) data came to,
// not the encoder's setting.
std::pair<uint32_t, uint32_t> esdsBitRates(const std::string& path) {
  const std::string data = readFile(path);
  size_t at = data.find("esds");
  if (at == std::string::npos) return {0, 0};
  // Descriptor tag 4 (DecoderConfigDescriptor): size (1 to 4 bytes, high bit = more), object
  // type, stream type, 24-bit buffer size, then the 32-bit maximum and average bit rates.
  for (size_t i = at + 4; i + 1 < data.size() && i < at + 64; ++i) {
    if (static_cast<uint8_t>(data[i]) != 0x04) continue;
    size_t j = i + 1;
    while (j < data.size() && (static_cast<uint8_t>(data[j]) & 0x80)) ++j;
    j += 1 + 1 + 1 + 3;  // last size byte, object type, stream type, buffer size
    if (j + 8 > data.size()) break;
    auto be32 = [&](size_t k) {
      return (static_cast<uint32_t>(static_cast<uint8_t>(data[k])) << 24) |
             (static_cast<uint32_t>(static_cast<uint8_t>(data[k + 1])) << 16) |
             (static_cast<uint32_t>(static_cast<uint8_t>(data[k + 2])) << 8) |
             static_cast<uint32_t>(static_cast<uint8_t>(data[k + 3]));
    };
    return {be32(j), be32(j + 4)};
  }
  return {0, 0};
}

// All channels of an audio file decoded to 32-bit float, interleaved.
std::vector<float> decodeAudio(const std::string& path) {
  auto r = runProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  std::vector<float> samples(r.out.size() / sizeof(float));
  std::memcpy(samples.data(), r.out.data(), samples.size() * sizeof(float));
  return samples;
}

// One channel of interleaved samples.
std::vector<float> channel(const std::vector<float>& interleaved, int channels, int which) {
  std::vector<float> out;
  for (size_t i = static_cast<size_t>(which); i < interleaved.size();
       i += static_cast<size_t>(channels)) {
    out.push_back(interleaved[i]);
  }
  return out;
}

// Seconds at which the beeps start: the first sample over a quarter of the beep's amplitude
// after at least half a second below it, moved back by the time a sine starting at phase 0 takes
// to reach that level.
std::vector<double> beepOnsets(const std::vector<float>& mono) {
  const double threshold = 0.25 * kBeepAmplitude;
  const double rise = std::asin(0.25) / (2 * std::numbers::pi * kBeepHz);
  std::vector<double> onsets;
  std::optional<size_t> lastLoud;
  for (size_t i = 0; i < mono.size(); ++i) {
    if (std::abs(mono[i]) <= threshold) continue;
    if (!lastLoud || i - *lastLoud >= static_cast<size_t>(kRate / 2)) {
      onsets.push_back(static_cast<double>(i) / kRate - rise);
    }
    lastLoud = i;
  }
  return onsets;
}

// Amplitude of the `hz` component of `x[from, from + n)` (Goertzel); `n` a whole number of periods.
double toneAmplitude(const std::vector<float>& x, size_t from, size_t n, double hz) {
  const double w = 2 * std::numbers::pi * hz / kRate;
  double re = 0, im = 0;
  for (size_t i = 0; i < n && from + i < x.size(); ++i) {
    re += x[from + i] * std::cos(w * static_cast<double>(i));
    im -= x[from + i] * std::sin(w * static_cast<double>(i));
  }
  return 2 * std::hypot(re, im) / static_cast<double>(n);
}

// The video's frames: presentation time and mean brightness of a small grey version.
struct Frame {
  double t;
  double brightness;
};
std::vector<Frame> videoFrames(const std::string& path) {
  auto times =
      runProcess({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "frame=best_effort_timestamp_time", "-of", "csv=p=0", path});
  EXPECT_EQ(times.exitStatus, 0) << times.err;
  auto pixels = runProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0",
                            "-fps_mode", "passthrough", "-vf", "scale=32:18:flags=area,format=gray",
                            "-f", "rawvideo", "-"});
  EXPECT_EQ(pixels.exitStatus, 0) << pixels.err;
  std::vector<Frame> frames;
  std::istringstream lines(times.out);
  const size_t size = 32 * 18;
  size_t index = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.find_first_not_of("0123456789.,") != std::string::npos) continue;
    if ((index + 1) * size > pixels.out.size()) break;
    double sum = 0;
    for (size_t i = 0; i < size; ++i) sum += static_cast<uint8_t>(pixels.out[index * size + i]);
    frames.push_back({std::stod(line), sum / static_cast<double>(size)});
    ++index;
  }
  EXPECT_EQ(index * size, pixels.out.size()) << "frames decoded and time stamps differ in number";
  return frames;
}

// A 16-bit WAV whose channel c holds parts[k].hz[c] at parts[k].amplitude for parts[k].seconds.
struct WavPart {
  double seconds;
  std::vector<double> hz;  // one per channel
  double amplitude;
};
void writeWav(const std::string& path, int channels, const std::vector<WavPart>& parts) {
  std::vector<int16_t> data;
  for (const WavPart& part : parts) {
    const auto frames = static_cast<size_t>(part.seconds * kRate);
    for (size_t i = 0; i < frames; ++i) {
      for (int c = 0; c < channels; ++c) {
        const double v =
            part.amplitude * std::sin(2 * std::numbers::pi * part.hz[static_cast<size_t>(c)] *
                                      static_cast<double>(i) / kRate);
        data.push_back(static_cast<int16_t>(std::lround(v * 32767)));
      }
    }
  }
  std::ofstream out(path, std::ios::binary);
  auto put = [&](uint32_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) out.put(static_cast<char>((v >> (8 * b)) & 0xff));
  };
  const auto bytes = static_cast<uint32_t>(data.size() * 2);
  out.write("RIFF", 4);
  put(36 + bytes, 4);
  out.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);
  put(static_cast<uint32_t>(channels), 2);
  put(kRate, 4);
  put(static_cast<uint32_t>(kRate * channels * 2), 4);
  put(static_cast<uint32_t>(channels * 2), 2);
  put(16, 2);
  out.write("data", 4);
  put(bytes, 4);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(bytes));
}

class AudioRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sound = SoundServer::start();
    ASSERT_TRUE(sound.ok()) << sound.error().fullDescription();
    sound_ = std::move(*sound);
    // Helpers started on the desktop (the flash-and-beep program) inherit the server address.
    sound_->exportToProcess();
    auto desktop = VirtualDesktop::start();
    ASSERT_TRUE(desktop.ok()) << desktop.error().fullDescription();
    desktop_ = std::move(*desktop);
    dir_ = fs::temp_directory_path() /
           ("audio_recording_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    desktop_.reset();
    sound_.reset();
    fs::remove_all(dir_);
  }

  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", desktop_->displayName()}, {"PULSE_SERVER", sound_->serverAddress()}};
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string firstDisplay() {
    auto r = runProcess({kCapture, "--list"}, "", env());
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    const Json listing = Json::parse(r.out);
    for (const auto& s : listing["sources"]) {
      if (s["id"].get<std::string>().rfind("screen:", 0) == 0) return s["id"];
    }
    ADD_FAILURE() << "no display listed: " << r.out;
    return "";
  }
  // Keeps the screen changing, so that the recording starts and every grab has a new picture.
  void startMovingContent() {
    auto scene =
        desktop_->startProgram({VirtualDesktop::demoSceneProgram(), "--size", "320x180"}, true);
    ASSERT_TRUE(scene.ok()) << scene.error().fullDescription();
    auto ready = (*scene)->readLine(10s);
    ASSERT_TRUE(ready.ok() && ready->rfind("window", 0) == 0) << "the demo scene did not start";
  }

  // Starts a recording and waits for `started`; returns the host time at which it was read.
  int64_t record(ChildProcess& cap, Json start) {
    start["command"] = "start";
    cap.write(start.dump() + "\n");
    EXPECT_TRUE(cap.waitForLine("\"prepared\"", 30s)) << "no prepared event";
    EXPECT_TRUE(cap.waitForLine("\"started\"", 30s)) << "no started event";
    return monotonicNs();
  }
  Json stop(ChildProcess& cap) {
    cap.write("{\"command\":\"stop\"}\n");
    auto finished = cap.waitForLine("\"finished\"", 60s);
    EXPECT_TRUE(finished) << "no finished event";
    return finished ? Json::parse(*finished) : Json();
  }

  // An audio file of the recording: AAC at 48 kHz with `channels` channels at the encoder bit
  // rate `bitRate`, starting at the origin and lasting exactly as long as the screen video.
  void checkAudioFile(const std::string& audio, const Json& finished, int channels,
                      uint32_t bitRate) {
    SCOPED_TRACE(audio);
    Json a = probeStream(audio);
    Json v = probeStream(finished["video"]);
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["sample_rate"], "48000");
    EXPECT_EQ(a["channels"], channels);
    EXPECT_EQ(esdsBitRates(audio), std::make_pair(bitRate, bitRate));
    EXPECT_EQ(a["start_time"], "0.000000");
    EXPECT_EQ(v["start_time"], "0.000000");
    // The writer ends every track at the common end time to the sample: the audio track's
    // length in samples is exactly the recording's N/fps seconds (a whole number of samples at
    // 30 fps), and so is the video's.
    const long double duration = finished["duration"].get<double>();
    EXPECT_EQ(a["time_base"], "1/48000");
    const int64_t samples = a.value("duration_ts", int64_t{-1});
    EXPECT_EQ(samples, std::llround(duration * kRate));
    EXPECT_NEAR(static_cast<double>(trackSeconds(a) - trackSeconds(v)), 0.0, 1e-9);
    // A decoder plays whole AAC frames, so the decoded audio may run on past the track's end by
    // less than one frame (1024 samples).
    const auto decoded = static_cast<int64_t>(decodeAudio(audio).size()) / channels;
    EXPECT_GE(decoded, samples);
    EXPECT_LT(decoded, samples + 1024);
  }

  std::unique_ptr<SoundServer> sound_;
  std::unique_ptr<VirtualDesktop> desktop_;
  fs::path dir_;
};

// The beep of each flash-and-beep event sits in the system audio where the flash sits in the
// video, and a six-channel microphone is recorded as the clamped sum of its channels.
TEST_F(AudioRecordingTest, SystemAudioAndASixChannelMicrophoneLineUpWithTheScreen) {
  // The microphone's feed: six channels with tones of 0.1 at 400 to 1400 Hz, so that the mono sum
  // holds each at 0.1; then all six with the same 250 Hz tone at 0.5, whose sum (3.0) clamps.
  const std::vector<double> tones = {400, 600, 800, 1000, 1200, 1400};
  writeWav(path("mic.wav"), 6, {{1.2, tones, 0.1}, {0.8, std::vector<double>(6, 250), 0.5}});

  auto cap = std::make_unique<ChildProcess>(std::vector<std::string>{kCapture}, env());
  const std::string video = path("take.mp4");
  const int64_t sentNs = monotonicNs();
  const int64_t startedNs =
      record(*cap, {{"source", firstDisplay()},
                    {"video", video},
                    {"systemAudio", true},
                    {"microphone", "mic6"},
                    {"region", {{"x", 0}, {"y", 0}, {"width", 320}, {"height", 180}}}});

  // Two flashes with their beeps, 1.013 s apart (not a whole number of frame periods).
  auto scene =
      desktop_->startProgram({kFlashBeep, "--size", "320x180", "--first-ms", "600", "--period-ms",
                              "1013", "--count", "2", "--flash-ms", "300", "--beep-ms", "100"},
                             true);
  ASSERT_TRUE(scene.ok()) << scene.error().fullDescription();
  const int64_t micLaunchNs = monotonicNs();
  auto mic = sound_->playAsync("mic6_feed", path("mic.wav"));
  ASSERT_TRUE(mic.ok()) << mic.error().fullDescription();
  auto ready = (*scene)->readLine(20s);
  ASSERT_TRUE(ready.ok() && ready->rfind("ready", 0) == 0) << "the flash program did not start";
  struct Event {
    int64_t flashNs;  // middle of the span in which the screen turned white
    int64_t beepNs;   // the beep's play-out time
  };
  std::vector<Event> events;
  for (int i = 0; i < 2; ++i) {
    auto line = (*scene)->readLine(20s);
    ASSERT_TRUE(line.ok()) << "the flash program reported no event";
    std::istringstream in(*line);
    std::map<std::string, int64_t> kv;
    std::string word, key;
    in >> word >> word;  // "event <k>"
    for (int64_t value; in >> key >> value;) kv[key] = value;
    EXPECT_EQ(kv["beep_late"], 0) << *line;
    events.push_back({(kv["flash_begin"] + kv["flash_end"]) / 2, kv["beep"]});
  }
  EXPECT_EQ(mic->wait(20s), 0) << "paplay did not finish";
  std::this_thread::sleep_for(300ms);
  Json finished = stop(*cap);
  // Sound brings the sound server's module and the audio encoder's.
  const std::set<std::string> mapped = test::mappedLibraries(cap->pid());
  EXPECT_TRUE(mapped.count("pulse-audio.so") && mapped.count("audio-writers.so"));
  EXPECT_EQ(cap->finish().exitStatus, 0);

  EXPECT_EQ(finished["systemAudio"], video + ".system.m4a");
  EXPECT_EQ(finished["microphoneAudio"], video + ".microphone.m4a");
  checkAudioFile(video + ".system.m4a", finished, 2, 192000);
  checkAudioFile(video + ".microphone.m4a", finished, 1, 96000);

  // Sync: each flash happened between the last dark frame's grab and the first white frame's,
  // so its beep (less the flash program's own beep-minus-flash offset, well under a millisecond
  // normally) must fall there too. Tolerance 25 ms: audio stamps may stray from the sound
  // server's timing by up to the capture's 20 ms re-anchoring limit, and a frame is stamped just
  // before the X server serves the grab, a few ms early on a busy machine.
  const std::vector<float> system = decodeAudio(video + ".system.m4a");
  const std::vector<double> left = beepOnsets(channel(system, 2, 0));
  const std::vector<double> right = beepOnsets(channel(system, 2, 1));
  const std::vector<Frame> frames = videoFrames(video);
  std::vector<std::pair<double, double>> flashes;  // (last dark frame, first white frame)
  for (size_t i = 1; i < frames.size(); ++i) {
    if (frames[i].brightness > 140 && frames[i - 1].brightness <= 140) {
      flashes.emplace_back(frames[i - 1].t, frames[i].t);
    }
  }
  ASSERT_EQ(flashes.size(), 2u);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(right.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE("event " + std::to_string(k));
    const double truth = static_cast<double>(events[k].beepNs - events[k].flashNs) / 1e9;
    const double beep = left[k] - truth;
    EXPECT_GE(beep, flashes[k].first - 0.025)
        << "beep at " << left[k] << " s, flash frame at " << flashes[k].second;
    EXPECT_LE(beep, flashes[k].second + 0.025)
        << "beep at " << left[k] << " s, flash frame at " << flashes[k].second;
    if (right.size() == 2) {
      EXPECT_NEAR(right[k], left[k], 0.001);  // the beep is in both channels
    }
    // The same event seen from the host clock: the origin lies between the start command and
    // the `started` event, so the beep's place in the file is bounded by both.
    EXPECT_LE(left[k], static_cast<double>(events[k].beepNs - sentNs) / 1e9 + 0.025);
    EXPECT_GE(left[k], static_cast<double>(events[k].beepNs - startedNs) / 1e9 - 0.025);
  }

  // The microphone: the plain sum of the six channels, each tone at its own 0.1.
  const std::vector<float> mono = decodeAudio(video + ".microphone.m4a");
  size_t onset = 0;
  while (onset < mono.size() && std::abs(mono[onset]) < 0.05f) ++onset;
  ASSERT_LT(onset, mono.size()) << "the microphone file is silent";
  // paplay began after the origin; it takes a moment to start playing, on a busy machine a long
  // one.
  const double onsetSeconds = static_cast<double>(onset) / kRate;
  EXPECT_GE(onsetSeconds, static_cast<double>(micLaunchNs - startedNs) / 1e9);
  EXPECT_LE(onsetSeconds, static_cast<double>(micLaunchNs - sentNs) / 1e9 + 3.0);
  const size_t window = kRate / 2;  // 0.5 s: a whole number of periods of every tone
  const size_t tonesAt = onset + kRate / 4;
  for (double hz : tones) {
    EXPECT_NEAR(toneAmplitude(mono, tonesAt, window, hz), 0.1, 0.015) << hz << " Hz";
  }
  EXPECT_LT(toneAmplitude(mono, tonesAt, window, 500), 0.01);
  // The clamp: 3.0 × sin is beyond ±0.75 wherever |sin| > 1/4, 84 % of the time, and clamped
  // to ±1 there (AAC leaves a ripple of about ±0.1 on the flat tops). A mean of the channels
  // (0.5) would never pass 0.75; an unclamped sum would reach 3.0.
  const size_t clampAt = onset + static_cast<size_t>(1.2 * kRate) + kRate / 5;
  size_t high = 0;
  float peak = 0;
  for (size_t i = clampAt; i < clampAt + kRate / 2 && i < mono.size(); ++i) {
    if (std::abs(mono[i]) > 0.75f) ++high;
    peak = std::max(peak, std::abs(mono[i]));
  }
  EXPECT_GT(static_cast<double>(high) / (kRate / 2), 0.7);
  EXPECT_LT(peak, 1.2f);
}

// Audio files exist only for streams that delivered audio: without `systemAudio` there is no
// system file, and a microphone that delivers nothing (a suspended source) leaves no file.
TEST_F(AudioRecordingTest, OnlyStreamsThatDeliveredAudioGetAFile) {
  startMovingContent();
  ASSERT_TRUE(sound_->pactl({"suspend-source", "mic6", "1"}).ok());
  struct Case {
    Json start;
    bool systemFile;
    bool microphoneFile;
  } cases[] = {
      {{{"microphone", "default"}}, false, true},
      {{{"systemAudio", true}, {"microphone", "mic6"}}, true, false},
  };
  int take = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.start.dump());
    const std::string video = path("take" + std::to_string(take++) + ".mp4");
    c.start["source"] = firstDisplay();
    c.start["video"] = video;
    ChildProcess cap({kCapture}, env());
    record(cap, c.start);
    std::this_thread::sleep_for(1500ms);
    Json finished = stop(cap);
    EXPECT_EQ(cap.finish().exitStatus, 0);
    EXPECT_EQ(finished["systemAudio"], c.systemFile ? video + ".system.m4a" : "");
    EXPECT_EQ(finished["microphoneAudio"], c.microphoneFile ? video + ".microphone.m4a" : "");
    EXPECT_EQ(fs::exists(video + ".system.m4a"), c.systemFile);
    EXPECT_EQ(fs::exists(video + ".microphone.m4a"), c.microphoneFile);
    // The default source is the mono virtual microphone: a mono file at 96 kbit/s.
    if (c.microphoneFile) checkAudioFile(video + ".microphone.m4a", finished, 1, 96000);
    if (c.systemFile) checkAudioFile(video + ".system.m4a", finished, 2, 192000);
  }
}

// A sound server whose sinks have only had high-latency players (as a desktop's often have) runs
// them in long blocks, and a new capture from their monitors may wait a second or two for its
// first audio. That audio is stamped when it was captured: no hole where later timing moves it,
// and every file has the audio up to the stop.
TEST_F(AudioRecordingTest, AudioFromASlowStartingSourceHasNoHolesAndReachesTheStop) {
  sound_.reset();
  auto sound = SoundServer::start({.keepAlive = false});
  ASSERT_TRUE(sound.ok()) << sound.error().fullDescription();
  sound_ = std::move(*sound);
  // A 5 ms tick every 100 ms: a hole or a repeat shows as an interval that is not 100 ms.
  std::vector<WavPart> ticks;
  for (int i = 0; i < 600; ++i) {
    ticks.push_back({0.005, {1000, 1000}, 0.5});
    ticks.push_back({0.095, {0, 0}, 0});
  }
  writeWav(path("ticks1.wav"), 1, ticks);
  writeWav(path("ticks2.wav"), 2, ticks);
  auto mic = sound_->playAsync("mic_feed", path("ticks1.wav"));
  auto system = sound_->playAsync("sys_sink", path("ticks2.wav"));
  ASSERT_TRUE(mic.ok() && system.ok());
  startMovingContent();
  const std::string source = firstDisplay();
  for (int take = 0; take < 3; ++take) {
    const std::string video = path("slow" + std::to_string(take) + ".mp4");
    ChildProcess cap({kCapture}, env());
    record(
        cap,
        {{"source", source}, {"video", video}, {"systemAudio", true}, {"microphone", "default"}});
    std::this_thread::sleep_for(3s);
    Json finished = stop(cap);
    EXPECT_EQ(cap.finish().exitStatus, 0);
    for (const auto& [file, channels] :
         {std::pair{video + ".system.m4a", 2}, std::pair{video + ".microphone.m4a", 1}}) {
      SCOPED_TRACE(file);
      const std::vector<float> mono = channel(decodeAudio(file), channels, 0);
      std::vector<double> onsets;
      std::optional<size_t> lastLoud;
      for (size_t i = 0; i < mono.size(); ++i) {
        if (std::abs(mono[i]) <= 0.1) continue;
        if (!lastLoud || i - *lastLoud >= static_cast<size_t>(kRate / 20)) {
          onsets.push_back(static_cast<double>(i) / kRate);
        }
        lastLoud = i;
      }
      ASSERT_GE(onsets.size(), 5u) << "hardly any audio came";
      for (size_t i = 1; i < onsets.size(); ++i) {
        EXPECT_NEAR(onsets[i] - onsets[i - 1], 0.1, 0.004) << "at " << onsets[i - 1] << " s";
      }
      const double seconds = finished["duration"].get<double>();
      EXPECT_GE(onsets.back(), seconds - 0.1 - 0.02) << "the audio stops short of the end";
    }
  }
}

// Microphone start failures end the process with one error event before `prepared`, and leave no
// file behind.
TEST_F(AudioRecordingTest, MicrophoneStartFailures) {
  const std::string source = firstDisplay();
  struct Case {
    std::string name;
    std::string server;  // PULSE_SERVER; empty: the test's server
    Json start;
    std::string message;  // empty: any
    std::string diagnostic;
  } cases[] = {
      // An unreachable sound server is how a refused microphone permission shows here.
      {"no sound server",
       "unix:/nonexistent/pulse.sock",
       {{"microphone", "default"}},
       "The microphone cannot be used: the sound server (PulseAudio, or PipeWire's PulseAudio "
       "service) cannot be reached. Start it, or check PULSE_SERVER, then try again.",
       "Domain=Capture Code=2"},
      {"no sound server, named microphone",
       "unix:/nonexistent/pulse.sock",
       {{"microphone", "mic6"}},
       "The microphone cannot be used: the sound server (PulseAudio, or PipeWire's PulseAudio "
       "service) cannot be reached. Start it, or check PULSE_SERVER, then try again.",
       "Domain=Capture Code=2"},
      {"unknown microphone",
       "",
       {{"microphone", "no_such_microphone"}},
       "The microphone \"no_such_microphone\" is not available.",
       ""},
      // A monitor records what a sink plays, not a microphone.
      {"a monitor as microphone",
       "",
       {{"microphone", "sys_sink.monitor"}, {"systemAudio", true}},
       "The microphone \"sys_sink.monitor\" is not available.",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vars = env();
    if (!c.server.empty()) vars["PULSE_SERVER"] = c.server;
    c.start["command"] = "start";
    c.start["source"] = source;
    c.start["video"] = path("never.mp4");
    // Input stays open until the answer has come, as the studio keeps it.
    ChildProcess cap({kCapture}, vars);
    cap.write(c.start.dump() + "\n");
    cap.waitForLine("\"error\"", 30s);
    auto r = cap.finish(30s);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out.find("\"prepared\""), std::string::npos) << r.out;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    Json event = Json::parse(r.out);
    EXPECT_EQ(event["event"], "error");
    EXPECT_EQ(event["message"], c.message) << c.start.dump() << r.out;
    EXPECT_NE(event["diagnostic"].get<std::string>().find(c.diagnostic), std::string::npos)
        << event["diagnostic"];
    for (const char* suffix : {"", ".system.m4a", ".microphone.m4a", ".json"}) {
      EXPECT_FALSE(fs::exists(path("never.mp4") + suffix)) << suffix;
    }
  }
}

}  // namespace
}  // namespace norvane
