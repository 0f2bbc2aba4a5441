#include "platform/core/effort_control.h"

#include <gtest/gtest.h>

#include <functional>

namespace norvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

const std::vector<double> kCosts{1.0, 0.8, 0.65, 0.5};
constexpr auto kPeriod = std::chrono::microseconds(33'333);

EffortController::Options options(int floor = 3, std::shared_ptr<EffortBudget> budget = nullptr,
                                  int rank = 0) {
  EffortController::Options o;
  o.costs = kCosts;
  o.floor = floor;
  o.framePeriod = kPeriod;
  o.queueCapacity = 8;
  o.budget = std::move(budget);
  o.rank = rank;
  return o;
}

// A writer fed a picture every frame period for `seconds`: each takes `costAtFull` of the period
// at level 0, scaled by the level's cost, and the queue grows while pictures take longer than a
// period (and shrinks otherwise), as a real writer's does. Returns the level after each picture.
struct Fed {
  std::vector<int> levels;
  int changes = 0;
  int mostQueued = 0;
};
Fed feed(EffortController& c, Clock::time_point& now, double seconds,
         const std::function<double(double t)>& costAtFull, double queue = 0) {
  Fed run;
  const int pictures = static_cast<int>(seconds * 30);
  int last = c.level();
  for (int i = 0; i < pictures; ++i) {
    now += kPeriod;
    const double share = costAtFull(i / 30.0) * kCosts[static_cast<size_t>(c.level())];
    queue = std::max(0.0, queue + share - 1.0);
    const auto took = std::chrono::duration_cast<EffortController::Duration>(kPeriod * share);
    const int level = c.update(now, took, static_cast<int>(queue));
    run.levels.push_back(level);
    run.mostQueued = std::max(run.mostQueued, static_cast<int>(queue));
    if (level != last) ++run.changes;
    last = level;
  }
  return run;
}

TEST(EffortController, StepsDownOneLevelAtATimeUnderAGrowingQueue) {
  auto now = Clock::time_point{} + 10s;
  EffortController c(options(), now);
  // Pictures arrive faster than even the floor encodes them.
  Fed run = feed(c, now, 4, [](double) { return 2.5; });
  EXPECT_EQ(c.level(), 3);
  // Each step waits for the one before to show in a few pictures.
  int previous = 0;
  int since = 0;
  for (int level : run.levels) {
    ++since;
    if (level != previous) {
      EXPECT_EQ(level, previous + 1);
      EXPECT_GE(since * kPeriod, EffortController::kDeepStepGap);
      since = 0;
    }
    previous = level;
  }
}

TEST(EffortController, StepsDownBeforeTheQueueFillsWhenEncodingNearlyTakesThePeriod) {
  auto now = Clock::time_point{} + 10s;
  EffortController c(options(), now);
  // 95 % of the period: no queue yet, but no room for a key frame either.
  Fed run = feed(c, now, 2, [](double) { return 0.95; });
  EXPECT_EQ(c.level(), 1);  // 0.95 * 0.8 fits
  EXPECT_EQ(run.mostQueued, 0);
  EXPECT_EQ(run.changes, 1);
}

TEST(EffortController, GoesBackUpWithHeadroomAndNotBefore) {
  auto now = Clock::time_point{} + 10s;
  EffortController c(options(), now);
  feed(c, now, 3, [](double) { return 2.0; });
  ASSERT_EQ(c.level(), 3);
  // The load goes away: level 0 takes 40 % of the period, so every level above fits.
  Fed run = feed(c, now, 1.5, [](double) { return 0.4; });
  EXPECT_EQ(c.level(), 3) << "climbs only after the hold";
  run = feed(c, now, 20, [](double) { return 0.4; });
  EXPECT_EQ(c.level(), 0);
  EXPECT_EQ(run.changes, 3);
  // Times at each level add up to the whole run.
  EffortController::Duration sum{};
  for (auto t : c.timeAtLevels(now)) sum += t;
  EXPECT_EQ(sum, now - (Clock::time_point{} + 10s));
}

TEST(EffortController, SettlesOnASteadyLoad) {
  struct Case {
    const char* name;
    double atFull;  // share of the period at level 0
    int settled;
  };
  // Level 1 takes 0.8 of level 0, level 2 0.65, level 3 0.5.
  for (const Case& c :
       {Case{"fits at full effort", 0.85, 0}, Case{"just over at full effort", 1.05, 1},
        Case{"needs level 2", 1.3, 2}, Case{"needs the floor", 1.7, 3}}) {
    SCOPED_TRACE(c.name);
    auto now = Clock::time_point{} + 10s;
    EffortController controller(options(), now);
    feed(controller, now, 10, [&](double) { return c.atFull; });
    EXPECT_EQ(controller.level(), c.settled);
    Fed run = feed(controller, now, 120, [&](double) { return c.atFull; });
    EXPECT_EQ(run.changes, 0);
  }
}

TEST(EffortController, BacksOffWhenTheTablePromisesRoomThatIsNotThere) {
  auto now = Clock::time_point{} + 10s;
  EffortController c(options(), now);
  // The table says level 0 costs 1/0.8 of level 1; here it costs twice as much. Every step up
  // overloads, and is taken back; the tries grow rarer (2 s, 4, 8, 16, 32 s).
  std::function<double(double)> load = [&](double) { return c.level() == 0 ? 1.2 : 0.5 / 0.8; };
  Fed run = feed(c, now, 120, load);
  EXPECT_LE(run.changes, 1 + 2 * 6);
  Fed later = feed(c, now, 120, load);
  EXPECT_LE(later.changes, 2 * 4);  // at most one try per 32 s
  EXPECT_GT(later.changes, 0) << "still tries now and then";
}

TEST(EffortController, NeverBelowItsFloor) {
  for (int floor : {0, 1, 3}) {
    SCOPED_TRACE(floor);
    auto now = Clock::time_point{} + 10s;
    EffortController c(options(floor), now);
    Fed run = feed(c, now, 10, [](double) { return 3.0; });
    for (int level : run.levels) EXPECT_LE(level, floor);
    EXPECT_EQ(c.level(), floor);
  }
}

TEST(EffortController, LowerRankShedsFirstAndClimbsBackLast) {
  auto budget = std::make_shared<EffortBudget>();
  auto now = Clock::time_point{} + 10s;
  EffortController screen(options(3, budget, 1), now);
  EffortController camera(options(3, budget, 0), now);
  // Both take 95 % of the period, sharing the cores: the screen's busy time asks the camera to
  // step down, and both gain from it (each picture of either takes less of the shared cores).
  double queueScreen = 0;
  int screenChanges = 0;
  for (int i = 0; i < 30 * 6; ++i) {
    now += kPeriod;
    const double camShare = 0.95 * kCosts[static_cast<size_t>(camera.level())];
    const double scrShare =
        0.75 * (1 + (camShare - 0.5)) * kCosts[static_cast<size_t>(screen.level())];
    queueScreen = std::max(0.0, queueScreen + scrShare - 1.0);
    camera.update(now, std::chrono::duration_cast<EffortController::Duration>(kPeriod * camShare),
                  0);
    const int before = screen.level();
    screen.update(now, std::chrono::duration_cast<EffortController::Duration>(kPeriod * scrShare),
                  static_cast<int>(queueScreen));
    if (screen.level() != before) ++screenChanges;
  }
  EXPECT_GT(camera.level(), 0);
  EXPECT_EQ(screen.level(), 0) << "the screen keeps its full effort while the camera sheds";
  // The load goes: the screen is at full effort, so the camera climbs back.
  for (int i = 0; i < 30 * 30; ++i) {
    now += kPeriod;
    camera.update(now, std::chrono::duration_cast<EffortController::Duration>(kPeriod * 0.3), 0);
    screen.update(now, std::chrono::duration_cast<EffortController::Duration>(kPeriod * 0.3), 0);
  }
  EXPECT_EQ(camera.level(), 0);
}

TEST(EffortController, HigherRankStepsDownItselfWhenItsQueueIsDeep) {
  auto budget = std::make_shared<EffortBudget>();
  auto now = Clock::time_point{} + 10s;
  EffortController screen(options(3, budget, 1), now);
  EffortController camera(options(3, budget, 0), now);
  // The screen's pictures pile up: waiting for the camera to shed would drop them.
  for (int i = 0; i < 3; ++i) {
    now += kPeriod;
    camera.update(now, kPeriod / 2, 0);
    screen.update(now, kPeriod, screen.deepQueue());
  }
  EXPECT_EQ(screen.level(), 1);
  // The camera was asked as well (the screen had no time to wait for it)...
  const int shed = camera.level();
  EXPECT_GE(shed, 1);
  // ... and, with room again, it does not climb while the screen is below its full effort.
  for (int i = 0; i < 30 * 20; ++i) {
    now += kPeriod;
    screen.update(now, kPeriod * 85 / 100, 0);  // level 0 would not fit: it stays
    camera.update(now, kPeriod / 10, 0);
  }
  EXPECT_EQ(screen.level(), 1);
  EXPECT_EQ(camera.level(), shed);
}

}  // namespace
}  // namespace norvane
