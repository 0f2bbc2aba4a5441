#pragma once

// The cursor picture as the pointer telemetry reports it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/geometry.h"
#include "platform/pointer.h"

namespace norvane {

// A reported cursor picture must encode as a PNG smaller than this.
inline constexpr size_t kLargestCursorPngBytes = 100'000;

// What the shape sampler hands to the capture queue on a change.
struct CursorShape {
  std::string pngBase64;
  Point hotSpot;
  double width = 0;  // points
  double height = 0;
};

// The bytes that tell one cursor picture from another: its size and its raw pixels.
std::vector<uint8_t> cursorPictureBytes(const CursorPicture& cursor);

// The picture as a PNG in Base64, with its hot spot and size; nothing when it is empty, cannot be
// encoded, or its PNG has kLargestCursorPngBytes or more.
std::optional<CursorShape> makeCursorShape(const CursorPicture& cursor);

}  // namespace norvane
