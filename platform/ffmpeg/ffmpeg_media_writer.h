#pragma once

// The media file writer on FFmpeg: H.264 (libx264) in MPEG-4 and AAC in M4A, written as
// fragmented MP4 so that a killed recording stays playable (see Mp4Output: whole fragments only,
// durations in the header). A write that fails while recording fails the writer at once and is
// reported to its failure handler.
//
// Each writer's work runs on a serial queue of its own (its worker thread), behind a bounded
// count of media waiting there. The caller's thread (the capture queue) only polls that count and
// hands over references: encoding and file writes happen on the worker, and a timer on the worker
// writes out what it holds when input pauses. When a video worker falls behind, its encoder first
// lowers its effort (see EffortController), and pictures may wait up to half the queue's length
// more meanwhile; only when even its cheapest effort cannot keep up does the queue fill, the input
// report "not ready", and the caller drop and count the frame. Memory stays bounded by the
// queue's length.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/effort_control.h"
#include "platform/ffmpeg/audio_track_encoder.h"
#include "platform/ffmpeg/video_encoder.h"
#include "platform/media_writer.h"

namespace norvane {

struct FFmpegWriterOptions {
  // Pictures waiting for the encoder before the input reports "not ready". They wait converted
  // (I420, 1.5 bytes a pixel): the captured image goes back to its pool when it is handed over.
  // 0: chosen from the picture size (see videoQueuePictures).
  int videoQueueFrames = 0;
  // Audio buffers waiting for the encoder.
  int audioQueueBuffers = 64;
  // Longest stretch of media in one fragment: what a crash can lose, at most, beyond the queue.
  std::chrono::milliseconds fragmentDuration{1000};
  // Media waits in memory at most this long after the last write to the disk (the very first at
  // most half of it); then the worker writes out what it holds, by the keep-alive schedule
  // (platform/core/keep_alive_schedule.h). A crash loses at most about this much plus
  // kKeepAliveMargin. Zero turns it off (for tests that count frames exactly).
  std::chrono::milliseconds idleFlushAfter{1000};
  // Longest that one picture is made to last on the disk while the screen stays still; then it
  // is encoded once more, which starts a new sample. Chromium takes a file as ended after a seek
  // into a long last sample, so this bounds what a killed still recording plays wrongly
  // (bench/NOTES-encoder.md has the cost of a repeat).
  std::chrono::milliseconds longestStillSample{8000};
  // Timing error of audio buffers that is left alone (jitter); larger errors are corrected with
  // silence or by cutting. 20 ms keeps sound and picture well inside what viewers notice
  // (about 45 ms) while ignoring the few milliseconds by which capture times wobble.
  std::chrono::milliseconds audioTolerance{20};
  // x264 preset; empty: chosen from the pixel rate (see chooseX264).
  std::string x264Preset;
  // Replaces the whole x264 configuration (for comparing configurations); unset: chooseX264.
  // A configuration given here keeps its effort.
  std::optional<X264Choice> x264;
  // Keeps the encoder at this effort level (see x264EffortTable; for measuring the levels).
  // Unset: the effort follows the load: lowered while pictures wait or each takes nearly a frame
  // period, raised again when there is room (see EffortController); the writers of one factory
  // share the cores (a camera's encoder lowers its effort before a screen's).
  std::optional<int> effortLevel;
};

// The video queue's length when the options leave it open: 8 pictures up to 1080p, and as many
// bytes (25 MB) for larger ones, at least 4: enough to ride out a key frame of busy text
// (bench/NOTES-encoder.md).
int videoQueuePictures(int64_t width, int64_t height);

// The AAC encoder on libavcodec (defined with it, in audio_encoder.cpp).
AudioEncoderOpener aacEncoderOpener();

class FFmpegMediaWriterFactory : public MediaWriterFactory {
 public:
  // Quiets FFmpeg's own log (see captureFFmpegLog). Without an audio encoder (`openAudio` null)
  // an M4A writer fails to start; the video writers then need no libavcodec.
  explicit FFmpegMediaWriterFactory(FFmpegWriterOptions options = {},
                                    AudioEncoderOpener openAudio = aacEncoderOpener());
  // Creates the file at once, exclusively: an existing file is never touched. A video writer
  // chooses its x264 preset for the cores that the factory's other running video encoders leave
  // (see chooseX264).
  Result<std::unique_ptr<MediaFileWriter>> createWriter(const std::string& path,
                                                        FileType type) override;

  // Pixels per second of the video encoders of this factory that are running now (opened and
  // not yet finished or destroyed).
  double videoPixelRateInUse() const { return encoderLoad_->load(); }

 private:
  FFmpegWriterOptions options_;
  AudioEncoderOpener openAudio_ = nullptr;
  std::shared_ptr<std::atomic<double>> encoderLoad_ = std::make_shared<std::atomic<double>>(0);
  std::shared_ptr<EffortBudget> effortBudget_ = std::make_shared<EffortBudget>();
};

}  // namespace norvane
