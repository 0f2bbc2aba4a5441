// A value or the error that kept it from being made.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "segment/segment_error.h"

namespace kestrava {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(SegmentError error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const SegmentError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SegmentError> v_;
};

// An operation that returns nothing on success.
using Status = std::optional<SegmentError>;

}  // namespace kestrava
