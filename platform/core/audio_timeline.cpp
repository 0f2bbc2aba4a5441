/*
 * Turns each buffer's stamp into silence, a cut or neither by comparing it with two separate ends:
 * where the written samples stop and where the previous stamp said they would.
 */
#include "platform/core/audio_timeline.h"

#include <algorithm>

namespace norvane {

AudioTimeline::Placement AudioTimeline::place(int64_t expected, int64_t frames) {
  Placement p;
  frames = std::max<int64_t>(frames, 0);
  int64_t error = expected - position_;
  const int64_t stampBreak = expected - stampedEnd_;
  const bool continues = placedFirst_ && stampBreak >= -1 && stampBreak <= 1;
  // Tests run_ before the next line resets it, so a break is judged by the run it ends.
  bool exact = !placedFirst_ || (!continues && run_ >= kExactRun);
  run_ = continues ? run_ + 1 : 0;
  stampedEnd_ = expected + frames;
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
