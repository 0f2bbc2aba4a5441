// Output geometry and picture orientation of the matte video.
#pragma once

#include <cstdint>
#include <optional>

namespace kestrava {

inline constexpr int kOutputWidth = 1024;

// A track's preferred transform, as an affine map of source pixel coordinates (x right, y down):
// x' = a*x + c*y + tx, y' = b*x + d*y + ty. The identity when a track has none.
struct Transform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
};

struct Size {
  double width = 0;
  double height = 0;
};

// The natural size with the transform applied (translation ignored); either side may be negative.
Size applyTransform(Size natural, const Transform& t);

// The matte's height for an oriented size: |h / w| * 1024 truncated toward zero, made even, at
// least 2. Empty when the ratio is undefined: zero width, a value that is not finite, or one that
// does not fit a 64-bit integer.
std::optional<int64_t> outputHeight(Size oriented);

// The picture operation that a transform stands for, rounded to a multiple of 90 degrees: mirror
// the source left to right (when `mirror`), then turn it clockwise by `quarterTurns` x 90 degrees.
struct Orientation {
  bool mirror = false;
  int quarterTurns = 0;  // 0..3, clockwise on the screen

  bool swapsSides() const { return quarterTurns % 2 == 1; }
  bool isIdentity() const { return !mirror && quarterTurns == 0; }
};

Orientation orientationOf(const Transform& t);

// Where a source pixel lands in the oriented picture, for a source of `width` x `height` pixels.
struct PixelMap {
  int width = 0, height = 0;  // source size
  Orientation orientation;
  void map(int x, int y, int* outX, int* outY) const;
};

}  // namespace kestrava
