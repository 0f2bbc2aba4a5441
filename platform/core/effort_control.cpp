/*
 * Turns each picture's encode time and queue length into an encoding level, and lets several
 * writers trade effort. update() smooths the time as a share of the frame period, then looks first
 * at requests from others, next at overload, last at room to climb, and changes level only through
 * moveTo(). Controllers never touch each other: one leaves a flag in the shared, mutex-guarded
 * EffortBudget, and the flagged one acts on it in its own next update(). The controller's own
 * fields have no lock.
 */
#include "platform/core/effort_control.h"

#include <algorithm>

namespace norvane {

int EffortBudget::join(int rank) {
  std::lock_guard lock(mutex_);
  Member m;
  m.id = nextId_++;
  m.rank = rank;
  members_.push_back(m);
  return m.id;
}

void EffortBudget::leave(int member) {
  std::lock_guard lock(mutex_);
  std::erase_if(members_, [&](const Member& m) { return m.id == member; });
}

// Callers must hold mutex_ for as long as they use the pointer, since join() and leave() can move
// the elements.
EffortBudget::Member* EffortBudget::find(int member) {
  for (Member& m : members_) {
    if (m.id == member) return &m;
  }
  return nullptr;
}

void EffortBudget::report(int member, int level, int floor) {
  std::lock_guard lock(mutex_);
  if (Member* m = find(member)) {
    m->level = level;
    m->floor = floor;
  }
}

bool EffortBudget::askOthersToShed(int member) {
  std::lock_guard lock(mutex_);
  const Member* self = find(member);
  if (!self) return false;
  Member* chosen = nullptr;
  for (Member& m : members_) {
    // Skips members already at their floor, which have nothing left to give. On equal rank the
    // earliest joined wins, because the next comparison is strict.
    if (m.id == member || m.rank >= self->rank || m.level >= m.floor) continue;
    if (!chosen || m.rank < chosen->rank) chosen = &m;
  }
  if (!chosen) return false;
  chosen->asked = true;
  return true;
}

bool EffortBudget::takeRequest(int member) {
  std::lock_guard lock(mutex_);
  Member* m = find(member);
  if (!m || !m->asked) return false;
  m->asked = false;
  return true;
}

bool EffortBudget::higherRanksAtFullEffort(int member) const {
  std::lock_guard lock(mutex_);
  int rank = 0;
  bool found = false;
  for (const Member& m : members_) {
    if (m.id == member) {
      rank = m.rank;
      found = true;
    }
  }
  // An unknown member is not held back from climbing.
  if (!found) return true;
  return std::none_of(members_.begin(), members_.end(),
                      [&](const Member& m) { return m.rank > rank && m.level > 0; });
}

EffortController::EffortController(Options options, TimePoint now)
    : options_(std::move(options)), lastChange_(now), lastStep_(now - kMostUpHold) {
  // At least one level must exist, or the clamp below would get an upper bound of -1 and the level
  // lookups would have no element.
  if (options_.costs.empty()) options_.costs = {1.0};
  options_.floor = std::clamp(options_.floor, 0, levels() - 1);
  if (options_.framePeriod <= Duration::zero())
    options_.framePeriod = std::chrono::milliseconds(33);
  atLevel_.assign(options_.costs.size(), Duration::zero());
  if (options_.budget) {
    member_ = options_.budget->join(options_.rank);
    options_.budget->report(member_, level_, options_.floor);
  }
}

EffortController::~EffortController() {
  if (options_.budget) options_.budget->leave(member_);
}

int EffortController::deepQueue() const {
  // Integer arithmetic: a capacity of 8 gives 6, and a capacity of 1 gives 0, raised to 2.
  return std::max(2, options_.queueCapacity * 3 / 4);
}

void EffortController::moveTo(int level, TimePoint now) {
  // Must run before level_ and lastChange_ are overwritten, as it credits the elapsed stretch to
  // the level being left.
  atLevel_[static_cast<size_t>(level_)] += now - lastChange_;
  // The smoothed time goes on from what the new level is expected to take, so that the step is
  // judged by the pictures encoded at it.
  if (average_ > 0) {
    // With costs 1.0 and 0.8, an average of 0.95 at level 0 becomes 0.76 at level 1.
    average_ *=
        options_.costs[static_cast<size_t>(level)] / options_.costs[static_cast<size_t>(level_)];
  }
  level_ = level;
  lastChange_ = now;
  lastStep_ = now;
  ++changes_;
  busy_ = false;
  room_ = false;
  if (options_.budget) options_.budget->report(member_, level_, options_.floor);
}

int EffortController::update(TimePoint now, Duration encodeTime, int queued) {
  const double share =
      static_cast<double>(encodeTime.count()) / static_cast<double>(options_.framePeriod.count());
  // The first picture sets the average directly; each later one moves it an eighth of the way.
  average_ = average_ < 0 ? share : average_ + (share - average_) / 8;
  EffortBudget* budget = options_.budget.get();
  const bool deep = queued >= deepQueue();
  const bool canStepDown =
      level_ < options_.floor && now - lastStep_ >= (deep ? kDeepStepGap : kStepDownGap);

  if (wentUp_ && now - lastUp_ >= kTakenBack) {
    // The last step up held: the next may come sooner again.
    wentUp_ = false;
    // Halves the wait once per step up that lasted, for example 8 s to 4 s, but not below kUpHold.
    upHold_ = std::max<Duration>(kUpHold, upHold_ / 2);
  }
  auto stepDown = [&] {
    if (wentUp_ && now - lastUp_ < kTakenBack) {
      // Going back down soon after going up: wait longer before the next try.
      upHold_ = std::min<Duration>(kMostUpHold, upHold_ * 2);
      wentUp_ = false;
    }
    moveTo(level_ + 1, now);
    return level_;
  };

  // takeRequest() clears the flag even when canStepDown is false, so a request met at the floor or
  // within the gap is used up without a step.
  if (budget && budget->takeRequest(member_) && canStepDown) return stepDown();

  if (average_ > kBusyShare) {
    if (!busy_) busySince_ = now;
    busy_ = true;
  } else {
    busy_ = false;
  }
  const bool overloaded = deep || (busy_ && now - busySince_ >= kBusyHold);
  if (overloaded) {
    room_ = false;
    // Short of time but not of queue: a writer of lower rank sheds first. About to drop, or
    // with nothing left to shed: this writer steps down itself, and the others are asked too.
    if (deep) {
      if (budget) budget->askOthersToShed(member_);
    } else if (budget && budget->askOthersToShed(member_)) {
      // Restarts the busy period, giving the asked writer another kBusyHold to bring relief before
      // this one acts again.
      busySince_ = now;
      return level_;
    }
    if (canStepDown) return stepDown();
    return level_;
  }

  if (level_ > 0 && queued <= 1) {
    // Predicts the share one level up: 0.5 at cost 0.65 becomes about 0.62 at cost 0.8, which is
    // under kRoomShare.
    const double above = average_ * options_.costs[static_cast<size_t>(level_ - 1)] /
                         options_.costs[static_cast<size_t>(level_)];
    if (above < kRoomShare && (!budget || budget->higherRanksAtFullEffort(member_))) {
      if (!room_) roomSince_ = now;
      room_ = true;
      if (now - roomSince_ >= upHold_ && now - lastStep_ >= upHold_) {
        moveTo(level_ - 1, now);
        lastUp_ = now;
        wentUp_ = true;
      }
      return level_;
    }
  }
  // Any picture that fails the test restarts the wait, so the room must be unbroken for upHold_.
  room_ = false;
  return level_;
}

std::vector<EffortController::Duration> EffortController::timeAtLevels(TimePoint now) const {
  std::vector<Duration> times = atLevel_;
  // Adds the still open stretch to the copy only, so repeated calls count nothing twice.
  times[static_cast<size_t>(level_)] += now - lastChange_;
  return times;
}

}  // namespace norvane
