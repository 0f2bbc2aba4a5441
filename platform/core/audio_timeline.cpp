#include "platform/core/audio_timeline.h"

#include <algorithm>

namespace norvane {

AudioTimeline::Placement AudioTimeline::place(int64_t expected, int64_t frames) {
  Placement p;
  frames = std::max<int64_t>(frames, 0);
  int64_t error = expected - position_;
  bool exact = !placedFirst_;
  if (error > 0 && (exact || error > tolerance_)) {
    p.silenceBefore = error;
  } else if (error < 0 && (exact || -error > tolerance_)) {
    p.skip = std::min(-error, frames);
  }
  p.take = frames - p.skip;
  if (p.take > 0) placedFirst_ = true;
  position_ += p.silenceBefore + p.take;
  return p;
}

}  // namespace norvane
