#pragma once

// The pointer's picture (XFixes) and drawing it into captured BGRA pictures.

#include <cstdint>
#include <vector>

#include "platform/x11/x11_connection.h"

namespace norvane::x11 {

// The current cursor: premultiplied ARGB pixels (0xAARRGGBB, row by row), its hot spot and the
// server's serial number of the shape, which changes whenever the shape does.
struct CursorImage {
  int width = 0;
  int height = 0;
  int xhot = 0;
  int yhot = 0;
  uint32_t serial = 0;
  std::vector<uint32_t> argb;
};

// Asks the server for the cursor shown now. Needs XFixes 2 (queried by the caller).
Result<CursorImage> fetchCursorImage(const Connection& c);

// Draws `cursor` over the 32-bit BGRA picture `bgra` (rows of `strideBytes`, `width` × `height`
// pixels) with the cursor's top-left corner at (x, y), which may lie partly or wholly outside the
// picture. Premultiplied "over" blending; the picture's alpha bytes are left as they are.
void drawCursor(uint8_t* bgra, int strideBytes, int width, int height, const CursorImage& cursor,
                int x, int y);

}  // namespace norvane::x11
