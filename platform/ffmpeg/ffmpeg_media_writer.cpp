#include "platform/ffmpeg/ffmpeg_media_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "platform/core/dispatch/job.h"
#include "platform/core/dispatch/serial_queue.h"
#include "platform/core/dispatch/timer.h"
#include "platform/core/effort_control.h"
#include "platform/core/keep_alive_schedule.h"
#include "platform/core/log.h"
#include "platform/core/picture_placement.h"
#include "platform/ffmpeg/audio_track_encoder.h"
#include "platform/ffmpeg/ffmpeg_error.h"
#include "platform/ffmpeg/video_encoder.h"
#include "platform/mp4/exclusive_file.h"
#include "platform/mp4/mp4_output.h"

namespace norvane {
namespace {

using Clock = std::chrono::steady_clock;

struct Command {
  enum class Kind { kStartSession, kImage, kAudio, kEndSession, kFinish, kAbandon, kFail };
  Kind kind = Kind::kImage;
  MediaTime time;
  PictureRef picture;
  SampleBuffer buffer;
  std::optional<Error> error;  // kFail: why the caller could not hand over its media
  std::function<void()> completion;
  bool isMedia() const { return kind == Kind::kImage || kind == Kind::kAudio; }
};

class FFmpegFileWriter;

// The one input of a writer; called on the caller's serial queue only.
class FFmpegWriterInput : public MediaWriterInput {
 public:
  FFmpegWriterInput(FFmpegFileWriter* writer, bool video, int capacity)
      : writer_(writer), video_(video), capacity_(capacity) {}
  // Always real time here: appends never wait, whatever the flag says.
  void setExpectsMediaDataInRealTime(bool) override {}
  bool isReadyForMoreMediaData() const override;
  bool appendImage(const ImageRef& image, MediaTime pts) override;
  bool appendSampleBuffer(const SampleBuffer& buffer) override;
  void markAsFinished() override { finished_ = true; }
  int capacity() const { return capacity_; }

 private:
  FFmpegFileWriter* writer_;
  bool video_;
  int capacity_;
  bool finished_ = false;
};

class FFmpegFileWriter : public MediaFileWriter {
 public:
  FFmpegFileWriter(std::unique_ptr<ExclusiveFile> file, FileType type,
                   const FFmpegWriterOptions& options, AudioEncoderOpener openAudio,
                   std::shared_ptr<std::atomic<double>> encoderLoad,
                   std::shared_ptr<EffortBudget> effortBudget)
      : file_(std::move(file)),
        path_(file_->path()),
        type_(type),
        options_(options),
        openAudio_(openAudio),
        encoderLoad_(std::move(encoderLoad)),
        effortBudget_(std::move(effortBudget)) {}
  ~FFmpegFileWriter() override;

  MediaWriterInput* addVideoInput(const VideoOutputSettings& settings) override;
  MediaWriterInput* addAudioInput(const AudioOutputSettings& settings,
                                  const AudioFormat& sourceFormat) override;
  bool startWriting() override;
  void startSession(MediaTime time) override { post({Command::Kind::kStartSession, time}); }
  void endSession(MediaTime time) override { post({Command::Kind::kEndSession, time}); }
  void finishWriting(std::function<void()> completion) override;
  WriterStatus status() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  std::optional<Error> error() const override {
    std::lock_guard lock(mutex_);
    return error_;
  }
  void setFailureHandler(std::function<void(const Error&)> handler) override {
    std::lock_guard lock(mutex_);
    failureHandler_ = std::move(handler);
  }
  std::optional<int64_t> mediaWritten() const override {
    std::lock_guard lock(mutex_);
    return mediaWritten_;
  }

  // For the input, on the caller's queue.
  bool acceptsMedia() const { return accepting_.load(std::memory_order_acquire); }
  int queuedMedia() const { return queuedMedia_.load(std::memory_order_acquire); }
  // While the encoder can still lower its effort, pictures may wait beyond the queue's length
  // rather than be dropped: it is about to catch up.
  bool shedding() const { return shedding_.load(std::memory_order_acquire); }
  Result<PictureRef> convert(const ImageRef& image) { return converter_->convert(image); }
  void post(Command command);

 private:
  enum class Kind { kNone, kVideo, kAudio };

  void failStart(Error error);
  // Gives back this writer's share of the encoder load (once; any thread).
  void releaseLoad();
  // mutex_ held.
  void submitLocked(Command command);
  // Worker (queue_).
  void work(Command& command);
  void checkIdle();
  Clock::time_point flushDue() const;
  void handle(Command& command);
  void handleImage(const PictureRef& picture, MediaTime at);
  void encodeImage(const PictureRef& picture, int64_t ticks);
  void onIdle();
  // Keeps the video on the disk current by the keep-alive schedule (a picture has been encoded).
  Status keepVideoCurrent();
  // Whether x264 holds a captured picture (not only repeats).
  bool capturedPictureInEncoder() const;
  void finishOnWorker(std::function<void()> completion);
  void fail(Error error);
  int64_t videoTicks(MediaTime at) const;
  void reportEffort() const;

  // Set before the worker starts, then read-only (or worker-only).
  std::unique_ptr<ExclusiveFile> file_;  // until the output takes it
  std::string path_;
  FileType type_;
  FFmpegWriterOptions options_;
  const AudioEncoderOpener openAudio_;
  Kind kind_ = Kind::kNone;
  VideoOutputSettings videoSettings_;
  AudioOutputSettings audioSettings_;
  AudioFormat sourceFormat_;
  std::unique_ptr<FFmpegWriterInput> input_;
  std::unique_ptr<PictureConverter> converter_;  // used on the caller's queue
  std::unique_ptr<QueueTimer> idleTimer_;        // on queue_; none when idleFlushAfter is 0

  mutable std::mutex mutex_;
  // The worker: commands run on it one at a time, in the order posted. Made by startWriting;
  // commands posted before wait in pending_.
  std::unique_ptr<SerialQueue> queue_;                // guarded by mutex_ (the pointer)
  std::vector<Command> pending_;                      // guarded by mutex_
  WriterStatus status_ = WriterStatus::kUnknown;      // guarded by mutex_
  std::optional<Error> error_;                        // guarded by mutex_
  bool finishRequested_ = false;                      // guarded by mutex_
  std::function<void(const Error&)> failureHandler_;  // guarded by mutex_; called once
  std::optional<int64_t> mediaWritten_;               // guarded by mutex_; set when completed
  std::atomic<bool> accepting_{false};
  std::atomic<int> queuedMedia_{0};
  const std::shared_ptr<std::atomic<double>> encoderLoad_;
  std::atomic<double> loadShare_{0};  // this writer's pixel rate while its encoder runs
  const std::shared_ptr<EffortBudget> effortBudget_;
  std::atomic<bool> shedding_{false};  // the encoder is above its cheapest effort

  // Worker only.
  bool stopped_ = false;  // after the finish or the abandon: nothing more is done
  std::unique_ptr<Mp4Output> output_;
  std::unique_ptr<VideoEncoder> video_;
  std::unique_ptr<EffortController> effort_;  // none: the effort stays as opened
  std::unique_ptr<AudioTrackEncoder> audio_;
  bool failed_ = false;
  MediaTime origin_;
  MediaTime end_;
  int32_t timeBase_ = 1;
  int64_t framePeriodTicks_ = 1;    // one frame at the expected rate, in the track's time base
  PictureTrack track_;              // the pictures' times so far (see placePicture)
  int64_t lastCapturedTicks_ = -1;  // the last picture encoded that is no repeat
  int64_t repeats_ = 0;             // keep-alive repeats encoded
  PictureRef firstPicture_;         // a picture from before the session start, shown from zero
  int64_t anchorTicks_ = 0;         // the last captured picture's time ...
  Clock::time_point anchorWall_;    // ... and when the worker took it
};

bool FFmpegWriterInput::isReadyForMoreMediaData() const {
  const int room = video_ && writer_->shedding() ? capacity_ + capacity_ / 2 : capacity_;
  return !finished_ && writer_->acceptsMedia() && writer_->queuedMedia() < room;
}

bool FFmpegWriterInput::appendImage(const ImageRef& image, MediaTime pts) {
  if (!video_ || !image || !pts.isValid() || !isReadyForMoreMediaData()) return false;
  auto picture = writer_->convert(image);
  if (!picture.ok()) {
    Command failure{Command::Kind::kFail};
    failure.error = picture.error();
    writer_->post(std::move(failure));
    return false;
  }
  Command command{Command::Kind::kImage, pts};
  command.picture = std::move(picture.value());
  writer_->post(std::move(command));
  return true;
}

bool FFmpegWriterInput::appendSampleBuffer(const SampleBuffer& buffer) {
  if (video_ || !buffer.audio || !buffer.pts.isValid() || !isReadyForMoreMediaData()) {
    return false;
  }
  Command command{Command::Kind::kAudio, buffer.pts};
  command.buffer = buffer;
  writer_->post(std::move(command));
  return true;
}

FFmpegFileWriter::~FFmpegFileWriter() {
  // No idle check reaches the queue from here on.
  if (idleTimer_) idleTimer_->cancel();
  std::unique_ptr<SerialQueue> queue;
  {
    std::lock_guard lock(mutex_);
    if (queue_ && !finishRequested_) submitLocked({Command::Kind::kAbandon});
    queue = std::move(queue_);
  }
  if (queue && queue->isCurrent()) {
    // The completion of finishWriting runs on the worker; if it drops the last reference to the
    // writer, the queue must not wait for itself: it ends on a pool thread once this item has
    // returned. Nothing that touches this writer is queued behind the finish.
    JobPool::shared().post([ending = std::shared_ptr<SerialQueue>(std::move(queue))] {});
  }
  queue.reset();  // runs what is queued (the abandon last), then joins the worker
  releaseLoad();
  // A file that never got its header holds nothing: it was ours, and it goes.
  if (file_) file_->removeIfStillOurs();
}

MediaWriterInput* FFmpegFileWriter::addVideoInput(const VideoOutputSettings& settings) {
  if (kind_ != Kind::kNone) return nullptr;
  kind_ = Kind::kVideo;
  videoSettings_ = settings;
  const int queue = options_.videoQueueFrames > 0
                        ? options_.videoQueueFrames
                        : videoQueuePictures(settings.width, settings.height);
  input_ = std::make_unique<FFmpegWriterInput>(this, true, queue);
  NORVANE_LOG(kInfo, "writer") << path_ << ": " << settings.width << "x" << settings.height
                               << " video, a queue of " << queue << " pictures";
  return input_.get();
}

MediaWriterInput* FFmpegFileWriter::addAudioInput(const AudioOutputSettings& settings,
                                                  const AudioFormat& sourceFormat) {
  if (kind_ != Kind::kNone) return nullptr;
  kind_ = Kind::kAudio;
  audioSettings_ = settings;
  sourceFormat_ = sourceFormat;
  input_ =
      std::make_unique<FFmpegWriterInput>(this, false, std::max(1, options_.audioQueueBuffers));
  return input_.get();
}

void FFmpegFileWriter::failStart(Error error) {
  if (file_) file_->removeIfStillOurs();
  file_.reset();
  std::lock_guard lock(mutex_);
  status_ = WriterStatus::kFailed;
  error_ = std::move(error);
}

bool FFmpegFileWriter::startWriting() {
  {
    std::lock_guard lock(mutex_);
    if (status_ != WriterStatus::kUnknown) return status_ == WriterStatus::kWriting;
  }
  if (!file_) {
    failStart(Error(kFFmpegErrorDomain, AVERROR(EINVAL), "The file " + path_ + " is not open."));
    return false;
  }
  const Mp4TrackFormat* track = nullptr;
  if (kind_ == Kind::kVideo) {
    X264Choice choice = chooseX264(videoSettings_.width, videoSettings_.height,
                                   videoSettings_.expectedSourceFrameRate, encoderLoad_->load());
    if (!options_.x264Preset.empty()) choice.preset = options_.x264Preset;
    if (options_.x264) choice = *options_.x264;
    NORVANE_LOG(kInfo, "writer") << path_ << ": x264 preset " << choice.preset << ", "
                                 << (choice.threads > 0 ? std::to_string(choice.threads)
                                                        : std::string("automatic"))
                                 << " threads, " << videoSettings_.averageBitsPerSecond
                                 << " bit/s, options " << choice.params;
    auto opened = VideoEncoder::open(videoSettings_, choice, path_);
    if (!opened.ok()) {
      failStart(opened.error());
      return false;
    }
    const int64_t fps =
        videoSettings_.expectedSourceFrameRate > 0 ? videoSettings_.expectedSourceFrameRate : 30;
    loadShare_ = static_cast<double>(videoSettings_.width) *
                 static_cast<double>(videoSettings_.height) * static_cast<double>(fps);
    encoderLoad_->fetch_add(loadShare_);
    video_ = std::move(opened.value());
    converter_ = std::make_unique<PictureConverter>(*video_);
    track = &video_->format();
    timeBase_ = track->timescale;
    framePeriodTicks_ = std::max<int64_t>(1, timeBase_ / fps);
    if (options_.effortLevel) {
      Status status = video_->setEffort(*options_.effortLevel);
      if (!status.ok()) {
        failStart(status.error());
        return false;
      }
    } else if (!options_.x264 && video_->effortLevels() > 1) {
      EffortController::Options effort;
      effort.costs = video_->effortCosts();
      effort.floor = video_->effortLevels() - 1;
      effort.framePeriod = std::chrono::nanoseconds(1'000'000'000 / fps);
      effort.queueCapacity = input_->capacity();
      effort.budget = effortBudget_;
      effort.rank = videoSettings_.content == VideoOutputSettings::Content::kScreen ? 1 : 0;
      effort_ = std::make_unique<EffortController>(std::move(effort), Clock::now());
      shedding_.store(true, std::memory_order_release);
    }
  } else if (kind_ == Kind::kAudio) {
    if (!openAudio_) {
      failStart(Error(
          kFFmpegErrorDomain, AVERROR_ENCODER_NOT_FOUND,
          "Could not open an audio encoder for " + path_ + ": these writers write pictures only."));
      return false;
    }
    auto opened = openAudio_(audioSettings_, sourceFormat_, options_.audioTolerance, path_);
    if (!opened.ok()) {
      failStart(opened.error());
      return false;
    }
    audio_ = std::move(opened.value());
    track = &audio_->format();
  } else {
    failStart(Error(kFFmpegErrorDomain, AVERROR(EINVAL),
                    "The writer for " + path_ + " has no input to write."));
    return false;
  }
  auto output = Mp4Output::open(
      std::move(file_), type_, *track,
      std::chrono::duration_cast<std::chrono::microseconds>(options_.fragmentDuration));
  if (!output.ok()) {
    failStart(output.error());
    return false;
  }
  output_ = std::move(output.value());
  auto queue = std::make_unique<SerialQueue>("norvane.ffmpeg.writer");
  if (options_.idleFlushAfter.count() > 0) {
    idleTimer_ = std::make_unique<QueueTimer>(*queue, [this] { checkIdle(); });
  }
  {
    std::lock_guard lock(mutex_);
    status_ = WriterStatus::kWriting;
    queue_ = std::move(queue);
    for (Command& command : pending_) submitLocked(std::move(command));
    pending_.clear();
  }
  accepting_.store(true, std::memory_order_release);
  if (idleTimer_) idleTimer_->armAt(flushDue());
  return true;
}

void FFmpegFileWriter::post(Command command) {
  std::lock_guard lock(mutex_);
  // The finish is the worker's last command; anything posted after it is not handled.
  if (finishRequested_) return;
  if (command.isMedia()) queuedMedia_.fetch_add(1, std::memory_order_acq_rel);
  if (!queue_) {
    pending_.push_back(std::move(command));
    return;
  }
  submitLocked(std::move(command));
}

void FFmpegFileWriter::submitLocked(Command command) {
  queue_->async([this, command = std::move(command)]() mutable { work(command); });
}

void FFmpegFileWriter::finishWriting(std::function<void()> completion) {
  bool running;
  {
    std::lock_guard lock(mutex_);
    running = queue_ && !finishRequested_;
    finishRequested_ = true;
    if (!running && status_ != WriterStatus::kCompleted) {
      status_ = WriterStatus::kFailed;
      if (!error_) {
        error_ = Error(kFFmpegErrorDomain, AVERROR(EINVAL),
                       "The file " + path_ + " was never started, so it cannot be completed.");
      }
    }
  }
  accepting_.store(false, std::memory_order_release);
  if (!running) {
    if (completion) completion();
    return;
  }
  Command command{Command::Kind::kFinish};
  command.completion = std::move(completion);
  std::lock_guard lock(mutex_);
  // Past post(), which takes nothing after the finish was asked for.
  submitLocked(std::move(command));
}

void FFmpegFileWriter::work(Command& command) {
  if (stopped_) return;
  if (command.kind == Command::Kind::kFinish) {
    stopped_ = true;
    if (idleTimer_) idleTimer_->cancel();
    finishOnWorker(std::move(command.completion));
    return;  // the completion may have released the writer
  }
  if (command.kind == Command::Kind::kAbandon) {
    stopped_ = true;
    if (idleTimer_) idleTimer_->cancel();
    if (output_) output_->abandon();
    return;
  }
  bool media = command.isMedia();
  handle(command);
  // The picture's reference goes before the queue admits another.
  command = Command();
  if (media) queuedMedia_.fetch_sub(1, std::memory_order_acq_rel);
}

// The timer carries one deadline at a time and is moved on here rather than on every command,
// which would cost the timer thread a wake-up per frame.
Clock::time_point FFmpegFileWriter::flushDue() const {
  return keepAliveDue(output_->lastWrite(), output_->hasWrittenMedia(), options_.idleFlushAfter);
}

void FFmpegFileWriter::checkIdle() {
  if (stopped_) return;
  if (Clock::now() >= flushDue()) onIdle();
  idleTimer_->armAt(nextKeepAliveCheck(flushDue(), Clock::now(), options_.idleFlushAfter));
}

int64_t FFmpegFileWriter::videoTicks(MediaTime at) const {
  MediaTime ticks = (at - origin_).convertScale(timeBase_);
  return ticks.isValid() ? ticks.value() : INT64_MIN;
}

void FFmpegFileWriter::handle(Command& command) {
  switch (command.kind) {
    case Command::Kind::kStartSession:
      origin_ = command.time;
      if (audio_) audio_->setOrigin(command.time);
      break;
    case Command::Kind::kEndSession:
      end_ = command.time;
      if (video_ && origin_.isValid() && end_.isValid()) output_->setEnd(videoTicks(end_));
      break;
    case Command::Kind::kImage:
      if (!failed_ && video_ && origin_.isValid()) handleImage(command.picture, command.time);
      break;
    case Command::Kind::kFail:
      if (!failed_ && command.error) fail(*command.error);
      break;
    case Command::Kind::kAudio:
      if (!failed_ && audio_) {
        Status status = audio_->append(command.buffer, *output_);
        if (!status.ok()) fail(status.error());
      }
      break;
    case Command::Kind::kFinish:
    case Command::Kind::kAbandon:
      break;
  }
}

void FFmpegFileWriter::handleImage(const PictureRef& picture, MediaTime at) {
  const int64_t ticks = videoTicks(at);
  if (ticks == INT64_MIN) return;
  anchorWall_ = Clock::now();
  const PicturePlacement placement = placePicture(track_, ticks);
  if (placement.dropHeld) firstPicture_.reset();
  if (placement.holdThis) {
    firstPicture_ = picture;
    anchorTicks_ = 0;
  }
  if (placement.encodeHeldFirst) {
    encodeImage(firstPicture_, 0);
    firstPicture_.reset();
  }
  if (!placement.at) return;
  anchorTicks_ = *placement.at;
  encodeImage(picture, *placement.at);
}

void FFmpegFileWriter::encodeImage(const PictureRef& picture, int64_t ticks) {
  if (failed_) return;
  const auto began = Clock::now();
  Status status = video_->encode(picture, ticks, *output_);
  track_.lastTicks = ticks;
  lastCapturedTicks_ = ticks;
  if (!status.ok()) return fail(status.error());
  if (effort_) {
    // The pictures waiting behind this one, and how long it held the worker (with frame threads,
    // also the wait for a thread to take it): what decides the next picture's effort.
    const auto now = Clock::now();
    const int behind = std::max(0, queuedMedia_.load(std::memory_order_acquire) - 1);
    const int level = effort_->update(now, now - began, behind);
    if (level != video_->effort()) {
      status = video_->setEffort(level);
      if (!status.ok()) return fail(status.error());
    }
    shedding_.store(level < effort_->levels() - 1, std::memory_order_release);
  }
}

void FFmpegFileWriter::onIdle() {
  if (failed_ || !output_) return;
  // Pictures still inside the encoder count as unwritten: the repeats below push them out.
  const bool held = video_ && video_->heldPictures() > 0;
  const bool extendable = video_ && output_->canExtendLast() && !end_.isValid();
  if (!output_->hasUnwrittenMedia() && !firstPicture_ && !held && !extendable) return;
  if (video_ && startWithHeldFirst(track_)) {
    // Only a picture from before the session start came: it starts the track now.
    encodeImage(firstPicture_, 0);
    firstPicture_.reset();
    anchorTicks_ = 0;
    anchorWall_ = Clock::now();
  }
  if (video_ && track_.lastTicks >= 0 && video_->hasPicture()) {
    Status status = keepVideoCurrent();
    if (!status.ok()) return fail(status.error());
  }
  Status status = output_->flushFragment();
  if (!status.ok()) fail(status.error());
}

// The file's last picture is made to last, or repeated, as the keep-alive schedule says; this
// writer only carries the plan out on x264 and the MP4 output.
Status FFmpegFileWriter::keepVideoCurrent() {
  KeepAliveState state;
  state.lastTicks = track_.lastTicks;
  state.stillOnScreen = stillOnScreenTicks(anchorTicks_, Clock::now() - anchorWall_, timeBase_);
  state.framePeriodTicks = framePeriodTicks_;
  state.encoderDelay = video_->delay();
  state.heldPictures = video_->heldPictures();
  state.capturedPictureInEncoder = capturedPictureInEncoder();
  state.endKnown = end_.isValid();
  state.unwrittenMedia = output_->hasUnwrittenMedia();
  state.canExtendLastUntilStill = output_->canExtendLastUntil(
      state.stillOnScreen, longestStillTicks(options_.longestStillSample, timeBase_));
  const KeepAlivePlan plan = planKeepAlive(state);
  if (plan.still != KeepAlivePlan::Still::kNone) {
    Status status = plan.still == KeepAlivePlan::Still::kWriteHeldAlone
                        ? output_->writeHeldAlone(state.stillOnScreen)
                        : output_->extendLast(state.stillOnScreen);
    if (!status.ok()) return status;
    track_.lastTicks = plan.lastTicks;
  }
  for (size_t k = 0; k < plan.repeats.size(); ++k) {
    Status status = video_->encodeAgain(plan.repeats[k], *output_);
    track_.lastTicks = plan.repeats[k];
    ++repeats_;
    if (!status.ok()) return status;
    if (plan.stopOnceOut && video_->heldPictures() <= static_cast<int64_t>(k) + 1) break;
  }
  if (plan.writeNextAlone) {
    if (auto next = video_->nextPacketTicks()) return output_->writeHeldAlone(*next);
  }
  return {};
}

bool FFmpegFileWriter::capturedPictureInEncoder() const {
  auto next = video_->nextPacketTicks();
  return next && *next <= lastCapturedTicks_;
}

void FFmpegFileWriter::releaseLoad() {
  const double share = loadShare_.exchange(0);
  if (share != 0) encoderLoad_->fetch_sub(share);
}

void FFmpegFileWriter::finishOnWorker(std::function<void()> completion) {
  Status status;
  if (failed_) {
    output_->abandon();
  } else {
    if (video_) {
      if (startWithHeldFirst(track_)) {
        encodeImage(firstPicture_, 0);
        firstPicture_.reset();
      }
      if (!failed_) status = video_->finish(*output_);
    } else if (audio_) {
      status = audio_->finish(end_, *output_);
    }
    if (failed_) {
      output_->abandon();
    } else if (!status.ok()) {
      output_->abandon();
    } else {
      status = output_->finish();
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (failed_) {
      status_ = WriterStatus::kFailed;
    } else if (!status.ok()) {
      status_ = WriterStatus::kFailed;
      error_ = status.error();
    } else {
      status_ = WriterStatus::kCompleted;
      if (video_) {
        mediaWritten_ = output_->packetsAccepted() - repeats_ + output_->movedPacketsCut();
      }
    }
  }
  // The encoder is done: the next one opened may take its share of the cores.
  releaseLoad();
  if (effort_ && effort_->changed()) reportEffort();
  // Nothing of this object is touched after the completion: it may release the writer.
  if (completion) completion();
}

// When the encoder's effort had to change, the time at each level goes to the support log: what a
// slow or busy machine cost the recording.
void FFmpegFileWriter::reportEffort() const {
  std::string line = "Encoder effort of " + path_ + ":";
  const auto times = effort_->timeAtLevels(Clock::now());
  for (size_t i = 0; i < times.size(); ++i) {
    char part[64];
    snprintf(part, sizeof part, " level %zu %.1f s%s", i,
             std::chrono::duration<double>(times[i]).count(), i + 1 < times.size() ? "," : "");
    line += part;
  }
  NORVANE_LOG(kInfo, "writer") << line;
}

void FFmpegFileWriter::fail(Error error) {
  failed_ = true;
  accepting_.store(false, std::memory_order_release);
  std::function<void(const Error&)> handler;
  {
    std::lock_guard lock(mutex_);
    status_ = WriterStatus::kFailed;
    if (!error_) error_ = std::move(error);
    // A failure while finishing is the finish's to report.
    if (!finishRequested_) handler = std::move(failureHandler_);
    failureHandler_ = nullptr;
    error = *error_;
  }
  if (handler) handler(error);
}

}  // namespace

int videoQueuePictures(int64_t width, int64_t height) {
  constexpr int64_t kBytes = int64_t{8} * 1920 * 1080 * 3 / 2;
  const int64_t picture = std::max<int64_t>(1, width * height * 3 / 2);
  return static_cast<int>(std::clamp<int64_t>(kBytes / picture, 4, 8));
}

FFmpegMediaWriterFactory::FFmpegMediaWriterFactory(FFmpegWriterOptions options,
                                                   AudioEncoderOpener openAudio)
    : options_(std::move(options)), openAudio_(openAudio) {
  captureFFmpegLog();
}

Result<std::unique_ptr<MediaFileWriter>> FFmpegMediaWriterFactory::createWriter(
    const std::string& path, FileType type) {
  auto file = ExclusiveFile::create(path);
  if (!file.ok()) return file.error();
  return std::unique_ptr<MediaFileWriter>(std::make_unique<FFmpegFileWriter>(
      std::move(file.value()), type, options_, openAudio_, encoderLoad_, effortBudget_));
}

}  // namespace norvane
