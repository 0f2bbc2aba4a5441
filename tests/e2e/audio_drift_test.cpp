// A sound card whose clock runs off the host clock, recorded into a real M4A file: the device is
// simulated (minutes of drift in seconds, see DriftingAudioSource), everything after it is what a
// recording uses: the capture's clock lock, the audio sink and the FFmpeg writer. The file is
// decoded and checked: its beeps at their true host times to the end, and its steady tone without
// a cut or a repeat anywhere.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "capture/media/audio_sink.h"
#include "platform/core/dispatch/job.h"
#include "platform/ffmpeg/ffmpeg_media_writer.h"
#include "platform/pulse/audio_clock_lock.h"
#include "tests/support/drifting_audio_source.h"
#include "tests/support/media_probe.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using test::DriftingAudioSource;
constexpr int kDriftRate = 48000;
constexpr int64_t kStartNs = 5'000'000'000;

// Beep onsets (file seconds) in `x`: the first sample over a quarter of the amplitude after at
// least 50 ms of quiet, moved back to where the sine started.
std::vector<double> onsets(const std::vector<float>& x) {
  std::vector<double> found;
  const double shift = std::asin(0.25) / (2 * M_PI * DriftingAudioSource::kBeepHz);
  size_t quiet = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > DriftingAudioSource::kAmplitude / 4) {
      if (quiet >= kDriftRate / 20) found.push_back(static_cast<double>(i) / kDriftRate - shift);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return found;
}

class AudioDriftTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("norvane-audio-drift-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(AudioDriftTest, DriftingSoundCardStaysOnTheHostClockInTheFile) {
  struct Case {
    double ppm;
    double seconds;
  };
  // Three minutes 300 ppm fast: uncorrected, 54 ms late by the end (cut back in 20 ms steps).
  // A minute 250 ppm slow: uncorrected, 15 ms early.
  for (const Case c : {Case{+300, 180}, Case{-250, 60}}) {
    SCOPED_TRACE(testing::Message() << c.ppm << " ppm");
    FFmpegMediaWriterFactory factory;
    const std::string path = (dir_ / ("drift" + std::to_string(int(c.ppm)) + ".m4a")).string();
    const MediaTime origin = MediaTime::fromNanoseconds(kStartNs + 500'000'000);
    std::shared_ptr<AudioSink> sink;
    std::optional<Error> failed;
    auto deliver = [&](SampleBuffer b) {
      if (failed || b.pts < origin) return;
      if (!sink) {
        auto created = AudioSink::create(factory, path, origin, b);
        if (!created) {
          failed = created.error();
          return;
        }
        sink = *created;
      }
      // Buffers come far faster than real time here: one the encoder cannot take yet is offered
      // again once it has caught up, instead of being dropped as a live capture would.
      for (int64_t before = sink->dropped();; before = sink->dropped()) {
        sink->append(b);
        if (sink->dropped() == before) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    };
    pulse::AudioClockLock lock(AudioFormat::float32Interleaved(kDriftRate, 2), 480, deliver);
    DriftingAudioSource device(kDriftRate, c.ppm, kStartNs);
    std::vector<float> data;
    for (int64_t k = 0; k < std::llround(c.seconds * 200); ++k) {
      const int64_t measuredNs = device.next(240, data);
      lock.push(data.data(), 240, measuredNs, pulse::AudioClockLock::Measurement::kMeasured);
    }
    ASSERT_FALSE(failed) << failed->fullDescription();
    ASSERT_TRUE(sink);
    const MediaTime end =
        MediaTime::fromNanoseconds(kStartNs + std::llround(c.seconds * 1e9) - 100'000'000);
    Status finished = runBlocking(sink->finish(end));
    ASSERT_TRUE(finished.ok()) << finished.error().fullDescription();
    EXPECT_EQ(lock.reanchors(), 0);

    auto decoded = test::decodeAudio(path);
    ASSERT_TRUE(decoded.ok()) << decoded.error().fullDescription();
    ASSERT_EQ(decoded->size(), 2u);
    const std::vector<float>& tone = (*decoded)[0];
    const std::vector<double> beeps = onsets((*decoded)[1]);
    ASSERT_EQ(beeps.size(), static_cast<size_t>(c.seconds / 10));
    double worstMs = 0;
    for (size_t k = 0; k < beeps.size(); ++k) {
      const double trueSeconds =
          static_cast<double>(device.beepNs(static_cast<int>(k)) - origin.nanoseconds()) / 1e9;
      const double offMs = (beeps[k] - trueSeconds) * 1e3;
      worstMs = std::max(worstMs, std::fabs(offMs));
      EXPECT_NEAR(offMs, 0.0, 1.5) << "beep " << k;
    }
    // The steady tone: no step above its own slope (plus the codec's small error) from the first
    // captured sample (after the encoder's priming) to the end. A cut or a repeated stretch jumps
    // by up to twice the amplitude.
    const double slope = DriftingAudioSource::toneSlope(kDriftRate);
    double step = 0;
    size_t at = 0;
    for (size_t i = kDriftRate / 10 + 1; i + kDriftRate / 10 < tone.size(); ++i) {
      const double d = std::fabs(tone[i] - tone[i - 1]);
      if (d > step) {
        step = d;
        at = i;
      }
    }
    EXPECT_LT(step, slope * 1.1) << "at " << static_cast<double>(at) / kDriftRate << " s";
    std::printf("%+.0f ppm over %.0f s: worst beep %.3f ms, largest tone step %.4f (own %.4f)\n",
                c.ppm, c.seconds, worstMs, step, slope);
  }
}

}  // namespace
}  // namespace norvane
