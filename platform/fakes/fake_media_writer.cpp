/*
 * Records what a sink writes and works out where a real file would put it. The factory makes one
 * FakeWriterRecord per path; the writer and its input fill it under the record's mutex, and a test
 * reads it through the factory. Appends always keep the raw picture or buffer, but it gets a place
 * in the file only once startSession() has set a valid start. Refused appends leave no trace in
 * the record.
 */
#include "platform/fakes/fake_media_writer.h"

namespace norvane {

bool FakeWriterInput::isReadyForMoreMediaData() const {
  auto& knobs = writer_->knobs();
  // Counts every poll, including those answered with false. With readyAfterPolls at 3, polls 1 and
  // 2 return false and the third falls through to the ready knob.
  int polls = ++knobs.polls;
  if (knobs.readyAfterPolls.load() > 0 && polls < knobs.readyAfterPolls.load()) return false;
  return knobs.ready.load();
}

bool FakeWriterInput::appendImage(const ImageRef& image, MediaTime pts) {
  if (writer_->knobs().refuseAppends.load() || finished_) return false;
  auto& record = writer_->record();
  std::lock_guard lock(record.mutex);
  record.images.emplace_back(image, pts);
  if (record.sessionStart.isValid() && pts.isValid()) {
    // Time from the session start in track ticks: a picture 0.5 s after the start is at 45,000.
    const MediaTime ticks = (pts - record.sessionStart).convertScale(kFakeTrackTimeBase);
    const PicturePlacement placement = placePicture(record.track, ticks.value());
    // The order matters: the old held picture is dropped before this one may take its place, and a
    // held picture goes into the file at 0 ahead of the current one.
    if (placement.dropHeld) record.heldFirst.reset();
    if (placement.holdThis) record.heldFirst = image;
    if (placement.encodeHeldFirst) {
      record.written.emplace_back(std::move(record.heldFirst), 0);
      record.heldFirst.reset();
    }
    if (placement.at) record.written.emplace_back(image, *placement.at);
    // The session end may already be set, so a picture that arrives after endSession() is cut
    // here.
    record.cutAtEnd();
  }
  return true;
}

bool FakeWriterInput::appendSampleBuffer(const SampleBuffer& buffer) {
  if (writer_->knobs().refuseAppends.load() || finished_) return false;
  auto& record = writer_->record();
  std::lock_guard lock(record.mutex);
  record.samples.push_back(buffer);
  if (record.sessionStart.isValid() && record.audio && buffer.audio && buffer.pts.isValid()) {
    const auto rate = static_cast<int32_t>(record.audio->sampleRate);
    if (!record.timeline) {
      // Made at the first placed buffer, because the tolerance depends on the output rate: 20 ms
      // at 48,000 Hz is 960 samples.
      record.timeline.emplace(int64_t{rate} * kFakeAudioTolerance.count() / 1000, 0);
    }
    const int64_t expected = (buffer.pts - record.sessionStart).convertScale(rate).value();
    record.placed.push_back(record.timeline->place(expected, buffer.audio->frames));
  }
  return true;
}

MediaWriterInput* FakeMediaFileWriter::addVideoInput(const VideoOutputSettings& settings) {
  {
    std::lock_guard lock(record_->mutex);
    record_->video = settings;
  }
  // The writer owns a single input, so the returned pointer is valid until the next add call or
  // the writer's destruction.
  input_ = std::make_unique<FakeWriterInput>(this);
  return input_.get();
}

MediaWriterInput* FakeMediaFileWriter::addAudioInput(const AudioOutputSettings& settings,
                                                     const AudioFormat& sourceFormat) {
  {
    std::lock_guard lock(record_->mutex);
    record_->audio = settings;
    record_->audioSource = sourceFormat;
  }
  input_ = std::make_unique<FakeWriterInput>(this);
  return input_.get();
}

bool FakeMediaFileWriter::startWriting() {
  if (knobs_->failStart.load()) {
    status_ = WriterStatus::kFailed;
    error_ = Error("NSOSStatusErrorDomain", -12413, "The encoder could not start.");
    return false;
  }
  status_ = WriterStatus::kWriting;
  return true;
}

void FakeMediaFileWriter::startSession(MediaTime time) {
  std::lock_guard lock(record_->mutex);
  record_->sessionStart = time;
}

void FakeMediaFileWriter::endSession(MediaTime time) {
  std::lock_guard lock(record_->mutex);
  record_->sessionEnd = time;
  record_->cutAtEnd();
}

void FakeWriterRecord::cutAtEnd() {
  // Does nothing until both ends are known, so callers need not check. A session from 2 s to 5 s
  // gives an end of 270,000 ticks.
  if (!sessionStart.isValid() || !sessionEnd.isValid()) return;
  const int64_t end = (sessionEnd - sessionStart).convertScale(kFakeTrackTimeBase).value();
  std::erase_if(written, [end](const auto& picture) { return cutByEnd(picture.second, end); });
}

// Calls the completion on the calling thread before returning, after a failure too. A failed
// finish leaves the record's finished flag false.
void FakeMediaFileWriter::finishWriting(std::function<void()> completion) {
  if (knobs_->failFinish.load()) {
    status_ = WriterStatus::kFailed;
    if (!knobs_->finishWithoutError.load()) {
      error_ = Error("NSOSStatusErrorDomain", -12412, "The file could not be completed.");
    }
  } else {
    status_ = WriterStatus::kCompleted;
    // The lock ends with this block, so the completion can lock the record without a deadlock.
    std::lock_guard lock(record_->mutex);
    if (startWithHeldFirst(record_->track)) {
      record_->written.emplace_back(std::move(record_->heldFirst), 0);
      record_->heldFirst.reset();
      record_->cutAtEnd();
    }
    record_->finished = true;
  }
  completion();
}

Result<std::unique_ptr<MediaFileWriter>> FakeMediaWriterFactory::createWriter(
    const std::string& path, FileType type) {
  // Checked before the path is registered, so a creation that fails this way leaves the path free
  // for a later try.
  if (createError) return *createError;
  std::lock_guard lock(mutex_);
  if (records_.count(path)) {
    return Error("NSCocoaErrorDomain", 516, "A file already exists at " + path + ".");
  }
  auto record = std::make_shared<FakeWriterRecord>();
  record->path = path;
  record->type = type;
  records_[path] = record;
  // The map sorts by path; this list keeps the order of creation for paths().
  order_.push_back(path);
  return std::unique_ptr<MediaFileWriter>(std::make_unique<FakeMediaFileWriter>(record, knobs));
}

std::shared_ptr<FakeWriterRecord> FakeMediaWriterFactory::record(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(path);
  return it == records_.end() ? nullptr : it->second;
}

std::vector<std::string> FakeMediaWriterFactory::paths() {
  std::lock_guard lock(mutex_);
  return order_;
}

}  // namespace norvane
