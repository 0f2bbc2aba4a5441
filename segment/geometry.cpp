#include "segment/geometry.h"

#include <cmath>

namespace kestrava {

Size applyTransform(Size natural, const Transform& t) {
  return Size{t.a * natural.width + t.c * natural.height,
              t.b * natural.width + t.d * natural.height};
}

std::optional<int64_t> outputHeight(Size oriented) {
  if (oriented.width == 0) return std::nullopt;
  const double r = std::fabs(oriented.height / oriented.width) * static_cast<double>(kOutputWidth);
  // 2^63 is the first double that does not fit; anything below it converts exactly after
  // truncation.
  if (!std::isfinite(r) || r >= 9223372036854775808.0) return std::nullopt;
  const int64_t n = static_cast<int64_t>(r);
  if (n < 2) return 2;
  return n / 2 * 2;
}

Orientation orientationOf(const Transform& t) {
  // Round the linear part to the nearest of the eight axis-aligned maps: each axis goes to the
  // output axis that it mostly points along.
  auto sign = [](double v) { return v < 0 ? -1 : 1; };
  int a, b, c, d;
  if (std::fabs(t.a) + std::fabs(t.d) >= std::fabs(t.b) + std::fabs(t.c)) {
    a = sign(t.a), d = sign(t.d), b = 0, c = 0;
  } else {
    b = sign(t.b), c = sign(t.c), a = 0, d = 0;
  }
  Orientation o;
  o.mirror = a * d - b * c < 0;
  if (o.mirror) {  // M = R * F with F the left-right mirror, so R = M * F
    a = -a;
    b = -b;
  }
  // R is one of the four turns; in y-down coordinates (a, b) is where the x axis goes.
  if (a == 1) {
    o.quarterTurns = 0;
  } else if (b == 1) {
    o.quarterTurns = 1;
  } else if (a == -1) {
    o.quarterTurns = 2;
  } else {
    o.quarterTurns = 3;
  }
  return o;
}

void PixelMap::map(int x, int y, int* outX, int* outY) const {
  if (orientation.mirror) x = width - 1 - x;
  switch (orientation.quarterTurns) {
    case 0:
      *outX = x, *outY = y;
      break;
    case 1:  // clockwise: the left column becomes the top row
      *outX = height - 1 - y, *outY = x;
      break;
    case 2:
      *outX = width - 1 - x, *outY = height - 1 - y;
      break;
    default:  // counter-clockwise
      *outX = y, *outY = width - 1 - x;
      break;
  }
}

}  // namespace kestrava
