#pragma once

// An in-process media file writer that records what it is given, for sink and controller tests.
// Knobs decide readiness, refusals and how finishing ends.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "platform/core/audio_timeline.h"
#include "platform/core/picture_placement.h"
#include "platform/media_writer.h"

namespace norvane {

class FakeMediaFileWriter;

class FakeWriterInput : public MediaWriterInput {
 public:
  explicit FakeWriterInput(FakeMediaFileWriter* writer) : writer_(writer) {}
  void setExpectsMediaDataInRealTime(bool realTime) override { realTime_ = realTime; }
  bool isReadyForMoreMediaData() const override;
  bool appendImage(const ImageRef& image, MediaTime pts) override;
  bool appendSampleBuffer(const SampleBuffer& buffer) override;
  void markAsFinished() override { finished_ = true; }

  bool realTime() const { return realTime_; }
  bool finished() const { return finished_; }

 private:
  FakeMediaFileWriter* writer_;
  bool realTime_ = false;
  bool finished_ = false;
};

// What the fake writer saw; shared so that a test can read it after the sink is gone.
struct FakeWriterRecord {
  std::mutex mutex;
  std::string path;
  bool released = false;  // the writer was destroyed
  FileType type = FileType::kMPEG4;
  std::optional<VideoOutputSettings> video;
  std::optional<AudioOutputSettings> audio;
  std::optional<AudioFormat> audioSource;
  MediaTime sessionStart;
  MediaTime sessionEnd;
  std::vector<std::pair<ImageRef, MediaTime>> images;  // every picture taken, as given
  // The pictures as a video file holds them, by the rules of every writer (placePicture, cutByEnd):
  // each with its time from the session start in kFakeTrackTimeBase ticks; a picture held from
  // before the start goes in at the finish when no later one came.
  std::vector<std::pair<ImageRef, int64_t>> written;
  PictureTrack track;
  ImageRef heldFirst;
  // Drops the written pictures at or after the session end (mutex held).
  void cutAtEnd();
  std::vector<SampleBuffer> samples;  // every audio buffer taken, as given
  // Where each buffer goes on the file's audio time line (AudioTimeline, kFakeAudioTolerance), in
  // samples at the output rate from the session start, as a writer places it.
  std::vector<AudioTimeline::Placement> placed;
  std::optional<AudioTimeline> timeline;
  bool finished = false;
};

// The fake's video time base: ticks of the written pictures.
inline constexpr int32_t kFakeTrackTimeBase = 90'000;
// The timing error of audio buffers that the fake leaves alone, as the FFmpeg writer's default.
inline constexpr std::chrono::milliseconds kFakeAudioTolerance{20};

struct FakeWriterKnobs {
  std::atomic<bool> ready{true};
  std::atomic<int> readyAfterPolls{0};  // ready only from this many polls on (0: no delay)
  std::atomic<bool> refuseAppends{false};
  std::atomic<bool> failStart{false};
  std::atomic<bool> failFinish{false};
  std::atomic<bool> finishWithoutError{false};  // with failFinish: failed but error() empty
  std::atomic<int> polls{0};
};

class FakeMediaFileWriter : public MediaFileWriter {
 public:
  FakeMediaFileWriter(std::shared_ptr<FakeWriterRecord> record,
                      std::shared_ptr<FakeWriterKnobs> knobs)
      : record_(std::move(record)), knobs_(std::move(knobs)) {}
  ~FakeMediaFileWriter() override {
    std::lock_guard lock(record_->mutex);
    record_->released = true;
  }

  MediaWriterInput* addVideoInput(const VideoOutputSettings& settings) override;
  MediaWriterInput* addAudioInput(const AudioOutputSettings& settings,
                                  const AudioFormat& sourceFormat) override;
  bool startWriting() override;
  void startSession(MediaTime time) override;
  void endSession(MediaTime time) override;
  void finishWriting(std::function<void()> completion) override;
  WriterStatus status() const override { return status_; }
  std::optional<Error> error() const override { return error_; }

  FakeWriterRecord& record() { return *record_; }
  FakeWriterKnobs& knobs() { return *knobs_; }

 private:
  std::shared_ptr<FakeWriterRecord> record_;
  std::shared_ptr<FakeWriterKnobs> knobs_;
  std::unique_ptr<FakeWriterInput> input_;
  WriterStatus status_ = WriterStatus::kUnknown;
  std::optional<Error> error_;
};

// Hands out fake writers. Paths already "written" are refused, like a real writer refuses an
// existing file.
class FakeMediaWriterFactory : public MediaWriterFactory {
 public:
  Result<std::unique_ptr<MediaFileWriter>> createWriter(const std::string& path,
                                                        FileType type) override;
  // The record of the writer made for `path`, or nullptr.
  std::shared_ptr<FakeWriterRecord> record(const std::string& path);
  std::vector<std::string> paths();

  // Knobs shared by every writer made from now on.
  std::shared_ptr<FakeWriterKnobs> knobs = std::make_shared<FakeWriterKnobs>();
  std::optional<Error> createError;

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWriterRecord>> records_;  // guarded by mutex_
  std::vector<std::string> order_;                                    // guarded by mutex_
};

}  // namespace norvane
