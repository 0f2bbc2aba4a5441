// A recording for the crash test: writes a screen video and a stereo audio file in real time
// through VideoSink and AudioSink on the FFmpeg writer, until it is killed.
//
//   media_record_child <folder> <still-after-seconds>
//
// Pictures come at 30 per second until <still-after-seconds> (the first one at the origin itself),
// then stop, as from a screen that no longer changes; audio keeps coming in 20 ms buffers. Every
// 100 ms it prints "recorded <seconds since the origin>" on standard output.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "capture/media/audio_sink.h"
#include "capture/media/video_sink.h"
#include "platform/core/host_clock.h"
#include "platform/ffmpeg/ffmpeg_media_writer.h"

using namespace norvane;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: media_record_child <folder> <still-after-seconds>\n");
    return 2;
  }
  std::string folder = argv[1];
  double stillAfter = std::atof(argv[2]);
  FFmpegMediaWriterFactory factory;
  MediaTime origin = hostClockNow();

  auto video = VideoSink::create(factory, folder + "/take.mp4", 640, 360, 30, origin);
  if (!video.ok()) {
    std::fprintf(stderr, "%s\n", video.error().fullDescription().c_str());
    return 1;
  }
  auto firstAudio = [&](int64_t index) {
    auto data = std::make_shared<AudioData>();
    data->format = AudioFormat::float32Interleaved(48000, 2);
    data->frames = 960;
    data->planes.resize(1);
    data->planes[0].resize(960 * 2 * sizeof(float));
    auto* out = reinterpret_cast<float*>(data->planes[0].data());
    for (int j = 0; j < 960; ++j) {
      float v =
          0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * double(index * 960 + j) / 48000));
      out[2 * j] = out[2 * j + 1] = v;
    }
    SampleBuffer b;
    b.pts = origin + MediaTime::make(index * 960, 48000);
    b.audio = data;
    return b;
  };
  auto audio = AudioSink::create(factory, folder + "/take.mp4.system.m4a", origin, firstAudio(0));
  if (!audio.ok()) {
    std::fprintf(stderr, "%s\n", audio.error().fullDescription().c_str());
    return 1;
  }

  ImageBufferPool pool(640, 360, 8);
  int64_t frame = 0, buffer = 0, report = 0;
  for (;;) {
    int64_t nowNs = hostClockNowNs() - origin.nanoseconds();
    if (frame * 1'000'000'000 / 30 <= nowNs) {
      if (frame == 0 || nowNs < static_cast<int64_t>(stillAfter * 1e9)) {
        if (ImageRef image = pool.acquire()) {
          for (int y = 0; y < image->height; ++y) {
            std::memset(image->row(y), static_cast<int>((y + frame * 4) & 0xff),
                        image->strideBytes);
          }
          // The first picture fixes the origin, as in a recording.
          video.value()->append(image, frame == 0 ? origin : hostClockNow());
        }
      }
      ++frame;
    }
    if (buffer * 20'000'000 <= nowNs) {
      audio.value()->append(firstAudio(buffer));
      ++buffer;
    }
    if (report * 100'000'000 <= nowNs) {
      std::printf("recorded %.3f\n", static_cast<double>(nowNs) / 1e9);
      std::fflush(stdout);
      ++report;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
