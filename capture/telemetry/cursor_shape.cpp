/*
 * Gives a cursor picture two forms: raw bytes that are cheap to compare, and a Base64 PNG,
 * costlier to make, for reporting.
 */
#include "capture/telemetry/cursor_shape.h"

#include <cstring>

#include "platform/imaging/base64.h"
#include "platform/imaging/png_encoder.h"

namespace norvane {

// The size goes first because equal pixels can form different pictures, 2x8 and 4x4 for instance.
// The hot spot is not included.
std::vector<uint8_t> cursorPictureBytes(const CursorPicture& cursor) {
  std::vector<uint8_t> bytes(2 * sizeof(int32_t) + cursor.argb.size() * sizeof(uint32_t));
  const int32_t size[2] = {cursor.width, cursor.height};
  std::memcpy(bytes.data(), size, sizeof size);
  if (!cursor.argb.empty()) {
    std::memcpy(bytes.data() + sizeof size, cursor.argb.data(),
                cursor.argb.size() * sizeof(uint32_t));
  }
  return bytes;
}

std::optional<CursorShape> makeCursorShape(const CursorPicture& cursor) {
  // The sign checks come first, since a negative size cast to size_t would become huge.
  if (cursor.width <= 0 || cursor.height <= 0 ||
      cursor.argb.size() < static_cast<size_t>(cursor.width) * static_cast<size_t>(cursor.height)) {
    return std::nullopt;
  }
  auto png = encodePng(cursor.argb.data(), cursor.width, cursor.height);
  if (!png.ok() || png->size() >= kLargestCursorPngBytes) return std::nullopt;
  CursorShape shape;
  shape.pngBase64 = base64Encode(*png);
  shape.hotSpot = Point{static_cast<double>(cursor.hotX), static_cast<double>(cursor.hotY)};
  shape.width = cursor.width;
  shape.height = cursor.height;
  return shape;
}

}  // namespace norvane
