#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace norvane {

// A rational media time: a signed 64-bit count over a positive 32-bit timescale, or invalid.
// Comparison is exact across timescales (128-bit cross products, no floating point). Sums and
// differences stay exact whenever the common timescale fits in 32 bits; otherwise the result is
// expressed in the larger of the two timescales, rounded half away from zero, and marked rounded.
// A result that does not fit in 64 bits is invalid. Any operation with an invalid operand is
// invalid.
class MediaTime {
 public:
  constexpr MediaTime() = default;  // invalid
  static constexpr MediaTime invalid() { return MediaTime(); }
  static constexpr MediaTime zero() { return MediaTime(0, 1); }
  // A timescale of 0 or less gives an invalid time.
  static constexpr MediaTime make(int64_t value, int32_t timescale) {
    return timescale > 0 ? MediaTime(value, timescale) : MediaTime();
  }
  static constexpr MediaTime fromNanoseconds(int64_t ns) { return MediaTime(ns, kNanosecondScale); }

  constexpr bool isValid() const { return timescale_ > 0; }
  constexpr int64_t value() const { return value_; }
  constexpr int32_t timescale() const { return timescale_; }
  constexpr bool hasBeenRounded() const { return rounded_; }

  // For reporting only; never feed the result back into time arithmetic.
  double seconds() const;
  // The same instant in another timescale, rounded half away from zero; invalid on overflow.
  MediaTime convertScale(int32_t timescale) const;
  // Nanoseconds, rounded half away from zero; 0 for an invalid time, saturated on overflow.
  int64_t nanoseconds() const;

  friend MediaTime operator+(MediaTime a, MediaTime b);
  friend MediaTime operator-(MediaTime a, MediaTime b);
  MediaTime& operator+=(MediaTime other) { return *this = *this + other; }
  MediaTime& operator-=(MediaTime other) { return *this = *this - other; }

  // Invalid times are equal to each other and compare below every valid time, so that they can
  // sit in ordered containers; callers test isValid() where that distinction matters.
  friend std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b);
  friend bool operator==(const MediaTime& a, const MediaTime& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

  std::string toString() const;  // "1001/30000" or "invalid"

  static constexpr int32_t kNanosecondScale = 1'000'000'000;

 private:
  constexpr MediaTime(int64_t value, int32_t timescale) : value_(value), timescale_(timescale) {}

  int64_t value_ = 0;
  int32_t timescale_ = 0;
  bool rounded_ = false;
};

}  // namespace norvane
