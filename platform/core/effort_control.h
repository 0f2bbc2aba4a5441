#pragma once

// The effort a video encoder spends per picture, chosen while it records: a cheaper encoding of
// every picture is better for a viewer than a sharper one with holes. After each picture the
// controller is told how many wait and how long it took, and answers the next level (0 fullest);
// it steps down at once when pictures pile up, up only when the level above fits with room for a
// while. One recording's writers share an EffortBudget: the lower rank (a camera beside a
// screen's text) sheds first and climbs back last. Pure: the caller gives each decision's time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace norvane {

class EffortBudget {
 public:
  // A writer's place in the budget; `rank`: higher keeps its effort longer.
  int join(int rank);
  void leave(int member);
  // The member's level now, and its floor (its cheapest level).
  void report(int member, int level, int floor);
  // Asks the lowest-ranked other member below `member`'s rank that is above its floor to step
  // down; false when there is none.
  bool askOthersToShed(int member);
  // Whether `member` was asked to step down since it last looked (and forgets the request).
  bool takeRequest(int member);
  // Whether every member of higher rank than `member` is at its full effort (level 0).
  bool higherRanksAtFullEffort(int member) const;

 private:
  struct Member {
    int id = 0;
    int rank = 0;
    int level = 0;
    int floor = 0;
    bool asked = false;
  };
  Member* find(int member);

  mutable std::mutex mutex_;
  int nextId_ = 1;
  std::vector<Member> members_;
};

class EffortController {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Options {
    // Relative CPU per picture of each level, level 0 first (1.0), then falling.
    std::vector<double> costs{1.0};
    // The cheapest level this writer may use (at most costs.size() - 1).
    int floor = 0;
    Duration framePeriod = std::chrono::milliseconds(33);
    // Pictures the writer's queue holds before it drops.
    int queueCapacity = 8;
    // Shared with the recording's other writers; none: decides alone.
    std::shared_ptr<EffortBudget> budget;
    int rank = 0;
  };

  EffortController(Options options, TimePoint now);
  ~EffortController();
  EffortController(const EffortController&) = delete;
  EffortController& operator=(const EffortController&) = delete;

  // After a picture was encoded at `now`, taking `encodeTime`, with `queued` pictures waiting
  // behind it: the level for the next picture.
  int update(TimePoint now, Duration encodeTime, int queued);
  int level() const { return level_; }
  int levels() const { return static_cast<int>(options_.costs.size()); }
  // How long the writer spent at each level up to `now`.
  std::vector<Duration> timeAtLevels(TimePoint now) const;
  // Whether the level ever changed.
  bool changed() const { return changes_ > 0; }

  // The rules, for the tests and for whoever tunes them.
  // Pictures waiting that make the controller step down at once (more than a burst).
  int deepQueue() const;
  // Share of the frame period that the smoothed encode time may take before stepping down.
  static constexpr double kBusyShare = 0.9;
  // ... held that long.
  static constexpr Duration kBusyHold = std::chrono::milliseconds(500);
  // The least time between two steps down (the new level needs a few pictures to show), and
  // between two while pictures pile up (each step shows in the next picture or two).
  static constexpr Duration kStepDownGap = std::chrono::milliseconds(250);
  static constexpr Duration kDeepStepGap = std::chrono::milliseconds(100);
  // Share of the frame period that the level above must be predicted to fit in to step up ...
  static constexpr double kRoomShare = 0.7;
  // ... for at least this long (doubled after each step up that had to be taken back soon, up
  // to kMostUpHold), with no more than one picture waiting.
  static constexpr Duration kUpHold = std::chrono::seconds(2);
  static constexpr Duration kMostUpHold = std::chrono::seconds(32);
  // A step down within this time after a step up takes it back.
  static constexpr Duration kTakenBack = std::chrono::seconds(5);

 private:
  void moveTo(int level, TimePoint now);

  Options options_;
  int member_ = 0;
  int level_ = 0;
  double average_ = -1;  // smoothed encode time / frame period; < 0 before the first picture
  TimePoint busySince_{};
  bool busy_ = false;
  TimePoint roomSince_{};
  bool room_ = false;
  TimePoint lastChange_;  // of level, or the start: for the time at each level
  TimePoint lastStep_;    // the last change, or long before the start
  TimePoint lastUp_{};
  bool wentUp_ = false;
  Duration upHold_ = kUpHold;
  int changes_ = 0;
  std::vector<Duration> atLevel_;
};

}  // namespace norvane
