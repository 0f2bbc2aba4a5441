/*
 * Checks that MediaTime, a count of ticks of 1/timescale second, compares, adds and converts as an
 * exact fraction. Rounding is accepted only where the result reports it or nanoseconds are asked
 * for, and a result that cannot be held must come back invalid. The tests share no state and can
 * run in any order.
 */
#include "platform/core/media_time.h"

#include <gtest/gtest.h>

#include <limits>

namespace norvane {
namespace {

struct CompareCase {
  MediaTime a, b;
  int expected;  // -1, 0, 1
};

TEST(MediaTimeTest, ComparesExactlyAcrossTimescales) {
  // One thirtieth of a second is 33,333,333.33 ns, so it sorts just above 33,333,333 ns and just
  // below 33,333,334 ns. A comparison that rounded to nanoseconds first would call the first pair
  // equal.
  const CompareCase cases[] = {
      {MediaTime::make(1, 30), MediaTime::make(33'333'333, 1'000'000'000), 1},
      {MediaTime::make(1, 30), MediaTime::make(33'333'334, 1'000'000'000), -1},
      {MediaTime::make(2, 60), MediaTime::make(1, 30), 0},
      {MediaTime::make(-1, 3), MediaTime::make(-1, 2), 1},
      // Products that overflow 64 bits still compare correctly.
      {MediaTime::make(std::numeric_limits<int64_t>::max(), 1'000'000'000),
       MediaTime::make(std::numeric_limits<int64_t>::max() - 1, 1'000'000'000), 1},
      {MediaTime::make(std::numeric_limits<int64_t>::max(), 999'999'999),
       MediaTime::make(std::numeric_limits<int64_t>::max(), 1'000'000'000), 1},
      {MediaTime::invalid(), MediaTime::make(0, 1), -1},
      {MediaTime::invalid(), MediaTime::invalid(), 0},
  };
  for (const auto& c : cases) {
    auto order = c.a <=> c.b;
    int got = order < 0 ? -1 : (order > 0 ? 1 : 0);
    EXPECT_EQ(got, c.expected) << c.a.toString() << " vs " << c.b.toString();
  }
}

TEST(MediaTimeTest, AddsAndSubtractsExactlyInTheCommonTimescale) {
  MediaTime origin = MediaTime::fromNanoseconds(5'000'000'123);
  MediaTime end = origin + MediaTime::make(61, 30);
  // lcm(1e9, 30) = 3e9 does not fit 32 bits, so the sum is in nanoseconds, marked rounded.
  EXPECT_EQ(end.timescale(), 1'000'000'000);
  // 61/30 s is 2,033,333,333.33 ns; the lost third of a nanosecond is why the rounded flag must be
  // set.
  EXPECT_EQ(end.value(), 5'000'000'123 + 2'033'333'333);
  EXPECT_TRUE(end.hasBeenRounded());

  MediaTime a = MediaTime::make(1, 30) + MediaTime::make(1, 25);  // 11/150
  EXPECT_EQ(a, MediaTime::make(11, 150));
  // 5/150 + 6/150: the common timescale 150 fits, so nothing is rounded.
  EXPECT_EQ(a.timescale(), 150);
  EXPECT_FALSE(a.hasBeenRounded());
  EXPECT_EQ(MediaTime::make(61, 30) - MediaTime::make(1, 30), MediaTime::make(2, 1));
  EXPECT_EQ((MediaTime::make(1, 30) - MediaTime::make(1, 10)), MediaTime::make(-2, 30));
}

TEST(MediaTimeTest, InvalidAndOverflowingOperationsAreInvalid) {
  EXPECT_FALSE((MediaTime::invalid() + MediaTime::make(1, 1)).isValid());
  EXPECT_FALSE((MediaTime::make(1, 1) - MediaTime::invalid()).isValid());
  EXPECT_FALSE(MediaTime::make(1, 0).isValid());
  EXPECT_FALSE(MediaTime::make(1, -5).isValid());
  MediaTime big = MediaTime::make(std::numeric_limits<int64_t>::max(), 1);
  EXPECT_FALSE((big + MediaTime::make(1, 1)).isValid());
  // The value times 1e9 does not fit 64 bits, so the result must be invalid, not wrapped.
  EXPECT_FALSE(big.convertScale(1'000'000'000).isValid());
}

TEST(MediaTimeTest, ConvertsAndReportsSeconds) {
  EXPECT_DOUBLE_EQ(MediaTime::make(61, 30).seconds(), 61.0 / 30.0);
  EXPECT_EQ(MediaTime::make(1, 30).nanoseconds(), 33'333'333);
  // Rounds to nearest: 666,666,666.67 goes up, and the negative case mirrors it away from zero.
  // Truncation would end in 666.
  EXPECT_EQ(MediaTime::make(2, 3).nanoseconds(), 666'666'667);
  EXPECT_EQ(MediaTime::make(-2, 3).nanoseconds(), -666'666'667);
  MediaTime c = MediaTime::make(1, 3).convertScale(90000);
  EXPECT_EQ(c.value(), 30000);
  EXPECT_FALSE(c.hasBeenRounded());
  // 1/7 s is 1.43 ticks of a tenth, not a whole number.
  EXPECT_TRUE(MediaTime::make(1, 7).convertScale(10).hasBeenRounded());
}

}  // namespace
}  // namespace norvane
