#pragma once

// Places captured audio on a file's time line by presentation time, in samples from the file's
// time zero. Audio arrives in buffers stamped with their capture time; a source that stalls or a
// capture clock that drifts would shift all later audio if buffers were simply laid end to end.
// Instead each buffer is compared with where its time says it belongs: a gap becomes silence,
// overlapping samples are cut, and an error within the tolerance is left alone so that ordinary
// timestamp jitter causes no clicks. The first buffer is always placed exactly.
//
// A capture that keeps its audio on the host clock itself stamps each buffer exactly where the
// one before it ended: it has no jitter to forgive. Once a stream has shown that (kExactRun
// buffers in a row, each continuing its predecessor to the sample), a break in its stamps is
// real (frames lost in the capture, or a buffer the encoder could not take) and is corrected
// exactly however small it is; left alone, a lost 10 ms buffer would move all later audio 10 ms
// early for good.
//
// This is the audio sink's rule for every file it records, whichever writer backend encodes the
// file: a backend places each buffer through an AudioTimeline (the FFmpeg writer's AAC encoder
// does).

#include <cstdint>

namespace norvane {

class AudioTimeline {
 public:
  // `toleranceSamples`: largest error left uncorrected. `startPosition`: samples of the time line
  // already taken before the first buffer (the encoder's priming, which the decoder plays first).
  AudioTimeline(int64_t toleranceSamples, int64_t startPosition)
      : tolerance_(toleranceSamples), position_(startPosition) {}

  struct Placement {
    int64_t silenceBefore = 0;  // samples of silence to write before the buffer
    int64_t skip = 0;           // samples to cut from the start of the buffer
    int64_t take = 0;           // samples of the buffer to write after the cut
  };

  // A buffer of `frames` samples whose time puts its first sample at `expected`. Advances the
  // time line by silenceBefore + take.
  Placement place(int64_t expected, int64_t frames);

  // Silence to add at the end (positive) or samples to cut (negative) so that the time line
  // ends exactly at `end`. Does not move the time line; call advance() with what was written.
  int64_t remainingTo(int64_t end) const { return end - position_; }
  void advance(int64_t samples) { position_ += samples; }
  // Where the next sample goes.
  int64_t position() const { return position_; }

 private:
  static constexpr int64_t kExactRun = 4;

  int64_t tolerance_;
  int64_t position_;
  bool placedFirst_ = false;
  int64_t stampedEnd_ = 0;  // where the last buffer's time put its end
  int64_t run_ = 0;         // buffers in a row whose time continued the one before to the sample
};

}  // namespace norvane
