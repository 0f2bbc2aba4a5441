/*
 * Checks the output height, the reading of a transform as mirror plus quarter turns, and the pixel
 * map built from that reading. The first tests compare against worked values; the last one
 * recomputes each pixel's place from the matrix itself, so that orientationOf() and
 * PixelMap::map() are checked together against an independent result.
 */
#include "segment/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <utility>

namespace kestrava {
namespace {

constexpr Transform kIdentity{};
// The translations here and below bring a turned 1920x1080 picture back to the origin: x' = -y +
// 1080 runs from 1080 down to 0. The functions under test look only at a, b, c and d.
constexpr Transform kClockwise{0, 1, -1, 0, 1080, 0};  // a portrait phone recording
constexpr Transform kHalfTurn{-1, 0, 0, -1, 1920, 1080};
constexpr Transform kCounterClockwise{0, -1, 1, 0, 0, 1920};
constexpr Transform kMirror{-1, 0, 0, 1, 1920, 0};

TEST(GeometryTest, OutputHeightFollowsTheOrientedAspect) {
  struct Case {
    Size natural;
    Transform transform;
    int64_t height;
  };
  // A clockwise turn gives -1080 x 1920, and 1920 / 1080 * 1024 = 1820.4 becomes 1820. For 4000x1
  // the product is 0.256, which truncates to 0 and is raised to 2.
  const Case cases[] = {
      {{1920, 1080}, kIdentity, 576},
      {{1920, 1080}, kClockwise, 1820},
      {{1920, 1080}, kCounterClockwise, 1820},
      {{1920, 1080}, kHalfTurn, 576},
      {{640, 480}, kIdentity, 768},
      {{1920, 1000}, kIdentity, 532},  // 533.33 truncated, then made even
      {{4000, 1}, kIdentity, 2},       // below 2
      {{1, 4000}, kIdentity, 4096000},
  };
  for (const Case& c : cases) {
    const auto h = outputHeight(applyTransform(c.natural, c.transform));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, c.height) << c.natural.width << "x" << c.natural.height;
  }
}

TEST(GeometryTest, OutputHeightIsUndefinedWithoutAUsableRatio) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Negative zero compares equal to zero and is refused as a width. 1e300 / 1e-300 overflows to
  // infinity, while 1e16 * 1024 is finite but above 2^63.
  for (Size oriented : {Size{0, 1080}, Size{0, 0}, Size{-0.0, 5}, Size{nan, 1080}, Size{1920, nan},
                        Size{1920, inf}, Size{1e-300, 1e300}, Size{1, 1e16}}) {
    EXPECT_FALSE(outputHeight(oriented).has_value()) << oriented.width << "x" << oriented.height;
  }
  // These matrices flatten the picture: with a and c both 0 the width becomes 0.
  EXPECT_FALSE(outputHeight(applyTransform({1920, 1080}, Transform{0, 0, 0, 1, 0, 0})).has_value());
  EXPECT_FALSE(outputHeight(applyTransform({1920, 1080}, Transform{0, 0, 0, 0, 0, 0})).has_value());
}

// applyTransform() keeps the sign that a turn produces; outputHeight() drops it by taking the
// absolute ratio.
TEST(GeometryTest, NegativeSidesCountByTheirSize) {
  const Size s = applyTransform({1920, 1080}, kClockwise);
  EXPECT_EQ(s.width, -1080);
  EXPECT_EQ(s.height, 1920);
}

TEST(GeometryTest, OrientationOfTheEightAxisAlignedTransforms) {
  struct Case {
    Transform t;
    bool mirror;
    int turns;
  };
  // A vertical flip reads as mirror plus a half turn, because mirroring is defined as left to
  // right only.
  const Case cases[] = {
      {kIdentity, false, 0},
      {kClockwise, false, 1},
      {kHalfTurn, false, 2},
      {kCounterClockwise, false, 3},
      {kMirror, true, 0},
      {{1, 0, 0, -1, 0, 0}, true, 2},
      {{0, 1, 1, 0, 0, 0}, true, 3},
      {{0, -1, -1, 0, 0, 0}, true, 1},          // transposes
      {{0.9, 0.1, -0.1, 0.9, 0, 0}, false, 0},  // a slight tilt rounds to upright
  };
  for (const Case& c : cases) {
    const Orientation o = orientationOf(c.t);
    EXPECT_EQ(o.mirror, c.mirror) << c.t.a << " " << c.t.b << " " << c.t.c << " " << c.t.d;
    EXPECT_EQ(o.quarterTurns, c.turns) << c.t.a << " " << c.t.b << " " << c.t.c << " " << c.t.d;
  }
}

// The pixel map must agree with the transform itself: every source pixel centre, transformed and
// moved to the origin, lands on the mapped pixel.
TEST(GeometryTest, PixelMapAgreesWithTheTransform) {
  // Unequal sides make a mix-up of width and height in the map show.
  const int w = 4, h = 3;
  for (const Transform& t :
       {kIdentity, kClockwise, kHalfTurn, kCounterClockwise, kMirror, Transform{1, 0, 0, -1, 0, 0},
        Transform{0, 1, 1, 0, 0, 0}, Transform{0, -1, -1, 0, 0, 0}}) {
    const PixelMap map{w, h, orientationOf(t)};
    // The smallest transformed corner is the offset that moves the picture to the origin. For the
    // clockwise turn minX is -3, so pixel (0, 0) has its centre at x = -0.5 + 3 = 2.5, in column
    // 2.
    double minX = 1e9, minY = 1e9;
    for (double x : {0.0, double(w)}) {
      for (double y : {0.0, double(h)}) {
        minX = std::min(minX, t.a * x + t.c * y);
        minY = std::min(minY, t.b * x + t.d * y);
      }
    }
    std::set<std::pair<int, int>> seen;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        int ox, oy;
        map.map(x, y, &ox, &oy);
        // Centres lie half a pixel away from the grid lines, so floor() cannot fall on the wrong
        // side of one.
        const double cx = t.a * (x + 0.5) + t.c * (y + 0.5) - minX;
        const double cy = t.b * (x + 0.5) + t.d * (y + 0.5) - minY;
        EXPECT_EQ(ox, static_cast<int>(std::floor(cx)));
        EXPECT_EQ(oy, static_cast<int>(std::floor(cy)));
        seen.insert({ox, oy});
      }
    }
    // 12 distinct targets for 12 pixels: no two source pixels share a place.
    EXPECT_EQ(seen.size(), static_cast<size_t>(w * h));
  }
}

}  // namespace
}  // namespace kestrava
