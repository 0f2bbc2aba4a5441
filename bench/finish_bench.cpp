// How long finishing a recording's files takes (what `stop` waits for before `finished`), for a
// short and a long recording: the screen video (VideoSink on the FFmpeg writer) and a stereo
// system-audio file (AudioSink), each finished as the stop sequence does (last fragment, fragment
// index, the header's durations, the sync to the disk). The media is made faster than real time
// with the same writer settings as a recording (fragments of 1 s, keep-alive on) at 640x360 (the
// picture size changes the fragments' size, not what finishing does). What a real-time recording
// has long handed to the disk is synced first, so that only the finish itself is timed.
//
// The peer, measured on the same files in the same run: what making a regular MP4 by rewriting
// it costs (`ffmpeg -c copy -movflags +faststart`, which moves the index to the front and so copies
// all the media), the way a recorder without an index written at the end would have to finish.
// Our time should stay flat with the length (only the fragment index grows, by a few bytes a
// second), the peer's grows with it.
//
//   finish_bench [--short 5] [--long 600] [--runs 2] [--folder /tmp]
// Machine noise (two shared cores): repeat runs and read the medians.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "capture/media/audio_sink.h"
#include "capture/media/video_sink.h"
#include "platform/core/dispatch/job.h"
#include "platform/ffmpeg/ffmpeg_media_writer.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr int kWidth = 640;
constexpr int kHeight = 360;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Screen-like pictures: a page of blocks with a band that moves a little each frame.
std::vector<ImageRef> pictures() {
  std::vector<ImageRef> out;
  for (int k = 0; k < 16; ++k) {
    ImageRef image = makeImage(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* row = image->row(y);
      for (int x = 0; x < kWidth; ++x) {
        const bool band = ((x + 24 * k) / 40) % 6 == 0 && y > 100 && y < 210;
        const bool text = (x / 7 + y / 11) % 5 == 0 && (y % 11) < 8;
        const uint8_t v = band ? static_cast<uint8_t>(40 + 10 * k) : text ? 30 : 235;
        row[4 * x] = v;
        row[4 * x + 1] = static_cast<uint8_t>(band ? 180 : v);
        row[4 * x + 2] = v;
        row[4 * x + 3] = 255;
      }
    }
    out.push_back(image);
  }
  return out;
}

SampleBuffer audioAt(MediaTime origin, int64_t index) {
  constexpr int64_t kFrames = 960;  // 20 ms
  auto data = std::make_shared<AudioData>();
  data->format = AudioFormat::float32Interleaved(48000, 2);
  data->frames = kFrames;
  data->planes.resize(1);
  data->planes[0].resize(kFrames * 8);
  auto* out = reinterpret_cast<float*>(data->planes[0].data());
  for (int64_t j = 0; j < kFrames; ++j) {
    out[2 * j] = out[2 * j + 1] =
        0.2f * static_cast<float>(std::sin(2 * M_PI * 330 * double(index * kFrames + j) / 48000));
  }
  SampleBuffer b;
  b.pts = origin + MediaTime::make(index * kFrames, 48000);
  b.audio = data;
  return b;
}

struct Finish {
  double videoMs = 0;
  double audioMs = 0;
  double makeSeconds = 0;
  int64_t videoBytes = 0;
};

// Records `seconds` of screen and system audio into `folder`, then times each file's finish.
Finish record(const std::string& folder, double seconds) {
  FFmpegMediaWriterFactory factory;
  const MediaTime origin = MediaTime::fromNanoseconds(1'000'000'000);
  const auto images = pictures();
  const auto made = Clock::now();
  auto video =
      VideoSink::create(factory, folder + "/take.mp4", kWidth, kHeight, kFps, origin).value();
  auto audio =
      AudioSink::create(factory, folder + "/take.mp4.system.m4a", origin, audioAt(origin, 0))
          .value();
  const int64_t frames = static_cast<int64_t>(seconds * kFps);
  int64_t buffer = 0;
  for (int64_t i = 0; i < frames; ++i) {
    const MediaTime at = origin + MediaTime::make(i, kFps);
    // As fast as the encoder takes pictures, none dropped.
    for (;;) {
      const int64_t before = video->frames();
      video->append(images[static_cast<size_t>(i) % images.size()], at);
      if (video->frames() > before) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (buffer * 960 * kFps < (i + 1) * 48000) {
      const int64_t before = audio->samples();
      audio->append(audioAt(origin, buffer));
      if (audio->samples() > before) {
        ++buffer;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  Finish result;
  result.makeSeconds = msSince(made) / 1000;
  // A running recording's encoder keeps up (the queue is drained when the stop comes), and the
  // kernel has written back all but the last seconds.
  ::sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const MediaTime end = origin + MediaTime::make(frames + 1, kFps);
  auto start = Clock::now();
  Status v = runBlocking(video->finish(end, kFps));
  result.videoMs = msSince(start);
  start = Clock::now();
  Status a = runBlocking(audio->finish(end));
  result.audioMs = msSince(start);
  if (!v.ok() || !a.ok()) {
    std::fprintf(stderr, "finish failed: %s %s\n",
                 v.ok() ? "" : v.error().fullDescription().c_str(),
                 a.ok() ? "" : a.error().fullDescription().c_str());
    std::exit(1);
  }
  result.videoBytes = static_cast<int64_t>(fs::file_size(folder + "/take.mp4"));
  return result;
}

// The peer: rewriting the finished video into a regular MP4 with its index at the front.
double peerMs(const std::string& folder) {
  const std::string out = folder + "/faststart.mp4";
  fs::remove(out);
  ::sync();
  const std::string command = "ffmpeg -nostdin -v error -i '" + folder +
                              "/take.mp4' -c copy -movflags +faststart '" + out + "' && sync -f '" +
                              out + "'";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "the peer failed\n");
    std::exit(1);
  }
  return msSince(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  using namespace norvane;
  double shortSeconds = 5;
  double longSeconds = 600;
  int runs = 2;
  std::string base = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--short") shortSeconds = std::atof(argv[i + 1]);
    if (opt == "--long") longSeconds = std::atof(argv[i + 1]);
    if (opt == "--runs") runs = std::atoi(argv[i + 1]);
    if (opt == "--folder") base = argv[i + 1];
  }
  std::printf(
      "# stop -> finished: finishing the screen video and the system audio, against a\n"
      "# faststart rewrite of the same video (ffmpeg -c copy -movflags +faststart)\n");
  std::printf("%-9s %-4s %10s %10s %10s %12s %12s %8s\n", "length", "run", "video ms", "audio ms",
              "ours ms", "peer ms", "video MB", "peer/ours");
  for (double seconds : {shortSeconds, longSeconds}) {
    std::vector<double> ours, peer;
    for (int run = 0; run < runs; ++run) {
      const fs::path folder =
          fs::path(base) / ("finish_bench_" + std::to_string(getpid()) + "_" +
                            std::to_string(static_cast<int>(seconds)) + "_" + std::to_string(run));
      fs::remove_all(folder);
      fs::create_directories(folder);
      Finish f = record(folder.string(), seconds);
      const double p = peerMs(folder.string());
      const double total = f.videoMs + f.audioMs;
      ours.push_back(total);
      peer.push_back(p);
      std::printf("%-9.0f %-4d %10.1f %10.1f %10.1f %12.1f %12.1f %8.1f   (made in %.0f s)\n",
                  seconds, run, f.videoMs, f.audioMs, total, p,
                  static_cast<double>(f.videoBytes) / 1e6, p / total, f.makeSeconds);
      std::fflush(stdout);
      fs::remove_all(folder);
    }
    std::printf("%-9.0f med  %32.1f %12.1f %21.1f\n", seconds, median(ours), median(peer),
                median(peer) / median(ours));
  }
  return 0;
}
