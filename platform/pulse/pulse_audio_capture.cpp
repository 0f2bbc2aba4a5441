#include "platform/pulse/pulse_audio_capture.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "platform/core/host_clock.h"
#include "platform/core/log.h"
#include "platform/pulse/audio_clock_lock.h"
#include "platform/pulse/pulse_connection.h"

namespace norvane {

using pulse::contextError;
using pulse::OperationPtr;
using pulse::PulseConnection;

namespace {

// Short fragments keep the delay between capture and delivery small (and the measurements close
// to the data); the server may still choose larger ones.
constexpr pa_usec_t kFragmentUs = 10'000;
// How often the stream asks the server for fresh timing information. The stream's automatic
// updates slow down to one in 1.5 s; each is one look at the device's clock, and the clock lock
// averages many of them.
constexpr int64_t kTimingRequestNs = 250'000'000;
// How far behind the source the loop may fall before the oldest data is dropped (and counted)
// rather than delivered late.
constexpr int64_t kMaxBacklogNs = 1'000'000'000;
// How long a stream's first audio waits for a timing answer that places it before it is placed by
// its arrival instead.
constexpr int64_t kLongestEarlyHoldNs = 500'000'000;

struct SourceInfo {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool monitor = false;
};

SourceInfo sourceInfoFrom(const pa_source_info& i) {
  SourceInfo s;
  s.name = i.name ? i.name : "";
  s.description = i.description ? i.description : s.name;
  s.spec = i.sample_spec;
  s.map = i.channel_map;
  s.monitor = i.monitor_of_sink != PA_INVALID_INDEX;
  return s;
}

// Callback state for one source query. The callback runs on the loop thread.
struct SourceQuery {
  std::vector<SourceInfo> sources;
  int error = 0;
};

void onSourceInfo(pa_context* c, const pa_source_info* i, int eol, void* userdata) {
  auto* q = static_cast<SourceQuery*>(userdata);
  if (eol < 0) q->error = pa_context_errno(c);
  if (eol == 0 && i) q->sources.push_back(sourceInfoFrom(*i));
}

// The lookups below run with the loop lock held, off the loop thread.

// All sources, in the server's order.
Result<std::vector<SourceInfo>> listSources(const PulseConnection& conn) {
  SourceQuery q;
  Status s =
      conn.await(OperationPtr(pa_context_get_source_info_list(conn.context(), onSourceInfo, &q)),
                 "Could not list the sound sources");
  if (!s) return s.error();
  if (q.error) return pulse::pulseError("Could not list the sound sources", q.error);
  return q.sources;
}

// The source called `name`, or nullopt when there is none.
Result<std::optional<SourceInfo>> findSource(const PulseConnection& conn, const std::string& name) {
  SourceQuery q;
  Status s = conn.await(OperationPtr(pa_context_get_source_info_by_name(
                            conn.context(), name.c_str(), onSourceInfo, &q)),
                        "Could not look up the sound source");
  if (!s) return s.error();
  if (q.error == PA_ERR_NOENTITY || (q.error == 0 && q.sources.empty())) {
    return std::optional<SourceInfo>();
  }
  if (q.error) return pulse::pulseError("Could not look up the sound source", q.error);
  return std::optional<SourceInfo>(q.sources.front());
}

struct ServerDefaults {
  std::string sink;
  std::string source;
};

Result<ServerDefaults> serverDefaults(const PulseConnection& conn) {
  ServerDefaults d;
  Status s = conn.await(OperationPtr(pa_context_get_server_info(
                            conn.context(),
                            [](pa_context*, const pa_server_info* i, void* userdata) {
                              auto* out = static_cast<ServerDefaults*>(userdata);
                              if (i && i->default_sink_name) out->sink = i->default_sink_name;
                              if (i && i->default_source_name) out->source = i->default_source_name;
                            },
                            &d)),
                        "Could not ask the sound server for its defaults");
  if (!s) return s.error();
  return d;
}

// The monitor source of the sink called `sink`, or empty when there is no such sink.
Result<std::string> monitorOfSink(const PulseConnection& conn, const std::string& sink) {
  struct Query {
    std::string monitor;
  } q;
  Status s = conn.await(OperationPtr(pa_context_get_sink_info_by_name(
                            conn.context(), sink.c_str(),
                            [](pa_context*, const pa_sink_info* i, int eol, void* userdata) {
                              if (eol == 0 && i && i->monitor_source_name) {
                                static_cast<Query*>(userdata)->monitor = i->monitor_source_name;
                              }
                            },
                            &q)),
                        "Could not look up the audio output");
  if (!s) return s.error();
  return q.monitor;
}

Error unavailable(const std::string& text) {
  return Error(pulse::kErrorDomain, PA_ERR_NOENTITY, text);
}

// One record stream. Lives on the caller's threads; its PulseAudio callbacks run on the loop
// thread with the loop lock held, and every field below except dropped_ is guarded by that lock.
class PulseCaptureStream final : public AudioCaptureStream {
 public:
  PulseCaptureStream(std::shared_ptr<PulseConnection> conn, std::string source,
                     const pa_sample_spec& spec, const pa_channel_map& map, std::string label)
      : conn_(std::move(conn)),
        source_(std::move(source)),
        spec_(spec),
        map_(map),
        label_(std::move(label)),
        frameBytes_(pa_frame_size(&spec)),
        format_(AudioFormat::float32Interleaved(spec.rate, spec.channels)),
        clock_(format_,
               std::max<int64_t>(1, static_cast<int64_t>(spec.rate) * kFragmentUs / 1'000'000),
               [this](SampleBuffer buffer) { deliver_(std::move(buffer)); }) {}

  ~PulseCaptureStream() override { stop(); }
  PulseCaptureStream(const PulseCaptureStream&) = delete;
  PulseCaptureStream& operator=(const PulseCaptureStream&) = delete;

  Status start(std::function<void(SampleBuffer)> deliver,
               std::function<void(const Error&)> failed) override;
  void stop() override;
  int64_t droppedBuffers() const override { return dropped_.load(std::memory_order_relaxed); }

 private:
  void readAvailable();
  void requestTiming(int64_t nowNs);
  void placeEarly(int64_t nowNs, std::optional<int64_t> nextNs);
  struct Timing {
    int64_t firstByteNs = 0;      // host time the peeked fragment's first byte was captured
    int64_t playbackDelayNs = 0;  // a monitor's sink latency: audio is stamped when played
    int64_t sourceLatencyNs = 0;  // the source's configured latency: how late data may arrive
  };
  std::optional<Timing> measureCaptureTime() const;
  int64_t bytesToNs(int64_t bytes) const;
  void reportFailure(const Error& error);
  void release();

  const std::shared_ptr<PulseConnection> conn_;
  const std::string source_;
  const pa_sample_spec spec_;
  const pa_channel_map map_;
  const std::string label_;
  const size_t frameBytes_;
  const AudioFormat format_;

  pa_stream* stream_ = nullptr;
  bool used_ = false;      // start() was called; a stream starts once
  bool running_ = false;   // ready, and neither stopped nor failed
  bool reported_ = false;  // `failed` has been called
  std::function<void(SampleBuffer)> deliver_;
  std::function<void(const Error&)> failed_;
  // Puts the fragments on the host clock and gathers them into buffers of at least kFragmentUs.
  pulse::AudioClockLock clock_;
  std::vector<uint8_t> partial_;  // a frame split across two fragments
  int64_t readBytes_ = 0;         // bytes dropped from the stream so far, holes included
  int64_t timingRequestedNs_ = 0;
  std::vector<float> fragment_;
  // The stream's first audio, held until the server's first usable timing answer places it (see
  // readAvailable); empty once the stream has been placed.
  bool placed_ = false;
  std::vector<float> early_;
  int64_t earlyFrames_ = 0;
  int64_t earlySinceNs_ = 0;
  std::atomic<int64_t> dropped_{0};
};

Status PulseCaptureStream::start(std::function<void(SampleBuffer)> deliver,
                                 std::function<void(const Error&)> failed) {
  PulseConnection::Lock lock(*conn_);
  if (used_)
    return Error(pulse::kErrorDomain, PA_ERR_BADSTATE, "The audio capture was already started.");
  used_ = true;
  deliver_ = std::move(deliver);
  failed_ = std::move(failed);

  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  stream_ = pa_stream_new_with_proplist(conn_->context(), label_.c_str(), &spec_, &map_, props);
  pa_proplist_free(props);
  if (!stream_) return contextError(conn_->context(), "Could not create the audio capture");

  pa_stream_set_state_callback(
      stream_,
      [](pa_stream* s, void* self) {
        auto* me = static_cast<PulseCaptureStream*>(self);
        me->conn_->signal();
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && me->running_) {
          me->reportFailure(contextError(me->conn_->context(),
                                         "The audio capture from \"" + me->source_ + "\" stopped"));
        }
      },
      this);
  pa_stream_set_read_callback(
      stream_,
      [](pa_stream*, size_t, void* self) {
        static_cast<PulseCaptureStream*>(self)->readAvailable();
      },
      this);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUs, &spec_));
  // The source is named exactly, and a stream that loses it fails rather than being moved to
  // another source (which could silently record a microphone as system audio).
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_AUTO_TIMING_UPDATE |
                                                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
    Error e = contextError(conn_->context(),
                           "Could not start the audio capture from \"" + source_ + "\"");
    release();
    return e;
  }
  while (pa_stream_get_state(stream_) == PA_STREAM_CREATING) conn_->wait();
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    Error e = contextError(conn_->context(),
                           "Could not start the audio capture from \"" + source_ + "\"");
    release();
    return e;
  }
  running_ = true;
  if (log::enabled(log::Level::kInfo)) {
    char spec[PA_SAMPLE_SPEC_SNPRINT_MAX];
    pa_sample_spec_snprint(spec, sizeof spec, &spec_);
    const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream_);
    NORVANE_LOG(kInfo, "audio") << label_ << ": recording from source \"" << source_ << "\" as "
                                << spec << ", fragments of "
                                << (got ? pa_bytes_to_usec(got->fragsize, &spec_) / 1000 : 0)
                                << " ms";
  }
  return Status::success();
}

void PulseCaptureStream::stop() {
  PulseConnection::Lock lock(*conn_);
  running_ = false;
  release();
}

// Lock held. After this no callback of ours runs again.
void PulseCaptureStream::release() {
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

// Loop thread.
void PulseCaptureStream::reportFailure(const Error& error) {
  running_ = false;
  if (reported_) return;
  reported_ = true;
  if (failed_) failed_(error);
}

// Loop thread. When was the first byte of the fragment that pa_stream_peek() returns captured?
//
// Every timing update (requested automatically by the stream) tells us, as of the server's clock
// reading `timestamp`, how many bytes the server has queued for this stream since it began (its
// write index) and how much more the source has captured but not yet handed over (the source
// latency). So at `timestamp`, the source had captured write index + source latency worth of
// audio, and the byte at stream position X was captured at
//     timestamp − (duration(write index) + source latency − duration(X)).
// X is our read index: the bytes we have dropped so far, holes included, which is where the
// peeked fragment starts. Positions after the update's write index extrapolate at the nominal
// rate until the next update (one each kTimingRequestNs); the clock lock follows the device's
// true rate from the updates. The server reads its clock when it answers, so a
// reply that reaches us late (a busy loop thread) does not skew the result; libpulse's
// interpolated latency does get skewed by that (the transport time it adds is then huge, and
// its monotonic clamp freezes the stream clock for as long).
//
// A monitor source hands over what its sink renders, before the sink plays it. As libpulse's
// own stream clock does, we count such audio as captured when it is played: the update then
// carries the sink's latency, which moves the time later. System audio is thus stamped with the
// moment it is heard, which is what the picture on screen goes with.
//
// With clocks shared with the server (a local server), `timestamp` is the server's wall-clock
// reading; otherwise libpulse estimates it from the round trip. It is moved onto the host clock
// by the current offset between the wall clock and CLOCK_MONOTONIC.
std::optional<PulseCaptureStream::Timing> PulseCaptureStream::measureCaptureTime() const {
  const pa_timing_info* ti = pa_stream_get_timing_info(stream_);
  // An answer given before the server had written anything for the stream says nothing about
  // when its audio began: a server may take a second to start a source (a sink that runs in long
  // blocks while only high-latency clients use it), and extrapolating from the moment of
  // connecting stamped the first audio that much too early, until a later answer moved it and
  // left a hole. The next answer is asked for with the first fragment.
  if (!ti || ti->write_index_corrupt || ti->write_index <= 0 ||
      (ti->timestamp.tv_sec == 0 && ti->timestamp.tv_usec == 0)) {
    return std::nullopt;
  }
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t hostNowNs = hostClockNowNs();
  const int64_t wallNowNs = static_cast<int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec;
  const int64_t stampWallNs = static_cast<int64_t>(ti->timestamp.tv_sec) * 1'000'000'000 +
                              static_cast<int64_t>(ti->timestamp.tv_usec) * 1000;
  const int64_t stampHostNs = stampWallNs - (wallNowNs - hostNowNs);
  Timing t;
  t.playbackDelayNs = static_cast<int64_t>(ti->sink_usec) * 1000;  // 0 unless a monitor
  t.sourceLatencyNs = static_cast<int64_t>(ti->configured_source_usec) * 1000;
  const int64_t capturedByStampNs =
      bytesToNs(ti->write_index) + static_cast<int64_t>(ti->source_usec) * 1000 - t.playbackDelayNs;
  t.firstByteNs = stampHostNs - capturedByStampNs + bytesToNs(readBytes_);
  return t;
}

int64_t PulseCaptureStream::bytesToNs(int64_t bytes) const {
  const int64_t frames = bytes / static_cast<int64_t>(frameBytes_);
  const int64_t rate = spec_.rate;
  return frames / rate * 1'000'000'000 + (frames % rate * 1'000'000'000 + rate / 2) / rate;
}

// Loop thread. Never blocks: everything readable is taken at once. The server hands over
// whatever its source produced (2.5 ms blocks are common); the clock lock resamples the fragments
// onto the host clock and gathers them into buffers of at least kFragmentUs, so that consumers
// see ~100 buffers a second, each contiguous in time.
void PulseCaptureStream::readAvailable() {
  while (stream_ && running_) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) {
      reportFailure(
          contextError(conn_->context(), "Could not read audio from \"" + source_ + "\""));
      return;
    }
    if (bytes == 0) return;
    const std::optional<Timing> measured = measureCaptureTime();
    const int64_t nowNs = hostClockNowNs();
    requestTiming(nowNs);

    if (!data) {
      // A hole: the server has no data for this span (lost). The audio after it keeps its time.
      placeEarly(nowNs, std::nullopt);
      pa_stream_drop(stream_);
      readBytes_ += static_cast<int64_t>(bytes);
      clock_.lose(static_cast<int64_t>((partial_.size() + bytes) / frameBytes_));
      partial_.clear();
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }

    // Whole frames only; a frame split across fragments (never seen in practice) is carried
    // over, and the data then begins that much earlier than the peeked fragment.
    const size_t carried = partial_.size();
    const size_t whole = (carried + bytes) / frameBytes_ * frameBytes_;
    const auto* in = static_cast<const uint8_t*>(data);
    const size_t take = whole - carried;
    fragment_.resize(whole / sizeof(float));
    auto* out = reinterpret_cast<uint8_t*>(fragment_.data());
    std::copy(partial_.begin(), partial_.end(), out);
    std::copy(in, in + take, out + carried);
    partial_.assign(in + take, in + bytes);
    pa_stream_drop(stream_);
    readBytes_ += static_cast<int64_t>(bytes);

    const auto frames = static_cast<int64_t>(whole / frameBytes_);
    if (frames == 0) continue;
    const int64_t carriedNs = static_cast<int64_t>(pa_bytes_to_usec(carried, &spec_)) * 1000;
    const int64_t durationNs = static_cast<int64_t>(pa_bytes_to_usec(whole, &spec_)) * 1000;
    if (measured &&
        nowNs - measured->firstByteNs > kMaxBacklogNs + measured->sourceLatencyNs + durationNs) {
      // We (or the consumer, whose callback runs on this thread) fell far behind: the server's
      // data has piled up in the connection. Drop what is too old rather than deliver a growing
      // backlog; the stamps of what follows stay right.
      clock_.lose(frames);
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!placed_ && !measured &&
        nowNs - (earlyFrames_ > 0 ? earlySinceNs_ : nowNs) < kLongestEarlyHoldNs) {
      // No timing answer has seen this stream's audio yet; the first one that has will say when
      // this was captured, counted back from its own position.
      if (earlyFrames_ == 0) earlySinceNs_ = nowNs;
      early_.insert(early_.end(), fragment_.begin(), fragment_.end());
      earlyFrames_ += frames;
      continue;
    }
    placeEarly(nowNs,
               measured ? std::optional<int64_t>(measured->firstByteNs - carriedNs) : std::nullopt);
    // Without timing information (no answer came in time), the fragment was captured about its
    // own length before it reached us. The measurement itself is taken as it is: the clock lock
    // averages its jitter, and an extra bound here (such as the arrival time) would bias it.
    int64_t capturedNs = nowNs - durationNs;
    auto kind = pulse::AudioClockLock::Measurement::kEstimated;
    if (measured) {
      capturedNs = measured->firstByteNs - carriedNs;
      kind = pulse::AudioClockLock::Measurement::kMeasured;
    }
    placed_ = true;
    clock_.push(fragment_.data(), frames, capturedNs, kind);
  }
}

// Loop thread. Hands the held first audio to the clock lock, ending where the fragment that
// follows it begins: at `nextNs` when that was measured, else as it arrived.
void PulseCaptureStream::placeEarly(int64_t nowNs, std::optional<int64_t> nextNs) {
  if (earlyFrames_ == 0) return;
  const int64_t heldNs = earlyFrames_ * 1'000'000'000 / static_cast<int64_t>(spec_.rate);
  clock_.push(early_.data(), earlyFrames_, nextNs.value_or(nowNs) - heldNs,
              nextNs ? pulse::AudioClockLock::Measurement::kMeasured
                     : pulse::AudioClockLock::Measurement::kEstimated);
  early_.clear();
  earlyFrames_ = 0;
  placed_ = true;
}

// Loop thread. Asks for fresh timing information now and then; the answer updates what
// pa_stream_get_timing_info() returns.
void PulseCaptureStream::requestTiming(int64_t nowNs) {
  if (nowNs - timingRequestedNs_ < kTimingRequestNs) return;
  timingRequestedNs_ = nowNs;
  if (pa_operation* op = pa_stream_update_timing_info(stream_, nullptr, nullptr)) {
    pa_operation_unref(op);
  }
}

}  // namespace

PulseAudioCaptureService::PulseAudioCaptureService(std::optional<std::string> server)
    : server_(std::move(server)) {}

PulseAudioCaptureService::~PulseAudioCaptureService() = default;

Result<std::shared_ptr<PulseConnection>> PulseAudioCaptureService::connection() {
  std::lock_guard guard(mutex_);
  if (connection_ && connection_->ready()) return connection_;
  connection_.reset();
  auto conn = PulseConnection::connect(server_);
  if (!conn) return conn.error();
  connection_ = *conn;
  return connection_;
}

bool PulseAudioCaptureService::serverReachable() {
  return connection().ok();
}

Result<std::unique_ptr<AudioCaptureStream>> PulseAudioCaptureService::openSystemAudio(
    int sampleRate, int channels) {
  const bool inRange = sampleRate > 0 && channels > 0 && channels <= int{PA_CHANNELS_MAX};
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, inRange ? static_cast<uint32_t>(sampleRate) : 0,
                      inRange ? static_cast<uint8_t>(channels) : uint8_t{0}};
  if (!inRange || !pa_sample_spec_valid(&spec)) {
    return Error(pulse::kErrorDomain, PA_ERR_INVALID,
                 "Unsupported system audio format (" + std::to_string(sampleRate) + " Hz, " +
                     std::to_string(channels) + " channels).");
  }
  pa_channel_map map;
  if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
    return Error(pulse::kErrorDomain, PA_ERR_INVALID, "Unsupported system audio channel count.");
  }

  auto conn = connection();
  if (!conn) return conn.error();
  std::string monitor;
  {
    PulseConnection::Lock lock(**conn);
    auto defaults = serverDefaults(**conn);
    if (!defaults) return defaults.error();
    if (defaults->sink.empty()) return unavailable("No audio output is available.");
    auto found = monitorOfSink(**conn, defaults->sink);
    if (!found) return found.error();
    if (found->empty()) return unavailable("No audio output is available.");
    monitor = *found;
  }
  return std::unique_ptr<AudioCaptureStream>(
      std::make_unique<PulseCaptureStream>(*conn, monitor, spec, map, "System audio"));
}

Result<std::unique_ptr<AudioCaptureStream>> PulseAudioCaptureService::openMicrophone(
    const std::optional<std::string>& deviceID) {
  auto conn = connection();
  if (!conn) return conn.error();
  SourceInfo source;
  {
    PulseConnection::Lock lock(**conn);
    std::string name;
    if (deviceID) {
      name = *deviceID;
    } else {
      auto defaults = serverDefaults(**conn);
      if (!defaults) return defaults.error();
      name = defaults->source;
    }
    auto found = name.empty() ? Result<std::optional<SourceInfo>>(std::optional<SourceInfo>())
                              : findSource(**conn, name);
    if (!found) return found.error();
    if (!*found || (*found)->monitor) {
      // A monitor records what a sink plays: not a microphone, even when it is the default source.
      return unavailable(deviceID ? "The microphone \"" + *deviceID + "\" is not available."
                                  : std::string("No microphone is available."));
    }
    source = **found;
  }
  pa_sample_spec spec = source.spec;
  spec.format = PA_SAMPLE_FLOAT32NE;
  return std::unique_ptr<AudioCaptureStream>(
      std::make_unique<PulseCaptureStream>(*conn, source.name, spec, source.map, "Microphone"));
}

Result<std::vector<CaptureDevice>> PulseAudioCaptureService::microphones() {
  auto conn = connection();
  if (!conn) return conn.error();
  PulseConnection::Lock lock(**conn);
  auto sources = listSources(**conn);
  if (!sources) return sources.error();
  std::vector<CaptureDevice> out;
  for (const SourceInfo& s : *sources) {
    if (!s.monitor) out.push_back(CaptureDevice{s.name, s.description});
  }
  return out;
}

}  // namespace norvane
