/*
 * Feeds chosen times to the placement rules and checks both the answers and the track they leave
 * behind. The table covers sequences in which placePicture alone changes the track; the other
 * tests cover a repeat that ran ahead, a held picture that starts the track, and the end boundary.
 */
#include "platform/core/picture_placement.h"

#include <gtest/gtest.h>

#include <vector>

namespace norvane {
namespace {

// A picture's time and what the writer is told to do with it.
struct PlacementStep {
  int64_t ticks;
  bool holdThis;
  bool dropHeld;
  bool encodeHeldFirst;
  // Empty braces in the table mean the picture is not encoded now, whereas 0 is a real time.
  std::optional<int64_t> at;
};

struct PlacementCase {
  const char* name;
  std::vector<PlacementStep> steps;
  int64_t lastTicksAfter;
};

const PlacementCase kPlacementCases[] = {
    {"first after the start is shown from zero",
     {{500, false, false, false, 0}, {3500, false, false, false, 3500}},
     3500},
    {"first at the start", {{0, false, false, false, 0}}, 0},
    {"one before the start stands in until a later one",
     {{-200, true, false, false, {}}, {3000, false, false, true, 3000}},
     3000},
    {"a later one before the start replaces the held one",
     {{-900, true, false, false, {}}, {-100, true, true, false, {}}},
     -1},
    {"one at the start supersedes the held one",
     {{-100, true, false, false, {}}, {0, false, true, false, 0}},
     0},
    {"less than a tick after the one before is dropped",
     {{0, false, false, false, 0},
      {3000, false, false, false, 3000},
      {3000, false, false, false, {}},
      {2000, false, false, false, {}}},
     3000},
};

TEST(PicturePlacementTest, PlacesEachPicture) {
  for (const PlacementCase& c : kPlacementCases) {
    SCOPED_TRACE(c.name);
    // One track serves all steps of a case, since an answer depends on the earlier ones: 3,000
    // encodes a held picture only because -200 was held before it.
    PictureTrack track;
    for (const PlacementStep& step : c.steps) {
      SCOPED_TRACE(step.ticks);
      const PicturePlacement placement = placePicture(track, step.ticks);
      EXPECT_EQ(placement.holdThis, step.holdThis);
      EXPECT_EQ(placement.dropHeld, step.dropHeld);
      EXPECT_EQ(placement.encodeHeldFirst, step.encodeHeldFirst);
      EXPECT_EQ(placement.at, step.at);
    }
    EXPECT_EQ(track.lastTicks, c.lastTicksAfter);
  }
}

TEST(PicturePlacementTest, APictureHeldUpBehindARepeatFollowsItAndKeepsItsOwnTime) {
  PictureTrack track;
  ASSERT_EQ(placePicture(track, 0).at, 0);
  track.lastTicks = 90'000;  // a keep-alive repeat stamped later than the next picture was taken
  // 60,000 is later than the last captured time, 0, but behind the repeat, so it lands one tick
  // after 90,000.
  EXPECT_EQ(placePicture(track, 60'000).at, 90'001);
  EXPECT_EQ(track.lastCaptured, 60'000);
  // The next is placed by its own time against the captured one, not the repeat's.
  EXPECT_EQ(placePicture(track, 63'000).at, 90'002);
  // Equal to the last captured time, so it is dropped instead of moving to 90,003.
  EXPECT_EQ(placePicture(track, 63'000).at, std::nullopt);
  EXPECT_EQ(placePicture(track, 93'000).at, 93'000);
}

TEST(PicturePlacementTest, AHeldFirstPictureStartsTheTrackWhenNoLaterOneCame) {
  PictureTrack track;
  EXPECT_FALSE(startWithHeldFirst(track));
  // A time before the start only marks a picture as held; lastTicks stays -1, which
  // startWithHeldFirst requires.
  placePicture(track, -100);
  EXPECT_TRUE(startWithHeldFirst(track));
  EXPECT_EQ(track.lastTicks, 0);
  EXPECT_FALSE(track.holdsFirst);
  EXPECT_FALSE(startWithHeldFirst(track));
  // Nothing closer than a tick to it follows.
  EXPECT_EQ(placePicture(track, 0).at, std::nullopt);
  EXPECT_EQ(placePicture(track, 1).at, 1);
}

TEST(PicturePlacementTest, TheEndCutsPicturesAtAndAfterIt) {
  // The end is exclusive: with an end of 3,000, tick 2,999 is the last one kept.
  EXPECT_FALSE(cutByEnd(2999, 3000));
  EXPECT_TRUE(cutByEnd(3000, 3000));
  EXPECT_TRUE(cutByEnd(3001, 3000));
}

}  // namespace
}  // namespace norvane
