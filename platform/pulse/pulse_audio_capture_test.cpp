/*
 * Runs the capture service against a sound server started for the test and checks the samples,
 * time stamps, errors and losses that come out. Most tests open a stream, start it with a
 * Collector's callbacks, play a generated tone into a sink, wait until the stamps pass a chosen
 * host time, then stop the stream and examine what was gathered. The callbacks run on the
 * connection's loop thread while the test thread waits, so the two share the Collector under its
 * mutex. Starting the stream before playing matters, because the tone's onset would otherwise be
 * missed.
 */
#include "platform/pulse/pulse_audio_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/core/host_clock.h"
#include "tests/support/sound_server.h"

namespace norvane {
namespace {

using test::SoundServer;
using namespace std::chrono_literals;

// Collects what a capture delivers, with the host time of each delivery.
struct Collector {
  // Guards the three vectors below, which the loop thread fills while the test thread waits. The
  // tests also hold it when they read the vectors after stop().
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SampleBuffer> buffers;
  // Runs parallel to `buffers`: entry k is the arrival time of buffer k, and deliveryLagsMs()
  // relies on that.
  std::vector<int64_t> deliveredNs;
  std::vector<Error> failures;

  // The returned callback holds a pointer to this Collector. Tests declare the Collector after the
  // stream, so it is destroyed first; the stream has to be stopped before then.
  std::function<void(SampleBuffer)> deliver() {
    return [this](SampleBuffer b) {
      // The clock is read before the lock is taken, so that waiting for the mutex does not count
      // as delivery lag.
      const int64_t now = hostClockNowNs();
      std::lock_guard lock(mutex);
      buffers.push_back(std::move(b));
      deliveredNs.push_back(now);
      changed.notify_all();
    };
  }
  std::function<void(const Error&)> failed() {
    return [this](const Error& e) {
      std::lock_guard lock(mutex);
      failures.push_back(e);
      changed.notify_all();
    };
  }
  // Waits until the captured audio reaches host time `ns` (or 5 s pass).
  bool waitUntilCovered(int64_t ns) {
    std::unique_lock lock(mutex);
    // Only the newest buffer is looked at, since the stamps run forward. Its end is its stamp plus
    // its length: 480 frames at 48000 Hz add 10,000,000 ns. The result is false if the time runs
    // out first.
    return changed.wait_for(lock, 5s, [&] {
      if (buffers.empty()) return false;
      const SampleBuffer& b = buffers.back();
      return b.pts.nanoseconds() + b.audio->frames * 1'000'000'000 /
                                       static_cast<int64_t>(b.audio->format.sampleRate) >=
             ns;
    });
  }
  bool waitForFailure() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return !failures.empty(); });
  }
};

// Channel `c` of every buffer, one after another.
std::vector<float> channel(const std::vector<SampleBuffer>& buffers, int c) {
  std::vector<float> out;
  for (const SampleBuffer& b : buffers) {
    const auto n = b.audio->format.channelsPerFrame;
    const auto* f = reinterpret_cast<const float*>(b.audio->planes[0].data());
    // The samples are interleaved in one plane, so frame i of channel c sits at i * n + c; with
    // six channels, frame 2 of channel 1 is sample 13.
    for (int64_t i = 0; i < b.audio->frames; ++i) out.push_back(f[i * n + c]);
  }
  return out;
}

// How long after its last frame was captured each buffer was delivered, in ms, sorted.
std::vector<double> deliveryLagsMs(const Collector& got) {
  std::vector<double> lags;
  for (size_t k = 0; k < got.buffers.size(); ++k) {
    const SampleBuffer& b = got.buffers[k];
    const int64_t durationNs =
        b.audio->frames * 1'000'000'000 / static_cast<int64_t>(b.audio->format.sampleRate);
    // A 10 ms buffer stamped 100 ms and delivered at 113 ms gives 3.0. The value is negative when
    // a buffer arrives before its stamped end, which monitor audio can do.
    lags.push_back((got.deliveredNs[k] - (b.pts.nanoseconds() + durationNs)) / 1e6);
  }
  std::sort(lags.begin(), lags.end());
  return lags;
}

// Gives each test its own server and a service bound to that server's address, so that sinks,
// sources and defaults do not depend on the machine's own sound setup.
class PulseAudioCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = SoundServer::start();
    ASSERT_TRUE(started.ok()) << started.error().localizedDescription();
    server = std::move(*started);
    service = std::make_unique<PulseAudioCaptureService>(server->serverAddress());
  }
  std::string tone(const std::string& name, double freq, double seconds, int channels) {
    const std::string path = server->directory() + "/" + name;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(SoundServer::makeTone(path, freq, seconds, channels, 48000).ok());
    return path;
  }

  // Declared before `service` so that it is destroyed after it: the connection closes while the
  // server still runs.
  std::unique_ptr<SoundServer> server;
  std::unique_ptr<PulseAudioCaptureService> service;
};

TEST_F(PulseAudioCaptureTest, ListsMicrophonesButNotMonitors) {
  EXPECT_TRUE(service->serverReachable());
  auto mics = service->microphones();
  ASSERT_TRUE(mics.ok()) << mics.error().fullDescription();
  std::vector<std::pair<std::string, std::string>> got;
  for (const CaptureDevice& d : *mics) got.emplace_back(d.uniqueID, d.localizedName);
  // Comparing whole vectors checks the order as well as the names, and any monitor in the list
  // would make them differ.
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{{"virtual_mic", "Virtual Microphone"},
                                                              {"mic6", "Six Channel Microphone"},
                                                              {"sine_mic", "Sine Microphone"}}));
}

// Does not use the fixture, since no server may be running at the address. Each call has to come
// back with an error instead of blocking or aborting.
TEST(PulseAudioCaptureNoServerTest, UnreachableServerIsReportedNotFatal) {
  PulseAudioCaptureService service("unix:/nonexistent/norvane/pulse.sock");
  EXPECT_FALSE(service.serverReachable());
  EXPECT_FALSE(service.microphones().ok());
  auto stream = service.openMicrophone(std::nullopt);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().domain, "PulseAudio");
  EXPECT_FALSE(service.openSystemAudio(48000, 2).ok());
  // Formats the server cannot take are refused before any connection is tried.
  for (auto [rate, channels] : {std::pair{0, 2}, {48000, 0}, {48000, 33}, {-1, 2}, {48000, 300}}) {
    // 33 is one more than PA_CHANNELS_MAX. 300 would become 44 in the sample spec's uint8_t and
    // look valid, so the range has to be checked before the cast.
    auto refused = service.openSystemAudio(rate, channels);
    ASSERT_FALSE(refused.ok());
    // The server is unreachable here, so getting the format message and not a connection error
    // proves which check comes first.
    EXPECT_EQ(refused.error().localizedDescription(), "Unsupported system audio format (" +
                                                          std::to_string(rate) + " Hz, " +
                                                          std::to_string(channels) + " channels).");
  }
}

TEST_F(PulseAudioCaptureTest, UnknownOrMonitorMicrophoneFailsBeforeStarting) {
  for (const std::string name : {"no_such_mic", "sys_sink.monitor", ""}) {
    auto stream = service->openMicrophone(name);
    ASSERT_FALSE(stream.ok()) << name;
    // A monitor is refused with the same words as a name that matches no source, and already on
    // opening, before there is a stream to start.
    EXPECT_EQ(stream.error().localizedDescription(),
              "The microphone \"" + name + "\" is not available.");
  }
}

TEST_F(PulseAudioCaptureTest, SystemAudioCapturesWhatTheDefaultSinkPlays) {
  auto stream = service->openSystemAudio(48000, 2);
  ASSERT_TRUE(stream.ok()) << stream.error().fullDescription();
  Collector got;
  ASSERT_TRUE((*stream)->start(got.deliver(), got.failed()).ok());

  const std::string wav = tone("a1k.wav", 1000, 0.5, 2);
  const int64_t playStartNs = hostClockNowNs();
  ASSERT_TRUE(server->play("sys_sink", wav).ok());
  ASSERT_TRUE(got.waitUntilCovered(hostClockNowNs() + 50'000'000));
  (*stream)->stop();

  std::lock_guard lock(got.mutex);
  EXPECT_TRUE(got.failures.empty());
  ASSERT_FALSE(got.buffers.empty());
  for (const SampleBuffer& b : got.buffers) {
    ASSERT_TRUE(b.isValid());
    EXPECT_EQ(b.audio->format, AudioFormat::float32Interleaved(48000, 2));
    ASSERT_EQ(b.audio->planes.size(), 1u);
    // Eight bytes per frame: two channels of four-byte floats.
    EXPECT_EQ(b.audio->planes[0].size(), static_cast<size_t>(b.audio->frames) * 8);
  }
  // System audio is stamped with the moment it plays, which is a sink latency after the server
  // hands it to us: delivery may come a little before the stamped end, never much after.
  const std::vector<double> lagsMs = deliveryLagsMs(got);
  std::printf(
      "system audio, %zu buffers: delivery minus capture of the last frame: "
      "min %.2f median %.2f max %.2f ms\n",
      lagsMs.size(), lagsMs.front(), lagsMs[lagsMs.size() / 2], lagsMs.back());
  EXPECT_GT(lagsMs.front(), -30.0);
  // The median is bounded, not the maximum, so a few deliveries held up by a busy machine do not
  // fail the test.
  EXPECT_LT(lagsMs[lagsMs.size() / 2], 30.0);
  for (int c = 0; c < 2; ++c) {
    const std::vector<float> x = channel(got.buffers, c);
    auto loud = [](float v) { return std::fabs(v) > 0.05f; };
    const auto first = std::find_if(x.begin(), x.end(), loud);
    ASSERT_NE(first, x.end()) << "no tone in channel " << c;
    // base() of the reverse iterator points one past the last loud sample, so last - first counts
    // both end samples.
    const auto last = std::find_if(x.rbegin(), x.rend(), loud).base();
    const auto start = static_cast<size_t>(first - x.begin());
    const auto length = static_cast<size_t>(last - first);
    EXPECT_NEAR(length, 24000.0, 480.0);  // 0.5 s, give or take 10 ms
    // The middle 0.4 s: RMS of a 0.5-amplitude sine, and 1000 Hz from its zero crossings.
    double sum = 0;
    int crossings = 0;
    // Leaves out 2400 samples (50 ms) at each end of the nominal 24000, which keeps the edges out
    // of the sums and leaves 19200.
    for (size_t i = start + 2400; i < start + 21600; ++i) {
      sum += x[i] * x[i];
      // A sine changes sign twice per period: 1000 Hz over 0.4 s makes 800 crossings, and 800 / 2
      // / 0.4 gives 1000 again.
      if ((x[i - 1] < 0) != (x[i] < 0)) ++crossings;
    }
    EXPECT_NEAR(std::sqrt(sum / 19200), 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(crossings / 2.0 / 0.4, 1000.0, 10.0);

    // The tone's onset on our time line comes after paplay was started, and not much later.
    if (c == 0) {
      // Turns an index into the joined samples into a place in one buffer. With 480-frame buffers,
      // 1000 becomes 520, then 40, so the onset lies 40 frames (833,333 ns) after the third
      // buffer's stamp.
      int64_t offset = static_cast<int64_t>(start);
      for (const SampleBuffer& b : got.buffers) {
        if (offset < b.audio->frames) {
          const int64_t onsetNs = b.pts.nanoseconds() + offset * 1'000'000'000 / 48000;
          std::printf("tone onset %.1f ms after paplay was started\n",
                      (onsetNs - playStartNs) / 1e6);
          EXPECT_GT(onsetNs, playStartNs);
          EXPECT_LT(onsetNs, playStartNs + 500'000'000);
          break;
        }
        offset -= b.audio->frames;
      }
    }
  }
}

TEST_F(PulseAudioCaptureTest, StampsAreContiguousAndOnTheHostClock) {
  auto stream = service->openMicrophone("virtual_mic");
  ASSERT_TRUE(stream.ok()) << stream.error().fullDescription();
  Collector got;
  ASSERT_TRUE((*stream)->start(got.deliver(), got.failed()).ok());
  ASSERT_TRUE(got.waitUntilCovered(hostClockNowNs() + 1'000'000'000));
  (*stream)->stop();

  std::lock_guard lock(got.mutex);
  // Buffers of about 10 ms would give around 100 in this second; 20 leaves room for a server that
  // hands over larger fragments.
  ASSERT_GT(got.buffers.size(), 20u);
  for (size_t k = 0; k + 1 < got.buffers.size(); ++k) {
    const SampleBuffer& b = got.buffers[k];
    EXPECT_EQ(b.audio->format, AudioFormat::float32Interleaved(48000, 1));
    // The next buffer starts exactly where this one ends (to the nanosecond rounding).
    const int64_t gap = got.buffers[k + 1].pts.nanoseconds() - b.pts.nanoseconds();
    EXPECT_NEAR(gap, b.audio->frames * 1'000'000'000 / 48000, 1) << "buffer " << k;
  }
  // Audio is handed on shortly after its last frame was captured, never before (give or take the
  // arrival jitter of the buffer the stamps were anchored on).
  const std::vector<double> lagsMs = deliveryLagsMs(got);
  std::printf(
      "microphone, %zu buffers: delivery minus capture of the last frame: "
      "min %.2f median %.2f max %.2f ms\n",
      lagsMs.size(), lagsMs.front(), lagsMs[lagsMs.size() / 2], lagsMs.back());
  EXPECT_GT(lagsMs.front(), -5.0);
  EXPECT_LT(lagsMs[lagsMs.size() / 2], 30.0);
  // The counter is atomic and belongs to the stream object, so it can still be read after stop().
  EXPECT_EQ((*stream)->droppedBuffers(), 0);
}

// Through the server and the clock lock's resampler, a steady tone comes out whole: its stamps
// run on without a break and no sample steps further than the tone itself does (a cut, a
// repeat or a re-anchor would jump by up to twice the amplitude).
TEST_F(PulseAudioCaptureTest, SteadyToneComesThroughWithoutAJump) {
  auto stream = service->openSystemAudio(48000, 2);
  ASSERT_TRUE(stream.ok()) << stream.error().fullDescription();
  Collector got;
  ASSERT_TRUE((*stream)->start(got.deliver(), got.failed()).ok());
  ASSERT_TRUE(server->play("sys_sink", tone("steady.wav", 440, 3.0, 2)).ok());
  ASSERT_TRUE(got.waitUntilCovered(hostClockNowNs() + 50'000'000));
  (*stream)->stop();

  std::lock_guard lock(got.mutex);
  EXPECT_TRUE(got.failures.empty());
  // Written as k + 1 < size() because size() - 1 would wrap around to a huge value if no buffer
  // had arrived.
  for (size_t k = 0; k + 1 < got.buffers.size(); ++k) {
    const SampleBuffer& b = got.buffers[k];
    EXPECT_NEAR(got.buffers[k + 1].pts.nanoseconds() - b.pts.nanoseconds(),
                b.audio->frames * 1'000'000'000 / 48000, 1)
        << "buffer " << k;
  }
  const std::vector<float> x = channel(got.buffers, 0);
  auto loud = [](float v) { return std::fabs(v) > 0.05f; };
  const auto first = std::find_if(x.begin(), x.end(), loud);
  ASSERT_NE(first, x.end()) << "no tone";
  const auto last = std::find_if(x.rbegin(), x.rend(), loud).base();
  EXPECT_NEAR(static_cast<double>(last - first), 3.0 * 48000, 480.0);
  // Inside the tone (its abrupt start and end left out), the largest step is the sine's own slope,
  // plus the 16-bit file's rounding and the resampler's ripple.
  const double slope = 0.5 * 2 * M_PI * 440 / 48000;
  double step = 0;
  // Skips 10 ms at either end, which also keeps i - 1 inside the tone.
  for (auto i = first + 480; i < last - 480; ++i) {
    step = std::max(step, static_cast<double>(std::fabs(*i - *(i - 1))));
  }
  std::printf("steady tone: largest step %.5f, the tone's own %.5f\n", step, slope);
  EXPECT_LT(step, slope * 1.03);
}

TEST_F(PulseAudioCaptureTest, SixChannelMicrophoneDeliversSixChannels) {
  auto stream = service->openMicrophone("mic6");
  ASSERT_TRUE(stream.ok()) << stream.error().fullDescription();
  Collector got;
  ASSERT_TRUE((*stream)->start(got.deliver(), got.failed()).ok());
  ASSERT_TRUE(server->play("mic6_feed", tone("six.wav", 500, 0.2, 6)).ok());
  ASSERT_TRUE(got.waitUntilCovered(hostClockNowNs() + 50'000'000));
  (*stream)->stop();

  std::lock_guard lock(got.mutex);
  ASSERT_FALSE(got.buffers.empty());
  EXPECT_EQ(got.buffers[0].audio->format, AudioFormat::float32Interleaved(48000, 6));
  // Each channel is judged alone, so that a silent one cannot hide behind the others.
  for (int c = 0; c < 6; ++c) {
    const std::vector<float> x = channel(got.buffers, c);
    // max_element() on an empty range returns end(), which must not be dereferenced.
    const float peak = x.empty() ? 0.f : *std::max_element(x.begin(), x.end());
    EXPECT_NEAR(peak, 0.5f, 0.02f) << "channel " << c;
  }
}

TEST_F(PulseAudioCaptureTest, DefaultMicrophoneIsTheDefaultSource) {
  auto stream = service->openMicrophone(std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.error().fullDescription();
  Collector got;
  ASSERT_TRUE((*stream)->start(got.deliver(), got.failed()).ok());
  ASSERT_TRUE(server->play("mic_feed", tone("mono.wav", 300, 0.2, 1)).ok());
  ASSERT_TRUE(got.waitUntilCovered(hostClockNowNs() + 50'000'000));
  (*stream)->stop();
  std::lock_guard lock(got.mutex);
  ASSERT_FALSE(got.buffers.empty());
  // The one-channel format and the tone fed through mic_feed together show which source nullopt
  // selected; the stream itself does not tell its source's name.
  EXPECT_EQ(got.buffers[0].audio->format, AudioFormat::float32Interleaved(48000, 1));
  const std::vector<float> x = channel(got.buffers, 0);
  EXPECT_NEAR(*std::max_element(x.begin(), x.end()), 0.5f, 0.02f);
}

TEST_F(PulseAudioCaptureTest, BrokenStreamReportsFailureOnce) {
  struct Case {
    const char* what;
    std::function<void(SoundServer&)> breakIt;
  };
  const Case cases[] = {
      {"server stopped", [](SoundServer& s) { s.stopDaemon(); }},
      {"source removed",
       [](SoundServer& s) {
         // The stream is connected with PA_STREAM_DONT_MOVE, so losing its source has to end it
         // rather than switch it to another one.
         EXPECT_TRUE(s.pactl({"unload-module", "module-remap-source"}).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first round uses the server that the fixture started; later rounds find it reset and
    // need a new server and service.
    if (!server) SetUp();
    auto stream = service->openMicrophone("virtual_mic");
    ASSERT_TRUE(stream.ok()) << stream.error().fullDescription();
    Collector got;
    ASSERT_TRUE((*stream)->start(got.deliver(), got.failed()).ok());
    // Waiting for audio first shows that the stream was running, so the failure that follows comes
    // from breakIt.
    ASSERT_TRUE(got.waitUntilCovered(hostClockNowNs()));
    c.breakIt(*server);
    ASSERT_TRUE(got.waitForFailure());
    (*stream)->stop();
    {
      std::lock_guard lock(got.mutex);
      // No callback runs after stop(), so this count is final and a second report would show up
      // here.
      EXPECT_EQ(got.failures.size(), 1u);
      EXPECT_EQ(got.failures[0].domain, "PulseAudio");
      std::printf("%s: %s\n", c.what, got.failures[0].fullDescription().c_str());
    }
    // Torn down from the user to the provider: the stream holds the connection, and the service
    // holds it too, so both go before the server.
    stream->reset();
    service.reset();
    server.reset();
  }
}

TEST_F(PulseAudioCaptureTest, ConsumerThatFallsBehindLosesBuffersNotTime) {
  auto stream = service->openMicrophone("virtual_mic");
  ASSERT_TRUE(stream.ok()) << stream.error().fullDescription();
  Collector got;
  // Set on the loop thread and polled by the test thread, hence atomic.
  std::atomic<bool> stalled = false;
  auto collect = got.deliver();
  // The consumer stalls once for longer than the capture keeps data for it.
  auto deliver = [&](SampleBuffer b) {
    if (!stalled) {
      // This sleeps on the loop thread, so nothing is read meanwhile. 1.5 s exceeds the 1 s
      // backlog limit by enough to cover the source latency and fragment length that are added to
      // it.
      std::this_thread::sleep_for(1500ms);
      // Set only after the sleep, so the test's polling loop ends once the stall is over, not when
      // it begins.
      stalled = true;
    }
    collect(std::move(b));
  };
  ASSERT_TRUE((*stream)->start(deliver, got.failed()).ok());
  while (!stalled) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(got.waitUntilCovered(hostClockNowNs() + 100'000'000));
  (*stream)->stop();
  EXPECT_GT((*stream)->droppedBuffers(), 0);
  std::lock_guard lock(got.mutex);
  // After the loss the stamps follow the host clock again.
  const SampleBuffer& b = got.buffers.back();
  const int64_t endNs = b.pts.nanoseconds() + b.audio->frames * 1'000'000'000 / 48000;
  // If the lost frames were not counted, the stamps would stay behind by their length: 400 ms lost
  // would show up here as a difference of about 400.
  EXPECT_NEAR((got.deliveredNs.back() - endNs) / 1e6, 0.0, 30.0);
}

}  // namespace
}  // namespace norvane
