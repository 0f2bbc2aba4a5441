#pragma once

// The media file writer service: one file, one input (H.264 video in MPEG-4, or AAC in M4A).
// The FFmpeg backend lives in platform/ffmpeg; a fake in fake_media_writer.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/core/image_buffer.h"
#include "platform/core/media_time.h"
#include "platform/core/sample_buffer.h"

namespace norvane {

enum class FileType { kMPEG4, kAppleM4A };

enum class WriterStatus : int {
  kUnknown = 0,
  kWriting = 1,
  kCompleted = 2,
  kFailed = 3,
  kCancelled = 4
};

struct VideoOutputSettings {
  int64_t width = 0;
  int64_t height = 0;
  int64_t averageBitsPerSecond = 0;
  int32_t expectedSourceFrameRate = 0;
  int32_t maxKeyFrameInterval = 0;   // frames
  bool allowFrameReordering = true;  // false: no B-frames
  bool highProfile = true;           // H.264 High profile, level chosen by the encoder
  // What the pictures show. When the cores run short, the encoder of a camera's picture lowers
  // its effort before a screen's, whose text and edges suffer first from a cheaper encoding.
  enum class Content { kScreen, kCamera };
  Content content = Content::kScreen;
};

inline constexpr uint32_t kChannelLayoutTagMono = 6553601;    // 100 << 16 | 1
inline constexpr uint32_t kChannelLayoutTagStereo = 6619138;  // 101 << 16 | 2

struct AudioOutputSettings {
  uint32_t formatID = kAudioFormatMPEG4AAC;
  double sampleRate = 0;
  int channels = 0;
  uint32_t channelLayoutTag = 0;
  int64_t bitRate = 0;  // bits per second
};

// The one input of a writer. All calls come from one thread at a time (the caller's serial
// queue); none of them waits for the encoder.
class MediaWriterInput {
 public:
  virtual ~MediaWriterInput() = default;
  virtual void setExpectsMediaDataInRealTime(bool realTime) = 0;
  // A poll without waiting: true means the next append is taken.
  virtual bool isReadyForMoreMediaData() const = 0;
  // Video: the picture at `pts` (host-clock time; the session start becomes time zero). The image
  // is kept by reference, never copied here. False when refused.
  virtual bool appendImage(const ImageRef& image, MediaTime pts) = 0;
  // Audio: a buffer in the source format given when the input was made, at its own time.
  virtual bool appendSampleBuffer(const SampleBuffer& buffer) = 0;
  virtual void markAsFinished() = 0;
};

class MediaFileWriter {
 public:
  virtual ~MediaFileWriter() = default;
  // One input per writer. `sourceFormat` describes the audio that will be appended.
  virtual MediaWriterInput* addVideoInput(const VideoOutputSettings& settings) = 0;
  virtual MediaWriterInput* addAudioInput(const AudioOutputSettings& settings,
                                          const AudioFormat& sourceFormat) = 0;
  // False on failure; error() says why.
  virtual bool startWriting() = 0;
  // `time` becomes time zero of the file; earlier data is cut.
  virtual void startSession(MediaTime time) = 0;
  // The file's tracks end at `time`.
  virtual void endSession(MediaTime time) = 0;
  // Completes the file; `completion` runs once, on any thread, after which status() is
  // kCompleted or kFailed.
  virtual void finishWriting(std::function<void()> completion) = 0;
  virtual WriterStatus status() const = 0;
  virtual std::optional<Error> error() const = 0;
  // `handler` runs once, on any thread, when the writer fails while media is still coming (a
  // full disk, a failed write or encoder): the file keeps what was written before, and the
  // recording can end at once instead of running on into a file that no longer grows. A failure
  // after finishWriting was called is reported by the finish only. Set before the first append.
  // Writers that cannot fail while writing may ignore it.
  virtual void setFailureHandler(std::function<void(const Error&)> handler) { (void)handler; }
  // How many of the appended pictures or buffers the completed file holds (a writer's own
  // repeats of a still picture not counted); nothing when the writer does not count them. Read
  // after finishWriting's completion.
  virtual std::optional<int64_t> mediaWritten() const { return std::nullopt; }
};

class MediaWriterFactory {
 public:
  virtual ~MediaWriterFactory() = default;
  // Fails when the file cannot be created; never replaces an existing file.
  virtual Result<std::unique_ptr<MediaFileWriter>> createWriter(const std::string& path,
                                                                FileType type) = 0;
  // A recording that will write files of `type` says so as it starts, so that a factory that
  // sets up its writers lazily can do that meanwhile. Nothing else depends on it.
  virtual void prepare(FileType type) { (void)type; }
};

}  // namespace norvane
