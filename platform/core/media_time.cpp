/*
 * Does the arithmetic of rational times in 128-bit integers and narrows to 64 bits only at the
 * end, where a value that does not fit becomes invalid or, in nanoseconds(), saturates. Addition
 * and subtraction share combine(), which picks the common timescale; the operators then derive the
 * rounded mark from the same least common multiple, so both places must keep the same limit.
 */
#include "platform/core/media_time.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace norvane {
namespace {

__extension__ typedef __int128 i128;  // exact cross products of two 64-bit values

bool fitsInt64(i128 v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// value * to / from, rounded half away from zero.
i128 rescale(int64_t value, int32_t from, int32_t to) {
  i128 num = static_cast<i128>(value) * to;
  i128 q = num / from;
  i128 r = num % from;
  // Division truncates toward zero, so the correction steps away from it: 1/2 at scale 1 becomes
  // 1, and -1/2 becomes -1.
  if (r != 0 && (r < 0 ? -r : r) * 2 >= from) q += (num < 0 ? -1 : 1);
  return q;
}

MediaTime combine(MediaTime a, MediaTime b, bool subtract) {
  if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
  // The multiple of two positive 32-bit timescales always fits in 64 bits. For 1/30 + 1/48 it is
  // 240, and the sum is 8 + 5 = 13/240.
  int64_t lcm = std::lcm(static_cast<int64_t>(a.timescale()), static_cast<int64_t>(b.timescale()));
  bool exact = lcm <= std::numeric_limits<int32_t>::max();
  int32_t scale = exact ? static_cast<int32_t>(lcm) : std::max(a.timescale(), b.timescale());
  i128 av = rescale(a.value(), a.timescale(), scale);
  i128 bv = rescale(b.value(), b.timescale(), scale);
  i128 sum = subtract ? av - bv : av + bv;
  if (!fitsInt64(sum)) return MediaTime::invalid();
  return MediaTime::make(static_cast<int64_t>(sum), scale);
}

}  // namespace

double MediaTime::seconds() const {
  if (!isValid()) return 0.0;
  return static_cast<double>(value_) / static_cast<double>(timescale_);
}

MediaTime MediaTime::convertScale(int32_t timescale) const {
  if (!isValid() || timescale <= 0) return invalid();
  i128 v = rescale(value_, timescale_, timescale);
  if (!fitsInt64(v)) return invalid();
  MediaTime result(static_cast<int64_t>(v), timescale);
  // Cross products tell whether the value moved: 1/3 at scale 10 becomes 3/10, and 3 * 3 differs
  // from 1 * 10. An earlier mark is kept even if this step is exact.
  result.rounded_ =
      rounded_ || static_cast<i128>(v) * timescale_ != static_cast<i128>(value_) * timescale;
  return result;
}

int64_t MediaTime::nanoseconds() const {
  if (!isValid()) return 0;
  i128 v = rescale(value_, timescale_, kNanosecondScale);
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

MediaTime operator+(MediaTime a, MediaTime b) {
  MediaTime r = combine(a, b, false);
  if (r.isValid()) {
    int64_t lcm = std::lcm(static_cast<int64_t>(a.timescale_), static_cast<int64_t>(b.timescale_));
    // The mark follows from the timescales alone, so it is set even when both operands happened to
    // convert without loss.
    r.rounded_ = a.rounded_ || b.rounded_ || lcm > std::numeric_limits<int32_t>::max();
  }
  return r;
}

MediaTime operator-(MediaTime a, MediaTime b) {
  MediaTime r = combine(a, b, true);
  if (r.isValid()) {
    int64_t lcm = std::lcm(static_cast<int64_t>(a.timescale_), static_cast<int64_t>(b.timescale_));
    r.rounded_ = a.rounded_ || b.rounded_ || lcm > std::numeric_limits<int32_t>::max();
  }
  return r;
}

std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) {
  if (!a.isValid() || !b.isValid()) return a.isValid() <=> b.isValid();
  // Both timescales are positive here, so cross-multiplying keeps the order. 1/2 and 2/4 both give
  // 4 and compare equal, and the rounded mark plays no part.
  i128 lhs = static_cast<i128>(a.value_) * b.timescale_;
  i128 rhs = static_cast<i128>(b.value_) * a.timescale_;
  return lhs < rhs ? std::strong_ordering::less
                   : (lhs > rhs ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::string MediaTime::toString() const {
  if (!isValid()) return "invalid";
  return std::to_string(value_) + "/" + std::to_string(timescale_);
}

}  // namespace norvane
